"""Shared pieces of the durable API tests: building workflows from step
tuples, hashed node ids as statuses show them, and fresh backends.

The durable suites run once per backend: ctest starts each of them on the
in-memory store and again, with TAMZEL_TEST_BACKEND=postgres, on the test
cluster. `new_backend` hands out an empty store of the kind under test; on
PostgreSQL that is a database of its own, so tests keep their short instance
ids and one test's instances never meet another's. `DurableCase` empties the
databases a test used once it is over, for the next test to take.

Emptied rather than dropped: a backend object the test left behind may hold
a session midway through its login (its runtime is no longer driven), and
such a session stalls DROP DATABASE until the server's login timeout."""
import hashlib
import os
import time
import unittest
import uuid

from _tamzel import (PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyPostgresBackend, PyRetryPolicy,
                     PyTaskMetadata, PyWorkflowClient)

BACKEND = os.environ.get("TAMZEL_TEST_BACKEND", "memory")
ON_POSTGRES = BACKEND == "postgres"
TABLES = ("tamzel_workflow_snapshot_history", "tamzel_workflow_tasks", "tamzel_workflow_events",
          "tamzel_workflow_signals", "tamzel_workflow_claims", "tamzel_workflow_snapshots")

_connections = {}  # database name -> pq.Connection, "" for the cluster's own database
_in_use = []
_free = []


def _connection(database=""):
    if database not in _connections:
        import pq
        from pg_support import cluster_url, with_database
        url = cluster_url()
        _connections[database] = pq.Connection(with_database(url, database) if database else url)
    return _connections[database]


def database_url():
    """The URL of an empty database of the test cluster for the running test
    (migrated by the first backend that connects to it).

    Every suite that stores instances takes one: a worker runs any instance
    of a definition it was started with, and a definition is known by its
    shape, not its name, so another suite's worker with a workflow of the
    same shape would run this suite's instances with its own bodies."""
    from pg_support import cluster_url, with_database
    if _free:
        name = _free.pop()
    else:
        name = f"durable_{uuid.uuid4().hex}"
        _connection().execute(f"CREATE DATABASE {name}")
    _in_use.append(name)
    return with_database(cluster_url(), name)


def thread_names():
    """The names of this process's threads, as the system keeps them."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # ended meanwhile
    return names


def sql(statement, *params, database=None):
    """Runs one statement on the database the running test took last (or on
    the one named) and returns its rows as tuples of texts."""
    return _connection(database or _in_use[-1]).execute(statement, *params)


def new_backend():
    """An empty store of the backend under test."""
    if ON_POSTGRES:
        return PyPostgresBackend(database_url(), max_connections=4)
    return PyInMemoryBackend()


class DurableCase(unittest.TestCase):
    """A test whose PostgreSQL databases are emptied when it ends."""

    def tearDown(self):
        while _in_use:
            name = _in_use.pop()
            try:
                for table in TABLES:
                    _connection(name).execute(f"DELETE FROM {table}")
            except Exception:
                continue  # never migrated, or unusable: not handed out again
            _free.append(name)


def listening_sessions():
    """The server sessions of the running test's database subscribed to the
    notification channels (their LISTEN has ended); none off PostgreSQL."""
    if not ON_POSTGRES:
        return 0
    return int(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND query LIKE 'LISTEN%' AND state = 'idle' AND pid <> pg_backend_pid()")[0][0])


def start_listening(test, backend, start):
    """Starts a worker on `backend` with `start()`, which returns its handle,
    and on PostgreSQL waits until the worker listens for announcements: the
    first worker on a backend object opens the object's listening session,
    later ones share it. The worker is stopped and joined when the test
    ends."""
    known = test.__dict__.setdefault("_listening_backends", [])
    opens = ON_POSTGRES and not any(b is backend for b in known)
    before = listening_sessions()
    handle = start()
    test.addCleanup(handle.join)
    test.addCleanup(handle.shutdown)
    if opens:
        known.append(backend)
        wait_for(lambda: listening_sessions() == before + 1, "the worker listening")
    return handle


def only_on(backend, why):
    """Skips a test written for one backend's documented behaviour."""
    return unittest.skipUnless(BACKEND == backend, why)


# AddressSanitizer's allocator takes a spin lock that fork() does not hand
# over: a child forked while another thread of its parent is inside malloc
# waits on it for ever in its first allocation, before any code of ours runs.
# The system allocator, which every user has, hands its locks over.
forks_beside_running_threads = unittest.skipIf(
    os.environ.get("TAMZEL_TEST_SANITIZER") == "address",
    "fork() while another thread allocates hangs AddressSanitizer's allocator in the child")


def build(name, *steps, metadata_json=None):
    """A workflow from (method name, *args) steps; a bare str is a task."""
    builder = PyFlowBuilder(name)
    if metadata_json is not None:
        builder.set_metadata_json(metadata_json)
    for step in steps:
        if isinstance(step, str):
            builder.then(step)
        else:
            method, *args = step
            getattr(builder, method)(*args)
    return builder.build()


class ItemsRefused(dict):
    """A dict whose items, which json.dumps asks for, cannot be had: the
    value's own code raises, the same at every encoding."""

    def items(self):
        raise ValueError("no items today")


def node_hex(node_id):
    """The 64-character form in which statuses name a node."""
    return hashlib.sha256(node_id.encode()).hexdigest()


def engine_and_client(conflict_policy=None):
    """A durable engine and a client sharing one new backend of the kind
    under test."""
    backend = new_backend()
    return PyDurableEngine(backend, conflict_policy), PyWorkflowClient(backend, conflict_policy)


def recording(calls, name, result=lambda value: value):
    """A body that records (name, input) and answers result(input)."""
    def body(value):
        calls.append((name, value))
        return result(value)
    return body


def quick_retries(max_retries):
    """Metadata retrying a task `max_retries` times almost at once (1 ms
    apart, no back-off); None for a task without retry policy."""
    if max_retries is None:
        return None
    return PyTaskMetadata(retries=PyRetryPolicy(max_retries=max_retries, initial_delay_secs=0.001,
                                                backoff_multiplier=1.0))


def wait_for(predicate, what, limit=60):
    """Polls `predicate` until it holds; the limit only keeps a broken worker
    from hanging the suite. `what` names what never happened, or is a
    callable that says so at the moment of giving up."""
    give_up = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > give_up:
            raise AssertionError(f"never {what() if callable(what) else what}")
        time.sleep(0.002)
