"""Throwaway PostgreSQL cluster for the test suites.

    pg_cluster.py start STATE_DIR   initdb + pg_ctl start on a free loopback port,
                                    writes STATE_DIR/url for the suites
    pg_cluster.py stop STATE_DIR    stops the cluster and removes its files

The data directory lives under the system temp folder (the build tree may sit
in a home directory the postgres user cannot enter). initdb refuses to run as
root, so as root every server command runs as the `postgres` user.
"""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile

ROLE = "tamzel"
DATABASE = "tamzel"
# Test-only credentials of a cluster that lives for one ctest run on loopback.
PASSWORD = os.environ.get("TAMZEL_TEST_PG_PASSWORD", "tamzel-test")


def bindir():
    explicit = os.environ.get("PG_BINDIR")
    if explicit:
        return explicit
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    if initdb:
        return os.path.dirname(os.path.realpath(initdb))
    sys.exit("pg_cluster: initdb not found (install postgresql-15)")


def as_server_user(cmd, **kw):
    if os.geteuid() == 0:
        cmd = ["runuser", "-u", "postgres", "--"] + cmd
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Durability traded for speed: a test cluster lives for one ctest run.
TEST_SETTINGS = ("fsync=off", "synchronous_commit=off", "full_page_writes=off", "max_connections=200")


def start(state, settings=TEST_SETTINGS, database_sql=()):
    """Starts a cluster with the server settings given (name=value texts)
    and runs `database_sql` as the superuser in its database."""
    stop(state)
    os.makedirs(state, exist_ok=True)
    root = tempfile.mkdtemp(prefix="tamzel-pg-")
    with open(os.path.join(state, "root"), "w") as f:
        f.write(root)
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        os.chown(root, pw.pw_uid, pw.pw_gid)
    data = os.path.join(root, "data")
    bin_ = bindir()
    as_server_user([os.path.join(bin_, "initdb"), "-D", data, "-U", "postgres",
                    "--auth-local=trust", "--auth-host=scram-sha-256",
                    "-E", "UTF8", "--locale=C", "--no-sync"],
                   stdout=subprocess.DEVNULL)
    port = free_port()
    opts = f"-p {port} -k {root} -c listen_addresses=127.0.0.1 " + " ".join(f"-c {s}" for s in settings)
    as_server_user([os.path.join(bin_, "pg_ctl"), "start", "-w", "-D", data,
                    "-o", opts, "-l", os.path.join(root, "server.log")],
                   stdout=subprocess.DEVNULL)
    # CREATEROLE lets a suite make roles with fewer rights than this one.
    # pg_signal_backend lets a suite's DROP DATABASE ... WITH (FORCE) end an
    # autovacuum worker that happens to be visiting that database: without it
    # the drop fails whenever autovacuum got there first.
    setup = [("postgres", f"CREATE ROLE {ROLE} LOGIN CREATEDB CREATEROLE PASSWORD '{PASSWORD}'"),
             ("postgres", f"GRANT pg_signal_backend TO {ROLE}"),
             ("postgres", f"CREATE DATABASE {DATABASE} OWNER {ROLE}")]
    for database, sql in setup + [(DATABASE, sql) for sql in database_sql]:
        as_server_user([os.path.join(bin_, "psql"), "-q", "-h", root, "-p", str(port),
                        "-U", "postgres", "-d", database, "-v", "ON_ERROR_STOP=1",
                        "-c", sql], stdout=subprocess.DEVNULL)
    url = f"postgres://{ROLE}:{PASSWORD}@127.0.0.1:{port}/{DATABASE}"
    with open(os.path.join(state, "url"), "w") as f:
        f.write(url)
    print(f"PostgreSQL test cluster on 127.0.0.1:{port} ({root})")


def stop(state):
    marker = os.path.join(state, "root")
    if not os.path.exists(marker):
        return
    with open(marker) as f:
        root = f.read().strip()
    data = os.path.join(root, "data")
    # A server that is gone already (the machine restarted) left its pid file
    # behind: pg_ctl status tells it from a running one, which alone is stopped.
    pg_ctl = os.path.join(bindir(), "pg_ctl")
    if os.path.exists(os.path.join(data, "postmaster.pid")) and as_server_user(
            [pg_ctl, "status", "-D", data], stdout=subprocess.DEVNULL, check=False).returncode == 0:
        as_server_user([pg_ctl, "stop", "-w", "-m", "immediate",
                        "-D", data], stdout=subprocess.DEVNULL)
    shutil.rmtree(root, ignore_errors=True)
    for name in ("root", "url"):
        try:
            os.remove(os.path.join(state, name))
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
