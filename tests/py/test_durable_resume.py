"""PyDurableEngine.resume: what each stored state answers, pending requests
applied on the way, parks resolved when due, and the refusals."""
import unittest

import _tamzel
from durable_support import DurableCase, build, engine_and_client, node_hex, recording


class Fixture(DurableCase):
    def setUp(self):
        self.engine, self.client = engine_and_client()
        self.calls = []
        self.registry = {name: recording(self.calls, name, lambda v, n=name: [n, v]) for name in ("a", "b", "c")}

    def resume(self, workflow, instance="i"):
        self.calls.clear()
        return self.engine.resume(workflow, instance, self.registry)


class FinishedInstances(Fixture):
    def test_a_completed_instance_answers_its_output_and_runs_nothing(self):
        workflow = build("wf", "a")
        self.engine.run(workflow, "i", 1, self.registry)
        status = self.resume(workflow)
        self.assertEqual((status.status, status.output), ("completed", ["a", 1]))
        self.assertEqual(self.calls, [])

    def test_failed_and_cancelled_instances_answer_their_details(self):
        workflow = build("wf", "a", "b")
        self.engine.run(workflow, "failed", 1, {"a": lambda v: 1 / 0})
        self.client.submit(workflow, "cancelled", 1)
        self.client.cancel("cancelled", "obsolete", "alice")
        self.assertEqual(self.resume(workflow, "cancelled").status, "cancelled")
        for instance, expected in [
            ("failed", ("failed", "ZeroDivisionError: division by zero", None, None)),
            ("cancelled", ("cancelled", None, "obsolete", "alice")),
        ]:
            with self.subTest(instance):
                status = self.resume(workflow, instance)
                self.assertEqual((status.status, status.error, status.reason, status.cancelled_by), expected)
                self.assertIsNone(status.output)
        self.assertEqual(self.calls, [])

    def test_a_changed_definition_is_refused_even_for_a_finished_instance(self):
        self.engine.run(build("wf", "a"), "i", 1, self.registry)
        changed = build("wf", "a", "b")
        with self.assertRaises(_tamzel.WorkflowError) as caught:
            self.resume(changed)
        self.assertEqual(str(caught.exception),
                         f"Workflow definition mismatch: expected hash '{changed.definition_hash}', "
                         f"found '{build('wf', 'a').definition_hash}'")


class Requests(Fixture):
    def test_a_paused_instance_stays_paused_until_unpaused(self):
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        self.engine.run(workflow, "i", 1, self.registry)
        self.engine.pause("i", "maintenance", "ops")
        # The due delay does not let it go on: the pending pause is applied first.
        first = self.resume(workflow)
        self.assertEqual((first.status, first.reason, first.paused_by), ("paused", "maintenance", "ops"))
        again = self.resume(workflow)
        self.assertEqual((again.status, again.reason, again.paused_by), ("paused", "maintenance", "ops"))
        self.assertEqual(self.calls, [])
        self.engine.unpause("i")
        self.assertEqual(self.resume(workflow).output, ["b", ["a", 1]])

    def test_an_instance_at_a_task_meets_its_requests_in_the_walk(self):
        workflow = build("wf", "a", "b")
        for kind, request, expected in [
            ("cancel", lambda i: self.client.cancel(i, "r", "x"), ("cancelled", "r", "x", None)),
            ("pause", lambda i: self.client.pause(i, "r", "x"), ("paused", "r", None, "x")),
        ]:
            with self.subTest(kind):
                self.client.submit(workflow, kind, 1)
                request(kind)
                status = self.resume(workflow, kind)
                self.assertEqual((status.status, status.reason, status.cancelled_by, status.paused_by), expected)
                self.assertEqual(self.calls, [])


class Parks(Fixture):
    def test_a_submitted_instance_runs_from_its_first_task_with_the_stored_input(self):
        workflow = build("wf", "a", "b")
        self.client.submit(workflow, "i", {"start": True})
        status = self.resume(workflow)
        self.assertEqual(status.output, ["b", ["a", {"start": True}]])
        self.assertEqual(self.calls, [("a", {"start": True}), ("b", ["a", {"start": True}])])

    def test_a_resume_may_park_again_and_be_resumed_again(self):
        workflow = build("wf", "a", ("delay", "d1", 0.0), "b", ("wait_for_signal", "s", "go"), "c")
        self.engine.run(workflow, "i", 1, self.registry)
        second = self.resume(workflow)
        self.assertEqual((second.status, second.signal_id), ("awaiting_signal", node_hex("s")))
        self.assertEqual(self.calls, [("b", ["a", 1])])
        self.assertTrue(self.resume(workflow).is_awaiting_signal())
        self.engine.send_signal("i", "go", "payload")
        self.assertEqual(self.resume(workflow).output, ["c", "payload"])

    def test_a_due_park_that_ends_the_workflow_completes_it(self):
        # The resume that completes the instance reports its final output,
        # the same one every later resume and status query reports; a wait
        # that timed out hands on no payload, which reads as no output.
        for last, output in [(("delay", "d", 0.0), ["a", 1]), (("wait_for_signal", "s", "go"), "sent"),
                             (("wait_for_signal", "t", "never", 0.0), None)]:
            with self.subTest(last[1]):
                workflow = build("wf", "a", last)
                instance = last[1]
                self.engine.run(workflow, instance, 1, self.registry)
                self.engine.send_signal(instance, "go", "sent")
                completing = self.resume(workflow, instance)
                self.assertEqual((completing.status, completing.output), ("completed", output))
                later = self.resume(workflow, instance)
                self.assertEqual((later.status, later.output), ("completed", output))
                self.assertEqual(self.client.status(instance).output, output)
                self.assertEqual(self.calls, [])


class Refusals(Fixture):
    def test_unknown_and_invalid_instance_ids(self):
        workflow = build("wf", "a")
        for instance, kind, message in [
            ("nobody", _tamzel.BackendError, "Snapshot not found: nobody"),
            ("", _tamzel.WorkflowError, "instance_id must not be empty"),
            ("x" * 257, _tamzel.WorkflowError, "instance_id length 257 exceeds maximum 256 bytes"),
        ]:
            with self.subTest(message), self.assertRaises(kind) as caught:
                self.resume(workflow, instance)
            self.assertIs(type(caught.exception), kind)
            self.assertEqual(caught.exception.args, (message,))

    def test_arguments(self):
        workflow = build("wf", "a")
        for args, named in [(("wf", "i", {}), "workflow"), ((workflow, 1, {}), "instance_id"),
                            ((workflow, "i", []), "task_registry")]:
            with self.subTest(named), self.assertRaisesRegex(TypeError, named):
                self.engine.resume(*args)
        self.engine.run(workflow, "i", 1, self.registry)
        self.assertTrue(self.engine.resume(task_registry={}, instance_id="i", workflow=workflow).is_completed())


if __name__ == "__main__":
    unittest.main()
