"""The throwaway cluster of the PostgreSQL suites: its URL, and variants of
it, for tests registered with the PG flag."""
import os
import socket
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


def with_database(url, name):
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))


def closed_port():
    """A loopback port nothing listens on (bound and released at once)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unique(prefix):
    """An instance id no other test uses: the suites share one database."""
    return f"{prefix}-{uuid.uuid4().hex}"
