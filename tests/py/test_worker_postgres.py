"""PyWorker on PostgreSQL: each worker thread connects a store of its own
from the backend object's URL and options, runs what clients submit, a
database it cannot reach is reported by start, and one whose role has no
session left is tried again until it has. Each test that stores instances
has a database of its own."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import urlsplit

from _tamzel import BackendError, PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient
from durable_support import build, database_url, quick_retries, wait_for
from log_support import run_fresh
from pg_support import cluster_url, password_of, psql, server_log_path, unique, with_database, with_user

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pg_cluster  # noqa: E402
import pq  # noqa: E402
from silent_proxy import SilentProxy  # noqa: E402


# How many sessions wait for the one whose process id is $1.
WAITING_FOR = "SELECT count(*) FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))"
CLAIMS_OF = "SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = $1"


class WorkerOnPostgres(unittest.TestCase):
    def test_a_submitted_instance_runs_to_completion(self):
        backend = PyPostgresBackend(database_url(), max_connections=3)
        client = PyWorkflowClient(backend)
        workflow = build("wf", "a", "b")
        instance = unique("worker")
        client.submit(workflow, instance, 2)
        handle = PyWorker("pg-worker", backend, 0.005, 30.0).start(
            [(workflow, {"a": lambda v: v + 1, "b": lambda v: v * 10})])
        try:
            wait_for(lambda: client.status(instance).status == "completed", "completed")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        self.assertEqual(client.status(instance).output, 30)
        self.assertEqual(client.get_task_result(instance, "a"), 3)

    def test_an_engine_run_whose_park_at_a_wait_was_refused_waits_there_on_a_worker(self):
        # The engine stores its run after `a` at the wait, then parks there in
        # a second write, which the trigger refuses: the server's refusal of
        # the instance's own change, which no other attempt would mend, so
        # the run raises it at once, having asked once, and the instance stays
        # stored at `w` as at a task. A worker that finds it there once the
        # trigger is gone leaves it waiting at `w`.
        url = database_url()
        backend = PyPostgresBackend(url, max_connections=3)
        client = PyWorkflowClient(backend)
        workflow = build("parked-late", "a", ("wait_for_signal", "w", "go", None), "b")
        registry = {"a": lambda v: v + 1, "b": lambda v: [v]}
        instance = unique("parked-late")
        psql(url, """
CREATE SEQUENCE park_refusals;
CREATE FUNCTION refuse_park() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM nextval('park_refusals'); RAISE EXCEPTION 'park refused'; END $$;
CREATE TRIGGER refuse_park BEFORE UPDATE ON tamzel_workflow_snapshots
FOR EACH ROW WHEN (NEW.position_kind = 'AtSignal') EXECUTE FUNCTION refuse_park();
""")
        try:
            with self.assertRaises(BackendError) as caught:
                PyDurableEngine(backend).run(workflow, instance, 1, registry)
        finally:
            psql(url, "DROP TRIGGER refuse_park ON tamzel_workflow_snapshots")
        self.assertEqual(str(caught.exception), "Backend error: error returned from database: park refused")
        # A refusal is not rolled back from the sequence: asked once.
        self.assertEqual(psql(url, "SELECT last_value FROM park_refusals"), "1")
        self.assertEqual(client.status(instance).status, "in_progress")
        handle = PyWorker("parker", backend, 0.005, 30.0).start([(workflow, registry)])
        try:
            wait_for(lambda: client.status(instance).status != "in_progress", "moved from the stored wait")
            status = client.status(instance)
            self.assertEqual((status.status, status.error), ("awaiting_signal", None))
            client.send_signal(instance, "go", 7)
            wait_for(lambda: client.status(instance).status == "completed", "completed")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        self.assertEqual(client.status(instance).output, [7])
        self.assertEqual(client.get_task_result(instance, "a"), 2)

    def test_an_attempt_whose_retry_the_server_refuses_fails_its_instance_once_with_the_refusal(self):
        # The save that schedules the failed attempt again is refused by a
        # trigger, as it once was for an index entry too large: no later try
        # of that save would go through, and running the body again would
        # only meet it again. The instance fails with the server's message,
        # the body having run once, the save asked once.
        url = database_url()
        backend = PyPostgresBackend(url, max_connections=3)
        client = PyWorkflowClient(backend)
        workflow = build("refused-retry", ("then", "flaky", quick_retries(1)))
        runs = []

        def flaky(value):
            runs.append(value)
            raise ValueError("fails every time")

        psql(url, """
CREATE SEQUENCE retry_refusals;
CREATE FUNCTION refuse_retry() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM nextval('retry_refusals'); RAISE EXCEPTION 'retry refused'; END $$;
CREATE TRIGGER refuse_retry BEFORE UPDATE ON tamzel_workflow_snapshots
FOR EACH ROW WHEN (NEW.retry_at IS NOT NULL) EXECUTE FUNCTION refuse_retry();
""")
        instance = unique("refused-retry")
        client.submit(workflow, instance, 1)
        handle = PyWorker("refused", backend, 0.005, 10.0).start([(workflow, {"flaky": flaky})])
        try:
            wait_for(lambda: client.status(instance).status == "failed", "failed")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
            psql(url, "DROP TRIGGER refuse_retry ON tamzel_workflow_snapshots")
        self.assertEqual(client.status(instance).error, "Backend error: error returned from database: retry refused")
        self.assertEqual(runs, [1])
        self.assertEqual(psql(url, "SELECT last_value FROM retry_refusals"), "1")

    def test_a_body_that_stops_the_run_records_nothing_and_runs_again_once_its_claim_lapses(self):
        # Not the task's failure (no retry policy, yet the instance does not
        # fail): the claim is left to lapse, as after a crash, and the next
        # claim runs the body again.
        backend = PyPostgresBackend(database_url(), max_connections=3)
        client = PyWorkflowClient(backend)
        workflow = build("stopping", "stop_a", "stop_b")
        calls = []

        def a(value):
            calls.append(value)
            if len(calls) == 1:
                raise SystemExit(3)
            return value + 1

        instance = unique("stopping")
        client.submit(workflow, instance, 1)
        handle = PyWorker("stopper", backend, 0.005, 0.5).start([(workflow, {"stop_a": a, "stop_b": lambda v: v * 10})])
        try:
            wait_for(lambda: client.status(instance).status == "completed", "completed")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        self.assertEqual((client.status(instance).output, calls), (20, [1, 1]))

    def test_start_returns_once_the_first_look_has_claimed_stored_work(self):
        # The cost of a fresh session's first look is the start's: by the
        # time start() returns, the task stored before it is claimed, and its
        # body starts without another round trip to the server.
        url = database_url()
        backend = PyPostgresBackend(url, max_connections=2)
        client = PyWorkflowClient(backend)
        workflow = build("first-look", "held")
        instance = unique("first-look")
        client.submit(workflow, instance, 1)
        gate = threading.Event()
        with pq.Connection(url) as watch:
            handle = PyWorker(unique("first-look-w"), backend).start([(workflow, {"held": lambda v: gate.wait(60) and v})])
            try:
                claims = watch.execute("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = $1", instance)
                self.assertEqual(claims[0][0], "1")
            finally:
                gate.set()
                handle.shutdown()
                self.assertIsNone(handle.join())

    def test_a_worker_stopped_while_it_looks_for_work_lets_go_of_what_the_look_claims(self):
        # The test's transaction holds an uncommitted claim row of the
        # instance, so that the worker's look, woken by the submit, waits
        # for it as it claims. The worker reaches its server through a
        # forwarder, which the test then silences, and the worker is told to
        # stop; the test's transaction rolls back, the server commits the
        # look's claim after the stop, and only then is the answer let
        # through. The claim is let go of before join() returns: with an
        # hour's lease, only that lets the next worker take the instance at
        # once. No body ran on the stopped worker.
        url = database_url()
        proxy = SilentProxy(url)
        self.addCleanup(proxy.close)
        backend = PyPostgresBackend(url, max_connections=2)
        client = PyWorkflowClient(backend)
        workflow = build("stopped-look", "a")
        instance = unique("stopped-look")
        ran = []
        stopped = PyWorker(unique("stopped-look-w"), PyPostgresBackend(proxy.url, max_connections=2), 0.05,
                           3600.0).start([(workflow, {"a": ran.append})])
        with pq.Connection(url) as holder, pq.Connection(url) as watch:
            holder_pid = holder.execute("SELECT pg_backend_pid()")[0][0]
            holder.execute("BEGIN")
            holder.execute("INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at) "
                           "VALUES ($1, '\\x00', 'test-holder', now())", instance)
            try:
                client.submit(workflow, instance, 1)
                wait_for(lambda: watch.execute(WAITING_FOR, holder_pid) != [("0",)], "the look waiting to claim")
                proxy.hold()
                stopped.shutdown()
            finally:
                holder.execute("ROLLBACK")
                wait_for(lambda: watch.execute(CLAIMS_OF, instance) != [("0",)], "the look's claim")
                proxy.release()
            self.assertIsNone(stopped.join())
            self.assertEqual(watch.execute(CLAIMS_OF, instance), [("0",)])
        handle = PyWorker(unique("stopped-look-next"), backend, 0.05, 3600.0).start([(workflow, {"a": lambda v: v + 1})])
        try:
            wait_for(lambda: client.status(instance).status == "completed", "completed by the next worker")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        self.assertEqual((client.status(instance).output, ran), (2, []))

    def test_a_database_the_worker_cannot_reach_fails_the_start(self):
        url = cluster_url()
        name = f"gone_{uuid.uuid4().hex}"
        psql(url, f"CREATE DATABASE {name}")
        backend = PyPostgresBackend(with_database(url, name), max_connections=1)
        worker = PyWorker("w", backend)
        # The backend object keeps its connections; new ones are turned away.
        psql(url, f"ALTER DATABASE {name} ALLOW_CONNECTIONS false")
        with self.assertRaises(RuntimeError) as caught:
            worker.start([])
        self.assertIs(type(caught.exception), RuntimeError)
        self.assertRegex(str(caught.exception), f'^Backend error: .*"{name}" is not currently accepting connections')

    def test_a_worker_started_while_its_role_has_no_session_left_starts_once_one_frees(self):
        # The server refuses a session beyond the role's connection limit as
        # it refuses one beyond its own: either passes once another session
        # ends, so the start keeps trying until it has one.
        url = database_url()
        role = f"limited_{uuid.uuid4().hex[:12]}"
        psql(url, f"CREATE ROLE {role} LOGIN PASSWORD '{password_of(url)}' CONNECTION LIMIT 2 "
                  f"IN ROLE {urlsplit(url).username}")
        limited = with_user(url, role)
        # The client's backend comes first: it makes the tables, owned by
        # the cluster's role.
        client = PyWorkflowClient(PyPostgresBackend(url, max_connections=1))
        backend = PyPostgresBackend(limited, max_connections=1)
        workflow = build("limited", "a")
        instance = unique("limited")
        client.submit(workflow, instance, 1)
        blocker = pq.Connection(limited)  # the role's second session, its last
        refusal = f'too many connections for role "{role}"'
        with open(server_log_path(), errors="replace") as log:
            log.seek(0, os.SEEK_END)
            logged = []
            started = []

            def start():
                try:
                    started.append(PyWorker(unique("limited-w"), backend).start([(workflow, {"a": lambda v: v + 1})]))
                except Exception as error:  # the test reports it below
                    started.append(error)

            starter = threading.Thread(target=start)
            starter.start()
            # The server has turned the worker's session away at least once.
            wait_for(lambda: logged.append(log.read()) or refusal in "".join(logged), "the session refused")
        blocker.close()
        starter.join()
        handle = started[0]
        self.assertNotIsInstance(handle, Exception)
        try:
            wait_for(lambda: client.status(instance).status == "completed", "completed")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        self.assertEqual(client.status(instance).output, 2)

    def test_a_worker_rides_out_a_database_outage(self):
        # A server of its own, so that stopping it disturbs no other suite.
        state = tempfile.mkdtemp(prefix="tamzel-outage-")
        self.addCleanup(shutil.rmtree, state, True)
        pg_cluster.start(state)
        self.addCleanup(pg_cluster.stop, state)
        with open(os.path.join(state, "url")) as f:
            url = f.read().strip()
        with open(os.path.join(state, "root")) as f:
            root = f.read().strip()
        port = urlsplit(url).port
        backend = PyPostgresBackend(url, max_connections=2, acquire_timeout_secs=1.0)
        client = PyWorkflowClient(backend)
        workflow = build("outage", "a")
        handle = PyWorker("rider", backend, 0.05, 30.0).start([(workflow, {"a": lambda v: v + 1})])
        try:
            client.submit(workflow, "before", 1)
            wait_for(lambda: client.status("before").status == "completed", "completed before the outage")
            data = os.path.join(root, "data")
            pg_cluster.as_server_user([os.path.join(pg_cluster.bindir(), "pg_ctl"), "stop", "-w", "-m", "fast",
                                       "-D", data], stdout=subprocess.DEVNULL)
            time.sleep(5)
            pg_cluster.as_server_user([os.path.join(pg_cluster.bindir(), "pg_ctl"), "start", "-w", "-D", data,
                                       "-o", f"-p {port} -k {root} -c listen_addresses=127.0.0.1 -c fsync=off",
                                       "-l", os.path.join(root, "server.log")], stdout=subprocess.DEVNULL)
            # The same worker, never restarted, runs new work once the
            # server is back.
            after = PyWorkflowClient(PyPostgresBackend(url, max_connections=1))
            after.submit(workflow, "after", 10)
            wait_for(lambda: after.status("after").status == "completed", "completed after the outage")
            self.assertEqual(after.status("after").output, 11)
        finally:
            handle.shutdown()
        self.assertIsNone(handle.join())

    def test_a_task_given_up_at_its_deadline_logs_no_failure_for_the_extension_it_cut_short(self):
        # The body locks its own claim row, so the heartbeat's extension
        # waits at the server when the deadline passes; once the worker has
        # given the task up (and cut the extension short) the lock goes.
        output = run_fresh(f"URL = {database_url()!r}\nINSTANCE = {unique('deadline')!r}\n" + DEADLINE_SCRIPT,
                           {"NO_COLOR": "1"})
        # (level, the rest of the line with its spans) of each event
        events = [line.split(None, 2)[1:] for line in output.splitlines() if not line.startswith("-- ")]
        self.assertIn("-- status failed", output)
        self.assertEqual([e for e in events if e[0] in ("ERROR", "WARN") and "extend" in e[1]], [], output)
        # The one error is the task's own failure (reported as a hinted task's
        # when the worker took it from an announcement rather than a poll).
        errors = [e[1].split(": ", 1)[1].split(" worker_id=")[0] for e in events if e[0] == "ERROR"]
        self.assertEqual(len(errors), 1, output)
        self.assertIn(errors[0], ("task execution failed", "hinted task execution failed"), output)
        self.assertEqual(sum("Task deadline expired during heartbeat, cancelling" in e[1] for e in events), 1, output)


# A worker whose lease is extended every second runs a body with a deadline
# of 2.5 s. The claim row is locked from the start of the body until the
# extension waiting for it has been cut short by the worker.
DEADLINE_SCRIPT = r'''
import threading
import time
import pq
import _tamzel
from _tamzel import PyFlowBuilder, PyPostgresBackend, PyTaskMetadata, PyWorker, PyWorkflowClient
_tamzel.init_tracing()
backend = PyPostgresBackend(URL, max_connections=4)
client = PyWorkflowClient(backend)
builder = PyFlowBuilder("deadline")
builder.then("slow", PyTaskMetadata(timeout_secs=2.5))
workflow = builder.build()
lock, watch = pq.Connection(URL), pq.Connection(URL)
locked, release = threading.Event(), threading.Event()

lock_pid = lock.execute("SELECT pg_backend_pid()")[0][0]

def slow(value):
    lock.execute("BEGIN")
    lock.execute("SELECT 1 FROM tamzel_workflow_claims WHERE instance_id = $1 FOR UPDATE", INSTANCE)
    locked.set()
    release.wait()
    return value

def extension_waits():
    rows = watch.execute("SELECT count(*) FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid)) "
                         "AND query LIKE '%expires_at = expires_at +%'", lock_pid)
    return rows[0][0] != "0"

def until(condition, what):
    give_up = time.monotonic() + 60
    while not condition():
        if time.monotonic() > give_up:
            raise AssertionError("never " + what)
        time.sleep(0.005)

handle = PyWorker("deadline-worker", backend, 0.01, 2.0).start([(workflow, {"slow": slow})])
client.submit(workflow, INSTANCE, 1)
until(locked.is_set, "locked")
until(extension_waits, "an extension waiting at the lock")
until(lambda: not extension_waits(), "the extension cut short")
lock.execute("ROLLBACK")
until(lambda: client.status(INSTANCE).status == "failed", "failed")
release.set()
handle.shutdown()
handle.join()
print("-- status", client.status(INSTANCE).status, flush=True)
'''


if __name__ == "__main__":
    unittest.main()
