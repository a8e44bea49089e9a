"""The durable engine and the client on PostgreSQL: the main paths of the
in-memory suites against the throwaway cluster. The suites share one
database, so every instance id is unique."""
import threading
import time
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorkflowClient
from durable_support import build, node_hex, recording
from pg_support import cluster_url, unique

WORKFLOW = build("wf", "a", ("delay", "d", 3600.0), "b")
REGISTRY = {"a": lambda v: v + 1, "b": lambda v: v * 10}
NOT_PAUSED = 'Cannot pause workflow in state: Workflow is not paused (current state: "{}")'


class PostgresCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = PyPostgresBackend(cluster_url(), max_connections=4)
        cls.engine = PyDurableEngine(cls.backend)
        cls.client = PyWorkflowClient(cls.backend)


class Runs(PostgresCase):
    def test_a_run_completes_and_its_results_stay_readable(self):
        instance = unique("run")
        calls = []
        registry = {"a": recording(calls, "a", lambda v: {"n": v}), "b": recording(calls, "b", lambda v: [v])}
        status = self.engine.run(build("wf", "a", "b"), instance, 1, registry)
        self.assertEqual((status.status, status.output), ("completed", [{"n": 1}]))
        self.assertEqual(calls, [("a", 1), ("b", {"n": 1})])
        self.assertEqual(self.client.status(instance).output, [{"n": 1}])
        self.assertEqual(self.client.get_task_result(instance, "a"), {"n": 1})
        self.assertIsNone(self.client.get_task_result(instance, "missing"))
        again = PyDurableEngine(self.backend, "use_existing").run(build("wf", "a", "b"), instance, {1}, registry)
        self.assertEqual(again.output, [{"n": 1}])
        with self.assertRaises(_tamzel.InstanceAlreadyExistsError) as caught:
            self.engine.run(build("wf", "a", "b"), instance, 1, registry)
        self.assertEqual(str(caught.exception), f"Workflow instance already exists: {instance}")

    def test_a_failing_body_fails_the_run(self):
        instance = unique("fail")
        status = self.engine.run(build("wf", "a"), instance, 1, {})
        self.assertEqual((status.status, status.error), ("failed", "KeyError: \"Task 'a' not found\""))
        self.assertEqual(self.client.status(instance).status, "failed")

    def test_parks_and_resumes(self):
        instance = unique("park")
        workflow = build("wf", "a", ("delay", "d", 0.0), "b", ("wait_for_signal", "s", "go"), "c")
        registry = {"a": lambda v: v + 1, "b": lambda v: v * 10, "c": lambda v: ["c", v]}
        waiting = self.engine.run(workflow, instance, 1, registry)
        self.assertEqual((waiting.status, waiting.delay_id), ("waiting", node_hex("d")))
        awaiting = self.engine.resume(workflow, instance, registry)
        self.assertEqual((awaiting.status, awaiting.signal_name), ("awaiting_signal", "go"))
        self.engine.send_signal(instance, "go", {"ok": True})
        self.assertEqual(self.engine.resume(workflow, instance, registry).output, ["c", {"ok": True}])

    def test_a_submitted_instance_is_resumed_from_its_first_task(self):
        instance = unique("submit")
        status = self.client.submit(build("wf", "a", "b"), instance, 4)
        self.assertEqual((status.status, self.client.status(instance).status), ("in_progress", "in_progress"))
        self.assertEqual(self.engine.resume(build("wf", "a", "b"), instance, REGISTRY).output, 50)


class Requests(PostgresCase):
    def test_pause_unpause_and_cancel(self):
        instance = unique("requests")
        self.engine.run(WORKFLOW, instance, 1, REGISTRY)
        self.client.pause(instance, "maintenance", "ops")
        paused = self.engine.resume(WORKFLOW, instance, REGISTRY)
        self.assertEqual((paused.status, paused.reason, paused.paused_by), ("paused", "maintenance", "ops"))
        self.engine.unpause(instance)
        self.assertEqual(self.client.status(instance).status, "waiting")
        self.engine.cancel(instance, None, "ops")
        cancelled = self.engine.resume(WORKFLOW, instance, REGISTRY)
        self.assertEqual((cancelled.status, cancelled.cancelled_by), ("cancelled", "ops"))
        self.assertEqual(self.client.get_task_result(instance, "a"), 2)

    def test_refusals_carry_the_stores_texts(self):
        done = unique("done")
        self.engine.run(build("wf", "a"), done, 1, REGISTRY)
        running = unique("running")
        self.engine.run(WORKFLOW, running, 1, REGISTRY)
        for target in (self.engine, self.client):
            for call, message in [
                (lambda: target.pause("ghost"), "Snapshot not found: ghost"),
                (lambda: target.unpause("ghost"), "Snapshot not found: ghost"),
                (lambda: target.cancel(done), "Cannot cancel workflow in state: Completed"),
                (lambda: target.pause(done), "Cannot pause workflow in state: Completed"),
                (lambda: target.unpause(running), NOT_PAUSED.format("InProgress")),
                (lambda: target.status("ghost") if target is self.client else target.resume(WORKFLOW, "ghost", {}),
                 "Snapshot not found: ghost"),
            ]:
                with self.subTest(type(target).__name__, message=message), \
                        self.assertRaises(_tamzel.BackendError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_a_pause_from_another_thread_lands_at_a_step_boundary(self):
        instance = unique("thread")
        later = [f"t{i}" for i in range(30)]
        workflow = build("wf", "a", *later)
        calls = []
        inside, requested, stored = threading.Event(), threading.Event(), threading.Event()

        def first(value):
            inside.set()
            self.assertTrue(requested.wait(10))
            return value

        def second(value):
            # On a busy machine the pauser may be scheduled late: hold this
            # step until its request has been sent. The request's statements
            # then advance at the following step boundaries, well before
            # the remaining steps are done.
            calls.append(("t0", value))
            stored.wait(2)
            return value

        def pauser():
            inside.wait(10)
            requested.set()
            # Waits for the runtime that the run drives: it completes between
            # two of the run's steps.
            self.engine.pause(instance, "from a thread")
            stored.set()

        def unhurried(name):
            # The request may need a fresh pooled connection, whose handshake
            # with the server advances only between steps: steps that take a
            # little wall time let the server keep up on a loaded machine.
            record = recording(calls, name)

            def body(value):
                time.sleep(0.02)
                return record(value)
            return body

        registry = dict({name: unhurried(name) for name in later}, a=first, t0=second)
        thread = threading.Thread(target=pauser)
        thread.start()
        status = self.engine.run(workflow, instance, 1, registry)
        thread.join()
        self.assertEqual((status.status, status.reason), ("paused", "from a thread"))
        self.assertLess(len(calls), len(later))


class InsideATaskBody(PostgresCase):
    def test_connecting_from_inside_a_body_is_refused(self):
        refused = []

        def body(value):
            for call in (lambda: PyPostgresBackend(cluster_url()), lambda: PyDurableEngine(self.backend),
                         lambda: PyWorkflowClient(self.backend), lambda: self.client.status("any")):
                try:
                    call()
                except RuntimeError as error:
                    refused.append("inside a task body" in str(error))
            # An in-memory engine needs no runtime to be built.
            PyDurableEngine(_tamzel.PyInMemoryBackend())
            return value

        status = self.engine.run(build("wf", "a"), unique("inside"), 1, {"a": body})
        self.assertEqual((status.status, refused), ("completed", [True] * 4))


if __name__ == "__main__":
    unittest.main()
