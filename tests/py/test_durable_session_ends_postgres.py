"""A durable run on PostgreSQL whose session the server ends under one of
its calls, as a failover or a pooler ends it: its first look, its create,
its look for requests. The call is held where the test ends it by a lock a
second session holds, or by a forwarder that stops passing bytes, never by
a sleep. The run goes on by itself from the call tried again: it answers
its instance's status, never the ended session's error, and each body runs
once. A write whose answer was lost after its commit (a create, a park
that took a buffered event, a branch's results) is found for the run's own
and the run goes on; a create that finds another caller's instance under
the id, created meanwhile, leaves it to that caller."""
import os
import threading
import unittest

from _tamzel import (InstanceAlreadyExistsError, PyDurableEngine, PyPostgresBackend, PyWorkflowClient,
                     get_task_context)
from durable_support import DurableCase, build, database_url, sql, wait_for
from instance_holds import SessionLock
import pq
from silent_proxy import SilentProxy

os.environ["TAMZEL_TEST_BACKEND"] = "postgres"

# Only keeps a run that never returns from hanging the suite.
GIVE_UP = 120


class Call:
    """`call()` on a thread of its own: what it returned or raised."""

    def __init__(self, call):
        self.returned = None
        self.raised = None
        self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self.thread.start()

    def _run(self, call):
        try:
            self.returned = call()
        except Exception as error:  # noqa: BLE001 - reported to the test
            self.raised = error

    def result(self, test):
        self.thread.join(GIVE_UP)
        test.assertFalse(self.thread.is_alive(), "the call never returned")
        return self.returned


def waiting_session(lock, statement):
    """The pid of the one client session waiting for `lock` (an autovacuum
    worker may queue there too), once the statement it shows is the one
    expected: `statement(text)` says so. (A session shows its new statement
    a moment after it begins to wait.)"""
    waiting = []

    def seen():
        waiting[:] = [(int(pid), " ".join(query.split())) for pid, query in sql(
            "SELECT pid, query FROM pg_stat_activity WHERE backend_type = 'client backend' "
            "AND $1::int = ANY(pg_blocking_pids(pid))", lock.pid)]
        return len(waiting) == 1 and statement(waiting[0][1])

    wait_for(seen, lambda: f"saw the statement expected wait at the lock, only {waiting}")
    return waiting[0][0]


def inserts(text):
    return "INSERT INTO tamzel_workflow_snapshots" in text


# A commit held at a lock the test's session holds: a deferred trigger on
# a table takes it as the transaction that wrote the table commits, once
# armed for the instance (a row in the arming table, which it removes).
COMMIT_LOCK = "SELECT pg_advisory_xact_lock(7345, 1)"
COMMIT_HOLDS = (
    "CREATE TABLE tamzel_test_commit_holds (instance_id TEXT PRIMARY KEY)",
    """CREATE FUNCTION tamzel_test_hold_commit() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      DELETE FROM tamzel_test_commit_holds
      WHERE instance_id = CASE WHEN TG_OP = 'DELETE' THEN OLD.instance_id ELSE NEW.instance_id END;
      IF FOUND THEN PERFORM pg_advisory_xact_lock(7345, 1); END IF;
      RETURN NULL;
    END $$""",
)
COMMIT_HOLDS_GONE = ("DROP TABLE tamzel_test_commit_holds", "DROP FUNCTION tamzel_test_hold_commit() CASCADE")


def end_session(pid):
    """Ends the server session `pid` and waits until the server has let go
    of it (its locks, its place in any lock queue)."""
    sql("SELECT pg_terminate_backend($1::int)", pid)
    wait_for(lambda: not sql("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", pid), f"saw session {pid} end")


class SessionEnds(DurableCase):
    def setUp(self):
        self.url = database_url()
        self.flow = build("session-ends", "a", "b")
        self.guard = threading.Lock()
        self.runs = []  # (instance, task) of every body that returned
        self.locks = []
        self.commits_held = False

    def tearDown(self):
        # Let go of before the tables are emptied, also after a failure.
        for lock in self.locks:
            lock.let_go()
        if self.commits_held:
            for statement in COMMIT_HOLDS_GONE:
                sql(statement)
        super().tearDown()

    def session_lock(self):
        lock = SessionLock(self)
        self.locks.append(lock)
        return lock

    def body(self, name, before=None):
        def run(value):
            if before:
                before()
            with self.guard:
                self.runs.append((get_task_context().instance_id, name))
            return f"{value}>{name}"
        return run

    def registry(self, before_a=None):
        return {"a": self.body("a", before_a), "b": self.body("b")}

    def engine_on(self, url):
        """An engine whose tables are made, and its pool's first session
        open, before a test holds anything."""
        engine = PyDurableEngine(PyPostgresBackend(url))
        engine.run(self.flow, "warm-up", "w", self.registry())
        self.runs.clear()
        return engine

    def assert_completed_once(self, status, instance):
        self.assertTrue(status.is_completed(), status)
        self.assertEqual(status.output, f"{instance}>a>b")
        self.assertEqual(sorted(self.runs), [(instance, "a"), (instance, "b")])

    def test_a_run_goes_on_when_its_session_is_ended_at_its_first_look_or_its_create(self):
        engine = self.engine_on(self.url)
        # The lock on the snapshots table that holds the call back: the first
        # look reads the table, which only an exclusive lock keeps it from;
        # the create inserts into it, which a share lock keeps it from while
        # reads go through.
        cases = (("first look", "ACCESS EXCLUSIVE", False), ("create", "SHARE", True))
        for name, mode, creates in cases:
            with self.subTest(name):
                self.runs.clear()
                self.instance = f"ended-at-{name.replace(' ', '-')}"
                lock = self.session_lock()
                lock.hold(f"LOCK TABLE tamzel_workflow_snapshots IN {mode} MODE")
                run = Call(lambda: engine.run(self.flow, self.instance, self.instance, self.registry()))
                pid = waiting_session(lock, lambda text: "snapshots" in text and inserts(text) == creates)
                end_session(pid)
                lock.let_go()
                status = run.result(self)
                self.assertIsNone(run.raised)
                self.assert_completed_once(status, self.instance)

    def test_a_run_goes_on_when_its_session_is_ended_at_its_request_look(self):
        engine = self.engine_on(self.url)
        other = PyDurableEngine(PyPostgresBackend(self.url))
        self.instance = "ended-at-look"
        lock = self.session_lock()

        def ask_pause_and_hold_it():
            # The pause asked while a runs makes the run look for requests
            # right after a's save; the look waits at the request's row.
            other.pause(self.instance, "hold", "test")
            lock.hold("SELECT 1 FROM tamzel_workflow_signals WHERE instance_id = $1 FOR UPDATE", self.instance)

        run = Call(lambda: engine.run(self.flow, self.instance, self.instance, self.registry(ask_pause_and_hold_it)))
        pid = waiting_session(lock, lambda text: "FROM tamzel_workflow_signals" in text)
        end_session(pid)
        lock.let_go()
        # The look tried again applies the pause: the run stops at b.
        status = run.result(self)
        self.assertIsNone(run.raised)
        self.assertTrue(status.is_paused(), status)
        self.assertEqual(self.runs, [(self.instance, "a")])

        engine.unpause(self.instance)
        self.assert_completed_once(engine.resume(self.flow, self.instance, self.registry()), self.instance)

    def through_proxy(self):
        """A forwarder to the server, and an engine through it."""
        proxy = SilentProxy(self.url)
        self.addCleanup(proxy.close)
        return proxy, self.engine_on(proxy.url)

    def through_proxy_held_at_create(self):
        """An engine through a forwarder, its run of the instance waiting at
        its create behind a share lock on the snapshots table: the engine,
        the proxy, the lock, the run and the waiting session's pid."""
        proxy, engine = self.through_proxy()
        self.instance = "contested"
        lock = self.session_lock()
        lock.hold("LOCK TABLE tamzel_workflow_snapshots IN SHARE MODE")
        run = Call(lambda: engine.run(self.flow, self.instance, self.instance, self.registry()))
        pid = waiting_session(lock, inserts)
        return proxy, lock, run, pid

    def stored(self, instance):
        return int(sql("SELECT count(*) FROM tamzel_workflow_snapshots WHERE instance_id = $1", instance)[0][0]) == 1

    def test_a_create_whose_answer_was_lost_after_its_commit_goes_on_with_its_own_instance(self):
        proxy, lock, run, _ = self.through_proxy_held_at_create()
        # The create commits once let go of, and its answer never reaches
        # the engine: the session ends first.
        proxy.hold()
        lock.let_go()
        wait_for(lambda: self.stored(self.instance), "saw the create committed")
        proxy.cut()
        proxy.release()
        status = run.result(self)
        self.assertIsNone(run.raised)
        self.assert_completed_once(status, self.instance)

    def hold_commits(self, event, table):
        """Commits of transactions that `event` ("INSERT", "DELETE") rows of
        `table` held, for an instance armed in tamzel_test_commit_holds, at
        the lock a session of the test takes with commit_lock()."""
        self.commits_held = True
        for statement in COMMIT_HOLDS:
            sql(statement)
        sql(f"CREATE CONSTRAINT TRIGGER tamzel_test_hold_commit AFTER {event} ON {table} "
            "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION tamzel_test_hold_commit()")

    def commit_lock(self):
        lock = self.session_lock()
        lock.hold(COMMIT_LOCK)
        return lock

    def end_held_commit(self, how, proxy, lock, pid):
        """Ends the commit held at `lock` of session `pid`, `how`: "session
        ended" (rolled back, the run's session gone) or "answer lost"
        (committed while the forwarder passes nothing, every session
        through it ended once the commit is seen: the arming row it removed
        is gone)."""
        if how == "session ended":
            end_session(pid)
            lock.let_go()
            return
        proxy.hold()
        lock.let_go()
        armed = "SELECT 1 FROM tamzel_test_commit_holds WHERE instance_id = $1"
        wait_for(lambda: not sql(armed, self.instance), "saw the held write committed")
        proxy.cut()
        proxy.release()

    HOW_COMMITS_END = ("session ended", "answer lost")

    def test_a_park_that_takes_a_buffered_event_goes_on_past_the_wait_whatever_became_of_its_commit(self):
        flow = build("park", "a", ("wait_for_signal", "w", "go"), "b")
        proxy, engine = self.through_proxy()
        client = PyWorkflowClient(PyPostgresBackend(self.url))
        # Only the park's taking of the event deletes its row.
        self.hold_commits("DELETE", "tamzel_workflow_events")
        for how in self.HOW_COMMITS_END:
            with self.subTest(how):
                self.runs.clear()
                self.instance = f"park-{how.replace(' ', '-')}"
                # The event comes first; the park takes it.
                client.send_signal(self.instance, "go", "payload")
                sql("INSERT INTO tamzel_test_commit_holds VALUES ($1)", self.instance)
                lock = self.commit_lock()
                run = Call(lambda: engine.run(flow, self.instance, self.instance, self.registry()))
                pid = waiting_session(lock, lambda text: text == "COMMIT")
                self.end_held_commit(how, proxy, lock, pid)
                status = run.result(self)
                self.assertIsNone(run.raised)
                self.assertTrue(status.is_completed(), status)
                self.assertEqual(status.output, "payload>b")
                self.assertEqual(sorted(self.runs), [(self.instance, "a"), (self.instance, "b")])

    def test_a_branchs_results_go_on_to_the_join_whatever_became_of_their_commit(self):
        flow = build("results", "a", ("add_fork", [[("x", None)], [("y", None)]], "b"))
        proxy, engine = self.through_proxy()
        self.hold_commits("INSERT", "tamzel_workflow_snapshot_history")

        def arm():
            # The next version written once x has run is a branch's results.
            with pq.Connection(self.url) as own:
                own.execute("INSERT INTO tamzel_test_commit_holds VALUES ($1)", self.instance)

        registry = {"a": self.body("a"), "x": self.body("x", arm), "y": self.body("y"), "b": self.body("b")}
        for how in self.HOW_COMMITS_END:
            with self.subTest(how):
                self.runs.clear()
                self.instance = f"results-{how.replace(' ', '-')}"
                lock = self.commit_lock()
                run = Call(lambda: engine.run(flow, self.instance, self.instance, registry))
                pid = waiting_session(lock, lambda text: "unnest(" in text)
                self.end_held_commit(how, proxy, lock, pid)
                status = run.result(self)
                self.assertIsNone(run.raised)
                self.assertTrue(status.is_completed(), status)
                self.assertEqual(sorted(self.runs), sorted((self.instance, t) for t in "abxy"))

    def test_a_create_tried_again_leaves_an_instance_another_caller_created_meanwhile_to_it(self):
        proxy, lock, run, pid = self.through_proxy_held_at_create()
        # The run's session ends before its create lands; until the
        # forwarder passes bytes again, the run does not know it.
        proxy.hold()
        end_session(pid)
        # Meanwhile another caller creates the same id with the same input.
        client = PyWorkflowClient(PyPostgresBackend(self.url))
        submit = Call(lambda: client.submit(self.flow, self.instance, self.instance))
        waiting_session(lock, inserts)
        lock.let_go()
        self.assertTrue(submit.result(self).is_in_progress())
        proxy.release()
        run.result(self)
        self.assertIsInstance(run.raised, InstanceAlreadyExistsError)
        self.assertEqual(self.runs, [])
        self.assertTrue(client.status(self.instance).is_in_progress())


if __name__ == "__main__":
    unittest.main()
