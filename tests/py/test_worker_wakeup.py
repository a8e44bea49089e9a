"""Workers wake up for new work at once, not at their next poll tick: a
started, idle worker whose tick is an hour away starts a submitted
instance's first task and each next task of a multi-step instance, and an
instance parked at a wait moves on or stops as soon as a signal, a cancel
or a pause reaches it; with the announcements lost it still finds the work
at its tick, and its listener comes back; only workers hold a listening
session, one per backend object however many workers run on it; and a child
made by fork() listens anew.

Nothing here is timed: a worker whose tick cannot come within the test can
only have been woken by the announcement, and every wait's bound is far
beyond what a loaded machine needs, so only a missing wake-up reaches it."""
import os
import select
import signal
import threading
import unittest
import uuid
import warnings

from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient
import durable_support
from durable_support import (DurableCase, build, database_url, forks_beside_running_threads, listening_sessions,
                             new_backend, only_on, sql, start_listening, wait_for)

# A poll interval whose first tick lies beyond the end of the test: the
# first tick of a worker falls within its first interval, at a point fixed
# by its id, and for the ids below it is minutes away.
HOUR = 3600.0
# The bound on a wait for work a wake-up (or, where the test says so, a
# short tick) starts.
SOON = 30


def on_cluster(statement):
    """A statement on the cluster's own database: a database cannot be shut
    for new sessions from inside."""
    durable_support._connection().execute(statement)


def completed(client, instance):
    wait_for(lambda: client.status(instance).status == "completed", f"{instance} completed", limit=SOON)


class WakeUp(DurableCase):
    def start_idle_worker(self, backend, pairs, worker_id="waker", poll=HOUR):
        """A started worker subscribed to the store's announcements, idle
        once it has looked for work at its start."""
        return start_listening(self, backend, lambda: PyWorker(worker_id, backend, poll).start(pairs))

    def test_an_idle_worker_starts_each_task_as_soon_as_it_is_ready(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        steps = ("a", "b", "c")
        workflow = build("chain", *steps)
        ran = []
        self.start_idle_worker(backend, [(workflow, {s: (lambda v, s=s: ran.append((v, s)) or v) for s in steps})])
        for n in range(3):
            with self.subTest(instance=n):
                client.submit(workflow, f"i{n}", n)
                completed(client, f"i{n}")
        self.assertEqual(ran, [(n, s) for n in range(3) for s in steps])

    def test_a_task_that_becomes_ready_again_is_started_at_once(self):
        # Unpausing puts the instance back at its task: announced like a save.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("held", "a", "b")
        gate = threading.Event()

        def a(value):
            gate.wait(SOON)
            return value

        self.start_idle_worker(backend, [(workflow, {"a": a, "b": lambda v: v + 1})])
        client.submit(workflow, "held", 1)
        client.pause("held")
        gate.set()
        wait_for(lambda: client.status("held").status == "paused", "paused")
        client.unpause("held")
        completed(client, "held")
        self.assertEqual(client.status("held").output, 2)

    def test_a_parked_instance_moves_on_or_stops_as_soon_as_a_signal_a_cancel_or_a_pause_reaches_it(self):
        # Nothing but the event or the request lets these instances move on
        # (no timeout, a delay of an hour). A first worker parks them all and
        # stops; the worker that serves them then has found nothing to do at
        # its start (start() returns after that look), and its tick is an
        # hour away: only the store sending it to look makes them move.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        at_signal = build("at_signal", "a", ("wait_for_signal", "wait", "go"), "b")
        at_delay = build("at_delay", "a", ("delay", "pause", HOUR), "b")
        pairs = [(w, {"a": lambda v: v, "b": lambda v: v + 1}) for w in (at_signal, at_delay)]
        # (case, workflow, the status it is parked with, what reaches it, the status it takes then)
        cases = [
            ("signal", at_signal, "awaiting_signal", lambda i: client.send_signal(i, "go", 41), "completed"),
            ("cancel at a signal wait", at_signal, "awaiting_signal", client.cancel, "cancelled"),
            ("pause at a signal wait", at_signal, "awaiting_signal", client.pause, "paused"),
            ("cancel at a delay", at_delay, "waiting", client.cancel, "cancelled"),
            ("pause at a delay", at_delay, "waiting", client.pause, "paused"),
        ]
        parker = PyWorker("parker", backend, HOUR).start(pairs)
        self.addCleanup(parker.join)
        self.addCleanup(parker.shutdown)
        for case, workflow, _, _, _ in cases:
            client.submit(workflow, case, 1)
        for case, _, parked, _, _ in cases:
            wait_for(lambda: client.status(case).status == parked, f"{case} parked", limit=SOON)
        parker.shutdown()
        parker.join()
        wait_for(lambda: listening_sessions() == 0, "the parker's listening session gone", limit=SOON)

        self.start_idle_worker(backend, pairs)
        for case, _, _, reach, then in cases:
            with self.subTest(case=case):
                reach(case)
                wait_for(lambda: client.status(case).status == then, lambda: f"{case} {then}: "
                         f"{client.status(case).status}", limit=SOON)
        self.assertEqual(client.status("signal").output, 42)

    def lose_the_listener(self, database):
        """Shuts the database for new sessions and ends its listening
        session: the listener cannot come back until it is opened again, and
        whatever is announced meanwhile is lost."""
        on_cluster(f"ALTER DATABASE {database} ALLOW_CONNECTIONS false")
        self.addCleanup(on_cluster, f"ALTER DATABASE {database} ALLOW_CONNECTIONS true")
        sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE 'LISTEN%' AND pid <> pg_backend_pid()")
        wait_for(lambda: listening_sessions() == 0, "the listening session gone")

    @only_on("postgres", "the announcements travel over a listening session")
    def test_with_announcements_lost_the_tick_finds_the_work(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("lost", "a")
        # A short tick, so that the fallback shows within the test.
        self.start_idle_worker(backend, [(workflow, {"a": lambda v: v + 1})], worker_id="ticking", poll=1.0)
        # The worker's pool keeps the session it ran this on.
        client.submit(workflow, "warm", 0)
        completed(client, "warm")
        self.lose_the_listener(sql("SELECT current_database()")[0][0])
        # No session listens: only the tick can find this.
        client.submit(workflow, "unannounced", 1)
        completed(client, "unannounced")
        self.assertEqual(listening_sessions(), 0)
        self.assertEqual(client.status("unannounced").output, 2)

    @only_on("postgres", "the announcements travel over a listening session")
    def test_a_lost_listener_comes_back_and_wakes_the_worker_again(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("back", "a")
        self.start_idle_worker(backend, [(workflow, {"a": lambda v: v + 1})], worker_id="returning")
        database = sql("SELECT current_database()")[0][0]
        self.lose_the_listener(database)
        # Once sessions are let in again the listener subscribes anew after
        # its back-off (5 to 10 s for the first retry), and hints flow again:
        # the worker's tick is an hour away.
        on_cluster(f"ALTER DATABASE {database} ALLOW_CONNECTIONS true")
        wait_for(lambda: listening_sessions() == 1, "the listener back", limit=SOON)
        client.submit(workflow, "announced", 2)
        completed(client, "announced")
        self.assertEqual(client.status("announced").output, 3)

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

    @only_on("postgres", "only PostgreSQL backends hold sessions")
    def test_workers_on_one_backend_object_share_its_one_listening_session(self):
        # Every session this test opens carries its name, so that only they
        # are counted. Each pool holds one session at most: the backend
        # object's own, the client's and each worker's; the workers listen
        # on one session beside them.
        name = f"sharing-{uuid.uuid4().hex[:12]}"
        backend = PyPostgresBackend(f"{database_url()}?application_name={name}", max_connections=1)
        client = PyWorkflowClient(backend)
        workflows = [build(f"shared{n}", f"step{n}") for n in range(3)]
        handles = [self.start_idle_worker(backend, [(workflow, {f"step{n}": lambda v: v + 1})], worker_id=f"sharer{n}")
                   for n, workflow in enumerate(workflows)]
        # Each worker runs what is announced to it: it is listening.
        for n, workflow in enumerate(workflows):
            client.submit(workflow, f"i{n}", n)
            completed(client, f"i{n}")

        def sessions(listening=False):
            return int(sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
                           + (" AND query LIKE 'LISTEN%'" if listening else ""), name)[0][0])

        self.assertEqual((sessions(), sessions(listening=True)), (1 + 1 + 3 + 1, 1))
        # The session goes with the last worker.
        for handle in handles:
            handle.shutdown()
            handle.join()
        wait_for(lambda: sessions(listening=True) == 0, "the listening session gone", limit=SOON)

    @only_on("postgres", "the announcements travel over a listening session")
    @forks_beside_running_threads
    def test_a_child_made_by_fork_listens_anew_and_leaves_the_parents_listener_alone(self):
        # The parent's worker listens at the fork. The child starts a worker
        # on the inherited backend object, whose tick is an hour away: only a
        # listener of the child's own can wake it for what is submitted then.
        # Another shape, so that the parent's worker never takes the child's
        # instance.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        parents = build("parents", "a")
        childs = build("childs", "a", "b")
        self.start_idle_worker(backend, [(parents, {"a": lambda v: v + 1})], worker_id="parent")
        reports, report = os.pipe()
        done, told_done = os.pipe()
        with warnings.catch_warnings():
            # fork() with threads running is the point.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            # The child never returns into the test runner, nor runs its exit
            # hooks: the parent's workers it inherited are not its own.
            def b(value):
                os.write(report, b"ran\n")
                return value + 1

            try:
                os.close(reports)
                os.close(told_done)
                PyWorker("child", backend, HOUR).start([(childs, {"a": lambda v: v, "b": b})])
                os.write(report, b"started\n")
                os.read(done, 1)  # until the parent closes its end
            except BaseException as e:
                os.write(report, f"failed: {e!r}\n".encode())
            finally:
                os._exit(0)
        os.close(report)
        os.close(done)
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, signal.SIGKILL)
        self.addCleanup(os.close, told_done)
        self.addCleanup(os.close, reports)

        def next_report():
            ready, _, _ = select.select([reports], [], [], SOON)
            return os.read(reports, 1024).decode().strip() if ready else "nothing"

        self.assertEqual(next_report(), "started")
        client.submit(childs, "forked-child", 1)
        self.assertEqual(next_report(), "ran")
        completed(client, "forked-child")
        self.assertEqual(client.status("forked-child").output, 2)
        # The parent's worker is woken as before.
        client.submit(parents, "forked-parent", 1)
        completed(client, "forked-parent")
        self.assertEqual(client.status("forked-parent").output, 2)


if __name__ == "__main__":
    unittest.main()
