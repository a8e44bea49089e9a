"""The throwaway cluster of the PostgreSQL suites: its URL, and variants of
it, for tests registered with the PG flag."""
import glob
import os
import socket
import subprocess
import time
import unittest
import uuid
from urllib.parse import urlsplit, urlunsplit


def cluster_url():
    path = os.environ.get("TAMZEL_TEST_PG_URL_FILE")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no PostgreSQL test cluster (run through ctest)")
    with open(path) as f:
        return f.read().strip()


def password_of(url):
    return urlsplit(url).password


def with_port(url, port):
    parts = urlsplit(url)
    netloc = parts.netloc.rsplit(":", 1)[0] + f":{port}"
    return urlunsplit(parts._replace(netloc=netloc))


def with_user(url, user):
    """The URL with another role, which has the same password."""
    parts = urlsplit(url)
    host = parts.netloc.rsplit("@", 1)[1]
    return urlunsplit(parts._replace(netloc=f"{user}:{parts.password}@{host}"))


def server_log_path():
    """The file the test cluster's server writes its log to."""
    state = os.path.dirname(os.environ["TAMZEL_TEST_PG_URL_FILE"])
    with open(os.path.join(state, "root")) as f:
        return os.path.join(f.read().strip(), "server.log")


def psql(url, statement):
    """One statement through the server's own client, outside the module."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/psql")) or ["psql"]
    done = subprocess.run([found[-1], url, "-qAt", "-v", "ON_ERROR_STOP=1", "-c", statement],
                          capture_output=True, text=True, env={**os.environ, "PGCONNECT_TIMEOUT": "10"})
    if done.returncode != 0:
        raise AssertionError(f"psql failed on {statement!r}: {done.stderr.strip()}")
    return done.stdout.strip()


def with_database(url, name):
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))


def private_database(test, prefix="crash"):
    """A database of its own, dropped when the test ends: for a test that ends
    every connection to it, or changes its schema."""
    url = cluster_url()
    name = f"{prefix}_{uuid.uuid4().hex}"
    psql(url, f"CREATE DATABASE {name}")
    test.addCleanup(drop_database, url, name)
    return with_database(url, name)


def drop_database(url, name):
    """Drops a private database. Its sessions are ended by the drop, but on a
    busy machine one may outlive the drop's few seconds of waiting, or a
    worker process on its way out may reconnect: the drop is tried again."""
    for attempt in range(10):
        try:
            psql(url, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
            return
        except AssertionError:
            if attempt == 9:
                raise
            time.sleep(1)


def closed_port():
    """A loopback port nothing listens on (bound and released at once)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unique(prefix):
    """An instance id no other test uses: the suites share one database."""
    return f"{prefix}-{uuid.uuid4().hex}"
