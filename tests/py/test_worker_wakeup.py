"""Workers wake up for new work at once, not at their next poll tick: a
started, idle worker with the default 30 s poll interval starts a submitted
instance's first task, and each next task of a multi-step instance, within
milliseconds; with the announcements lost it still finds the work at its
tick; and only workers hold a listening session."""
import threading
import time
import unittest

from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient
import durable_support
from durable_support import (ON_POSTGRES, DurableCase, build, database_url, listening_sessions, new_backend, only_on,
                             sql, wait_for)

# Well within this of the moment a task became ready, a woken worker has
# started it; a worker that waited for its 30 s tick (or a tick of the short
# fallback interval below) has not.
PROMPT = 0.1


def on_cluster(statement):
    """A statement on the cluster's own database: a database cannot be shut
    for new sessions from inside."""
    durable_support._connection().execute(statement)


class Timeline:
    """Bodies that note when each task started and ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.events = []  # (instance input, task, "start" | "end", monotonic time)

    def body(self, task):
        def run(value):
            self.note(value, task, "start")
            self.note(value, task, "end")
            return value
        return run

    def note(self, value, task, what):
        with self.lock:
            self.events.append((value, task, what, time.monotonic()))

    def at(self, value, task, what):
        with self.lock:
            return next(t for v, k, w, t in self.events if (v, k, w) == (value, task, what))


class WakeUp(DurableCase):
    def start_idle_worker(self, backend, pairs, poll=30.0):
        """A started worker whose first tick is far off, subscribed to the
        store's announcements."""
        before = listening_sessions()
        handle = PyWorker("waker", backend, poll).start(pairs)
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        if ON_POSTGRES:
            wait_for(lambda: listening_sessions() == before + 1, "the worker listening")
        return handle

    def test_an_idle_worker_starts_each_task_as_soon_as_it_is_ready(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        steps = ("a", "b", "c")
        workflow = build("chain", *steps)
        timeline = Timeline()
        self.start_idle_worker(backend, [(workflow, {s: timeline.body(s) for s in steps})])
        # A process's first statements of each kind are prepared on each
        # connection as they are first used (tens of milliseconds on a busy
        # machine): one instance run before the measured ones keeps that
        # one-off cost out of the wake-up times.
        client.submit(workflow, "warm-up", -1)
        wait_for(lambda: client.status("warm-up").status == "completed", "warm-up completed", limit=60)
        for n in range(5):
            with self.subTest(instance=n):
                # From the moment the instance is stored: the first submit
                # also opens the client's connection, which is not the wake-up.
                client.submit(workflow, f"i{n}", n)
                submitted = time.monotonic()
                wait_for(lambda: client.status(f"i{n}").status == "completed", f"i{n} completed", limit=60)
                self.assertLess(timeline.at(n, "a", "start") - submitted, PROMPT)
                for done, following in zip(steps, steps[1:]):
                    self.assertLess(timeline.at(n, following, "start") - timeline.at(n, done, "end"), PROMPT,
                                    f"{following} after {done}")

    def test_a_task_that_becomes_ready_again_is_started_at_once(self):
        # Unpausing puts the instance back at its task: announced like a save.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("held", "a", "b")
        timeline = Timeline()
        gate = threading.Event()

        def a(value):
            gate.wait(30)
            return value

        self.start_idle_worker(backend, [(workflow, {"a": a, "b": timeline.body("b")})])
        # The first round prepares the statements of this path on first use
        # (see above); the second is measured.
        for n in (6, 7):
            gate.clear()
            client.submit(workflow, f"held-{n}", n)
            client.pause(f"held-{n}")
            gate.set()
            wait_for(lambda: client.status(f"held-{n}").status == "paused", "paused")
            client.unpause(f"held-{n}")
            unpaused = time.monotonic()
            wait_for(lambda: client.status(f"held-{n}").status == "completed", "completed")
        self.assertLess(timeline.at(7, "b", "start") - unpaused, PROMPT)

    @only_on("postgres", "the announcements travel over a listening session")
    def test_with_announcements_lost_the_tick_finds_the_work_and_the_listener_comes_back(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("lost", "a")
        timeline = Timeline()
        # A short tick, so that the fallback shows within the test.
        self.start_idle_worker(backend, [(workflow, {"a": timeline.body("a")})], poll=1.0)
        client.submit(workflow, "warm", 0)
        wait_for(lambda: client.status("warm").status == "completed", "warm completed")

        # The database turns new sessions away and its listening session is
        # ended: the listener cannot come back for a while, and whatever is
        # announced meanwhile is lost.
        database = sql("SELECT current_database()")[0][0]
        on_cluster(f"ALTER DATABASE {database} ALLOW_CONNECTIONS false")
        self.addCleanup(on_cluster, f"ALTER DATABASE {database} ALLOW_CONNECTIONS true")
        sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE 'LISTEN%' AND pid <> pg_backend_pid()")
        wait_for(lambda: listening_sessions() == 0, "the listening session gone")
        submitted = time.monotonic()
        client.submit(workflow, "unannounced", 1)
        wait_for(lambda: client.status("unannounced").status == "completed", "found at a tick", limit=10)
        self.assertGreater(timeline.at(1, "a", "start") - submitted, PROMPT)

        # Once sessions are let in again the listener subscribes anew after
        # its back-off (5 to 10 s for the first retry), and hints flow again.
        on_cluster(f"ALTER DATABASE {database} ALLOW_CONNECTIONS true")
        back = time.monotonic()
        wait_for(lambda: listening_sessions() == 1, "the listener back", limit=30)
        self.assertLess(time.monotonic() - back, 25)
        submitted = time.monotonic()
        client.submit(workflow, "announced", 2)
        wait_for(lambda: client.status("announced").status == "completed", "announced completed")
        self.assertLess(timeline.at(2, "a", "start") - submitted, PROMPT)

    @only_on("postgres", "only PostgreSQL backends hold sessions")
    def test_only_workers_hold_a_listening_session(self):
        url = database_url()
        backend = PyPostgresBackend(url, max_connections=2)
        engine = PyDurableEngine(PyPostgresBackend(url, max_connections=2))
        client = PyWorkflowClient(PyPostgresBackend(url, max_connections=2))
        workflow = build("quiet", "a")
        self.assertEqual(engine.run(workflow, "ran", 1, {"a": lambda v: v}).status, "completed")
        for n in range(50):
            client.submit(workflow, f"queued{n}", n)
        self.assertEqual(client.status("queued0").status, "in_progress")
        self.assertEqual(listening_sessions(), 0)
        handle = PyWorker("listener", backend, 30.0).start([(workflow, {"a": lambda v: v})])
        try:
            wait_for(lambda: listening_sessions() == 1, "the worker listening")
        finally:
            handle.shutdown()
            handle.join()


if __name__ == "__main__":
    unittest.main()
