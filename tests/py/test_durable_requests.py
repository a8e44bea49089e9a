"""pause, cancel, unpause and send_signal of PyDurableEngine and
PyWorkflowClient: one store write each, with the same outcome through
either class, refused by the instance's state with the store's texts."""
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyWorkflowClient
from durable_support import ON_POSTGRES, DurableCase, build, new_backend, node_hex

WORKFLOW = build("wf", "a", ("delay", "d", 3600.0), "b")
REGISTRY = {"a": lambda v: v + 1, "b": lambda v: v}
NOT_PAUSED = 'Cannot pause workflow in state: Workflow is not paused (current state: "{}")'

METHOD_DOCS = {
    # method: (text signature, engine text, client text)
    "pause": ("($self, instance_id, reason=None, paused_by=None)", "Request pausing of a running workflow.",
              "Request pausing of a workflow instance."),
    "cancel": ("($self, instance_id, reason=None, cancelled_by=None)",
               "Request cancellation of a running workflow.", "Request cancellation of a workflow instance."),
    "unpause": ("($self, instance_id)", "Unpause a paused workflow so it can be resumed.",
                "Unpause a paused workflow instance."),
    "send_signal": ("($self, instance_id, signal_name, payload)",
                    "Send an external signal (event) to a workflow instance.\n\n"
                    "The payload is buffered per (`instance_id`, `signal_name`) in FIFO order.\n"
                    "The next time the workflow resumes and reaches the matching\n"
                    "`wait_for_signal` node, it will consume the oldest buffered event.",
                    "Send an external signal (event) to a workflow instance."),
}


class Surface(DurableCase):
    def test_signatures_and_docstrings(self):
        for name, (signature, engine_doc, client_doc) in METHOD_DOCS.items():
            for cls, doc in [(PyDurableEngine, engine_doc), (PyWorkflowClient, client_doc)]:
                with self.subTest(cls=cls.__name__, method=name):
                    method = getattr(cls, name)
                    self.assertEqual(method.__text_signature__, signature)
                    self.assertEqual(method.__doc__, doc)

    def test_arguments_are_checked_before_anything_is_written(self):
        backend = new_backend()
        engine = PyDurableEngine(backend)
        engine.run(WORKFLOW, "i", 1, REGISTRY)
        for call, named in [
            (lambda: engine.pause(1), "instance_id"),
            (lambda: engine.pause("i", reason=2), "reason"),
            (lambda: engine.cancel("i", None, cancelled_by=3), "cancelled_by"),
            (lambda: engine.unpause(None), "instance_id"),
            (lambda: engine.send_signal("i", b"go", 1), "signal_name"),
            (lambda: engine.send_signal("i", "go"), "payload"),
        ]:
            with self.subTest(named=named), self.assertRaisesRegex(TypeError, named):
                call()
        self.assertTrue(engine.resume(WORKFLOW, "i", REGISTRY).is_waiting())


class ByState(DurableCase):
    """Each state made the way a user would reach it, then asked through both classes."""

    def setUp(self):
        self.backend = new_backend()
        self.engine = PyDurableEngine(self.backend)
        self.objects = {"engine": self.engine, "client": PyWorkflowClient(self.backend)}

    def make(self, state, instance):
        if state == "completed":
            self.engine.run(build("wf", "a"), instance, 1, REGISTRY)
        elif state == "failed":
            self.engine.run(build("wf", "a"), instance, 1, {})
        else:
            self.engine.run(WORKFLOW, instance, 1, REGISTRY)
            requests = {"paused": self.engine.pause, "cancelled": self.engine.cancel}
            if state in requests:
                requests[state](instance)
                self.assertEqual(self.engine.resume(WORKFLOW, instance, REGISTRY).status, state)

    def outcome(self, call):
        try:
            call()
            return None
        except _tamzel.WorkflowError as error:
            self.assertIs(type(error), _tamzel.BackendError)
            return str(error)

    def test_pause_and_cancel_by_state(self):
        table = [
            # state, cancel, pause
            ("in_progress", None, None),
            ("paused", None, None),
            ("cancelled", None, "Cannot pause workflow in state: Cancelled"),
            ("completed", "Cannot cancel workflow in state: Completed", "Cannot pause workflow in state: Completed"),
            ("failed", "Cannot cancel workflow in state: Failed", "Cannot pause workflow in state: Failed"),
        ]
        for name, target in self.objects.items():
            for state, cancel, pause in table:
                with self.subTest(via=name, state=state):
                    instance = f"{name}-{state}"
                    self.make(state, instance)
                    self.assertEqual(self.outcome(lambda: target.cancel(instance, "why", "who")), cancel)
                    self.assertEqual(self.outcome(lambda: target.pause(instance, "why", "who")), pause)
            with self.subTest(via=name, state="no instance"):
                for call in (target.cancel, target.pause, target.unpause):
                    self.assertEqual(self.outcome(lambda: call("ghost")), "Snapshot not found: ghost")

    def test_unpause_by_state(self):
        for name, target in self.objects.items():
            for state, expected in [
                ("in_progress", NOT_PAUSED.format("InProgress")),
                ("completed", NOT_PAUSED.format("Completed")),
                ("failed", NOT_PAUSED.format("Failed")),
                ("cancelled", NOT_PAUSED.format("Cancelled")),
                ("paused", None),
            ]:
                with self.subTest(via=name, state=state):
                    instance = f"{name}-{state}"
                    self.make(state, instance)
                    self.assertEqual(self.outcome(lambda: target.unpause(instance)), expected)

    def test_an_unpaused_instance_stands_where_it_was_paused(self):
        self.make("paused", "i")
        self.objects["client"].unpause("i")
        status = self.objects["client"].status("i")
        self.assertEqual((status.status, status.delay_id), ("waiting", node_hex("d")))

    def test_a_cancel_of_a_paused_instance_is_stored_and_applied_after_unpausing(self):
        self.make("paused", "i")
        self.objects["client"].cancel("i", "stop", "ops")
        self.engine.unpause("i")
        status = self.engine.resume(WORKFLOW, "i", REGISTRY)
        self.assertEqual((status.status, status.reason, status.cancelled_by), ("cancelled", "stop", "ops"))


class Requests(DurableCase):
    def test_the_latest_request_of_a_kind_wins_and_absent_details_stay_absent(self):
        engine = PyDurableEngine(new_backend())
        for instance, calls, expected in [
            ("twice", [("first", "a"), ("second", "b")], ("second", "b")),
            ("bare", [(None, None)], (None, None)),
        ]:
            with self.subTest(instance):
                engine.run(WORKFLOW, instance, 1, REGISTRY)
                for reason, by in calls:
                    engine.pause(instance, reason, by)
                status = engine.resume(WORKFLOW, instance, REGISTRY)
                self.assertEqual((status.status, status.reason, status.paused_by), ("paused",) + expected)

    def test_a_pause_of_a_paused_instance(self):
        # Both stores accept it. The in-memory store keeps nothing for it;
        # PostgreSQL stores it like any other request, so it pauses the
        # instance again once an unpause lets the instance move.
        engine = PyDurableEngine(new_backend())
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        engine.run(workflow, "i", 1, REGISTRY)
        engine.pause("i", "first")
        self.assertTrue(engine.resume(workflow, "i", REGISTRY).is_paused())
        self.assertIsNone(engine.pause("i", "second"))
        engine.unpause("i")
        status = engine.resume(workflow, "i", REGISTRY)
        if ON_POSTGRES:
            self.assertEqual((status.status, status.reason), ("paused", "second"))
        else:
            self.assertEqual(status.output, 2)

    def test_a_pending_request_is_not_applied_by_storing_it(self):
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        engine.run(WORKFLOW, "i", 1, REGISTRY)
        client.pause("i")
        client.cancel("i")
        self.assertEqual(client.status("i").status, "waiting")


class Signals(DurableCase):
    def setUp(self):
        backend = new_backend()
        self.engine, self.client = PyDurableEngine(backend), PyWorkflowClient(backend)
        self.workflow = build("wf", "a", ("wait_for_signal", "s1", "go"), ("wait_for_signal", "s2", "go"), "b")
        self.seen = []
        self.registry = {"a": lambda v: v, "b": lambda v: self.seen.append(v) or v}

    def test_events_reach_the_waits_in_the_order_sent_through_either_class(self):
        self.engine.run(self.workflow, "i", 1, self.registry)
        self.engine.send_signal("i", "go", {"first": 1})
        self.client.send_signal("i", "go", None)
        self.engine.send_signal("i", "other", "ignored")
        status = self.engine.resume(self.workflow, "i", self.registry)
        self.assertEqual(status.output, None)
        self.assertEqual(self.client.get_task_result("i", "s1"), {"first": 1})
        self.assertEqual(self.client.get_task_result("i", "s2"), None)
        self.assertEqual(self.seen, [None])

    def test_an_event_for_an_instance_not_yet_there_is_kept_for_it(self):
        self.engine.send_signal("early", "go", "one")
        self.client.send_signal("early", "go", "two")
        self.assertEqual(self.engine.run(self.workflow, "early", 1, self.registry).output, "two")

    def test_a_payload_json_refuses_is_raised_and_nothing_is_buffered(self):
        self.engine.run(self.workflow, "i", 1, self.registry)
        for target in (self.engine, self.client):
            with self.subTest(type(target).__name__), self.assertRaisesRegex(TypeError, "not JSON serializable"):
                target.send_signal("i", "go", {1, 2})
        self.assertTrue(self.engine.resume(self.workflow, "i", self.registry).is_awaiting_signal())


if __name__ == "__main__":
    unittest.main()
