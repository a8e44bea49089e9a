"""A run the previous version stored at a fork's join kept the branches'
task tags and priority, in its row and its blob. After the upgrade it is
taken up by a worker whose tags admit the join's task, at that task's
priority, and never by one whose tags exclude it; the join runs once and no
branch runs again."""
import collections
import hashlib
import os
import subprocess
import sys
import threading
import unittest

from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyTaskMetadata, PyWorker, PyWorkflowClient

from durable_support import wait_for
from pg_support import private_database, psql

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pq  # noqa: E402


def forked():
    """a -> fork[[b1], [b2]] (tags ["branch"], priority 5) -> j (tags ["gpu"], priority 1) -> c"""
    builder = PyFlowBuilder("join-tags")
    builder.then("a")
    branch = PyTaskMetadata(tags=["branch"], priority=5)
    builder.add_fork([[("b1", branch)], [("b2", branch)]], "j", PyTaskMetadata(tags=["gpu"], priority=1))
    builder.then("c")
    return builder.build()


FORKED = forked()
INSTANCE = "stored-at-the-join"

def as_the_previous_version_stored(pattern):
    """What the previous version stored where this one stored the runs whose
    ids are LIKE `pattern` at their join: the last branch's priority and tags
    in the blob and in the row, no current task, no task row for the join;
    and the schema as that version left it, so that the next backend to
    connect brings it up to date (versions 18 and 19) over those rows."""
    return f"""
UPDATE tamzel_workflow_snapshot_history h
SET data = convert_to(replace(replace(convert_from(h.data, 'UTF8'),
                                      '"task_priority":1,', '"task_priority":5,'),
                              '"task_tags":["gpu"]', '"task_tags":["branch"]'), 'UTF8')
FROM tamzel_workflow_snapshots s
WHERE s.instance_id LIKE '{pattern}' AND h.instance_id = s.instance_id AND h.version = s.history_version;
UPDATE tamzel_workflow_snapshots s
SET task_tags = '{{branch}}', task_priority = 5, current_task_id = NULL,
    data_hash = (SELECT digest(h.data, 'sha256') FROM tamzel_workflow_snapshot_history h
                 WHERE h.instance_id = s.instance_id AND h.version = s.history_version)
WHERE s.instance_id LIKE '{pattern}';
UPDATE tamzel_workflow_snapshot_history h SET data_hash = s.data_hash
FROM tamzel_workflow_snapshots s
WHERE s.instance_id LIKE '{pattern}' AND h.instance_id = s.instance_id AND h.version = s.history_version;
DELETE FROM tamzel_workflow_tasks WHERE instance_id LIKE '{pattern}' AND status = 'active';
DELETE FROM tamzel_schema_migrations WHERE version >= 18;
"""

# The row's status, whether it stands at j, its tags and priority, and the
# distance of its poll key from its ready time (the priority in steps of
# five minutes; "unready" when no worker may take it).
ROW = f"""
SELECT status, COALESCE(current_task_id = '\\x{hashlib.sha256(b"j").hexdigest()}'::bytea, FALSE), task_tags, task_priority,
       COALESCE((poll_key - ready_at)::text, 'unready')
FROM tamzel_workflow_snapshots WHERE instance_id = '{INSTANCE}'"""


# Whether a session of this database waits for a lock on the runs' history.
WAITING_ON_THE_HISTORY = """
SELECT count(*) FROM pg_locks
WHERE NOT granted AND relation = 'tamzel_workflow_snapshot_history'::regclass
AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"""


class Bodies:
    """The workflow's bodies, counting their calls; j stops the run that
    calls it first (KeyboardInterrupt, a stop rather than a failure)."""

    def __init__(self):
        self.calls = collections.Counter()
        self.stop_in_j = True

    def body(self, name, compute):
        def run(value):
            self.calls[name] += 1
            if name == "j" and self.stop_in_j:
                self.stop_in_j = False
                raise KeyboardInterrupt
            return compute(value)
        return run

    def registry(self):
        return {
            "a": self.body("a", lambda v: v + 1),
            "b1": self.body("b1", lambda v: v * 10),
            "b2": self.body("b2", lambda v: v + 100),
            "j": self.body("j", lambda joined: [joined["b1"], joined["b2"]]),
            "c": self.body("c", lambda v: {"c": v}),
        }


class ARunStoredAtAJoinByThePreviousVersion(unittest.TestCase):
    def stored_by_the_previous_version(self, bodies):
        """The URL of a database of the test's own in which INSTANCE stands
        at its join as the previous version stored it, with the schema as
        that version left it."""
        url = private_database(self, "join_tags")
        try:
            PyDurableEngine(PyPostgresBackend(url, max_connections=1)).run(FORKED, INSTANCE, 1, bodies.registry())
        except KeyboardInterrupt:
            pass
        else:
            self.fail("the run was not stopped in j")
        psql(url, as_the_previous_version_stored(INSTANCE))
        self.assertEqual(psql(url, ROW).rsplit("|", 1)[0], "InProgress|f|{branch}|5")
        self.assertEqual(dict(bodies.calls), {"a": 1, "b1": 1, "b2": 1, "j": 1})
        bodies.calls.clear()
        return url

    def run_by_a_gpu_worker(self, worker_id, backend, client, bodies):
        """A worker of the join's tags, started and stopped once the run has ended."""
        gpu = PyWorker(worker_id, backend, tags=["gpu"], poll_interval_secs=0.2).start(
            [(FORKED, bodies.registry())])
        try:
            wait_for(lambda: client.status(INSTANCE).status != "in_progress", f"{worker_id} ending the run")
        finally:
            gpu.shutdown()
            self.assertIsNone(gpu.join())

    def test_is_taken_by_a_worker_of_the_joins_tags_at_its_priority_and_never_by_one_of_the_branches(self):
        bodies = Bodies()
        url = self.stored_by_the_previous_version(bodies)
        backend = PyPostgresBackend(url, max_connections=4)
        client = PyWorkflowClient(backend)
        self.assertEqual(psql(url, ROW), "InProgress|t|{branch}|5|unready")

        # start() returns once the worker's first look is over, before any
        # task runs: a claim taken by that look would be there now. The
        # worker runs the definition, so it gives the run its join's tags
        # and priority right after, and its polls then pass it over.
        branch = PyWorker("branch-worker", backend, tags=["branch"], poll_interval_secs=0.2).start(
            [(FORKED, bodies.registry())])
        self.assertEqual(psql(url, "SELECT count(*) FROM tamzel_workflow_claims"), "0")
        wait_for(lambda: psql(url, ROW) == "InProgress|t|{gpu}|1|00:05:00", "the run given its join's tags")
        branch.shutdown()
        self.assertIsNone(branch.join())
        self.assertEqual(dict(bodies.calls), {})
        self.assertEqual(client.status(INSTANCE).status, "in_progress")

        self.run_by_a_gpu_worker("gpu-worker", backend, client, bodies)
        status = client.status(INSTANCE)
        self.assertEqual((status.status, status.output), ("completed", {"c": [20, 102]}))
        self.assertEqual(dict(bodies.calls), {"j": 1, "c": 1})

    def test_waits_for_its_tags_without_holding_up_a_start_and_a_stop_ends_the_wait(self):
        # The mend is held at a lock of the test's on the runs' history,
        # which it writes and no look for work does: start() returns all the
        # same, with the run still ready for nobody. A stop ends the held
        # mend at once; once the lock goes, the next worker mends the run and
        # takes it.
        bodies = Bodies()
        url = self.stored_by_the_previous_version(bodies)
        backend = PyPostgresBackend(url, max_connections=4)
        client = PyWorkflowClient(backend)
        started = []

        def start():
            started.append(PyWorker("gpu-worker", backend, tags=["gpu"], poll_interval_secs=0.2).start(
                [(FORKED, bodies.registry())]))

        with pq.Connection(url) as holder, pq.Connection(url) as watch:
            holder.execute("BEGIN")
            holder.execute("LOCK TABLE tamzel_workflow_snapshot_history IN SHARE MODE")
            try:
                starting = threading.Thread(target=start, daemon=True)
                starting.start()
                # The limit only keeps a start that waits for the mend from
                # hanging the suite.
                starting.join(60)
                self.assertTrue(started, "the start waited for the mend")
                wait_for(lambda: watch.execute(WAITING_ON_THE_HISTORY) != [("0",)], "the mend waiting on the lock")
                self.assertEqual(psql(url, ROW), "InProgress|t|{branch}|5|unready")
                started[0].shutdown()
                self.assertIsNone(started[0].join())
            finally:
                holder.execute("COMMIT")

        self.run_by_a_gpu_worker("next-gpu-worker", backend, client, bodies)
        self.assertEqual(client.status(INSTANCE).output, {"c": [20, 102]})
        self.assertEqual(dict(bodies.calls), {"j": 1, "c": 1})


# A worker of the definition started in a process of its own (the URL,
# then this folder), whose store keeps the limits its environment sets, and
# shut down once it has mended the marked runs (a stop would cut the mend).
MEND_IN_A_PROCESS = """
import os, sys
sys.path[:0] = [sys.argv[2], os.path.join(sys.argv[2], "..", "support")]
import pq
from _tamzel import PyPostgresBackend, PyWorker
from durable_support import wait_for
from test_join_tags_postgres import FORKED, Bodies
worker = PyWorker("mender", PyPostgresBackend(sys.argv[1], max_connections=2), tags=["branch"],
                  poll_interval_secs=0.2).start([(FORKED, Bodies().registry())])
with pq.Connection(sys.argv[1]) as watch:
    wait_for(lambda: watch.execute("SELECT count(*) FROM tamzel_workflow_snapshots WHERE join_hint_stale") == [("0",)],
             "the marked runs mended")
worker.shutdown()
assert worker.join() is None
"""


class ManyRunsStoredAtAJoinByThePreviousVersion(unittest.TestCase):
    RUNS = 40

    def test_are_mended_in_statements_and_reads_within_the_stores_limits_and_each_join_runs_once(self):
        url = private_database(self, "join_tags_many")
        bodies = Bodies()
        engine = PyDurableEngine(PyPostgresBackend(url, max_connections=1))
        for n in range(self.RUNS):
            bodies.stop_in_j = True
            with self.assertRaises(KeyboardInterrupt):
                engine.run(FORKED, f"many-{n:02d}", n, bodies.registry())
        psql(url, as_the_previous_version_stored("many-%"))
        versions = int(psql(url, "SELECT count(*) FROM tamzel_workflow_snapshot_history"))

        # Limits that take the blobs of a few runs: the mend reads the blobs
        # and writes the new versions a few runs at a time.
        largest = int(psql(url, "SELECT max(octet_length(data)) FROM tamzel_workflow_snapshot_history"))
        limit = str(4 * (largest + 1024))
        subprocess.run([sys.executable, "-c", MEND_IN_A_PROCESS, url, os.path.dirname(os.path.abspath(__file__))],
                       check=True, env={**os.environ, "TAMZEL_TEST_STATEMENT_LIMIT": limit,
                                        "TAMZEL_TEST_READ_LIMIT": limit})
        self.assertEqual(psql(url, "SELECT string_agg(DISTINCT task_tags::text || task_priority || join_hint_stale, ' ') "
                                   "FROM tamzel_workflow_snapshots"), "{gpu}1false")
        self.assertEqual(int(psql(url, "SELECT count(*) FROM tamzel_workflow_snapshot_history")),
                         versions + self.RUNS)

        # Each run's new version holds its own branches' results.
        bodies.calls.clear()
        client = PyWorkflowClient(PyPostgresBackend(url, max_connections=2))
        gpu = PyWorker("gpu-worker", PyPostgresBackend(url, max_connections=4), tags=["gpu"],
                       poll_interval_secs=0.05).start([(FORKED, bodies.registry())])
        try:
            for n in range(self.RUNS):
                wait_for(lambda: client.status(f"many-{n:02d}").status != "in_progress", f"many-{n:02d} ending")
        finally:
            gpu.shutdown()
            self.assertIsNone(gpu.join())
        for n in range(self.RUNS):
            status = client.status(f"many-{n:02d}")
            self.assertEqual((status.status, status.output), ("completed", {"c": [(n + 1) * 10, n + 101]}))
        self.assertEqual(dict(bodies.calls), {"j": self.RUNS, "c": self.RUNS})


if __name__ == "__main__":
    unittest.main()
