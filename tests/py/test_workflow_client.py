"""Constructing the durable engine and the client, PyWorkflowClient.submit,
status and get_task_result, and the status objects they hand back."""
import json
import unittest

import _tamzel
import pq
from _tamzel import PyDurableEngine, PyInMemoryBackend, PyWorkflowClient, PyWorkflowStatus
from durable_support import (DurableCase, build, engine_and_client, new_backend, node_hex, only_on, quick_retries,
                             recording, sql)

BAD_POLICY = 'invalid conflict_policy: {} (expected "fail", "use_existing", or "terminate_existing")'


class Construction(DurableCase):
    def test_reprs_and_backend_object(self):
        self.assertEqual(repr(PyInMemoryBackend()), "InMemoryBackend()")
        backend = new_backend()
        for cls, text in [(PyDurableEngine, "DurableEngine(...)"), (PyWorkflowClient, "WorkflowClient(...)")]:
            for policy in (None, "fail", "use_existing", "useExisting", "terminate_existing", "terminateExisting"):
                with self.subTest(cls=cls.__name__, policy=policy):
                    self.assertEqual(repr(cls(backend, policy)), text)
                    self.assertEqual(repr(cls(backend=backend, conflict_policy=policy)), text)
        with self.assertRaises(TypeError):
            PyInMemoryBackend(1)

    def test_refusals(self):
        memory = new_backend()
        for cls in (PyDurableEngine, PyWorkflowClient):
            for args, kwargs, kind, message in [
                ((42,), {}, TypeError, "backend must be InMemoryBackend or PostgresBackend"),
                ((memory, "Fail"), {}, ValueError, BAD_POLICY.format('"Fail"')),
                ((memory, " fail"), {}, ValueError, BAD_POLICY.format('" fail"')),
                ((memory, 'a"b\n'), {}, ValueError, BAD_POLICY.format('"a\\"b\\n"')),
                # The policy is read before the backend is looked at.
                ((42, "nope"), {}, ValueError, BAD_POLICY.format('"nope"')),
            ]:
                with self.subTest(cls=cls.__name__, args=args), self.assertRaises(kind) as caught:
                    cls(*args, **kwargs)
                self.assertEqual(str(caught.exception), message)
            for args, kwargs, named in [((memory, 1), {}, "conflict_policy"),
                                        ((), {"conflict_policy": "fail"}, "backend")]:
                with self.subTest(cls=cls.__name__, named=named), self.assertRaisesRegex(TypeError, named):
                    cls(*args, **kwargs)


class Surface(DurableCase):
    def test_method_signatures_and_docs(self):
        for name, signature, doc in [
            ("submit", "($self, workflow, instance_id, input)",
             "Submit a workflow for execution (does not run tasks).\n\n"
             "Creates an initial snapshot so a Worker can pick it up.\n\n"
             "Returns a `WorkflowStatus` indicating the outcome."),
            ("status", "($self, instance_id)", "Get the current status of a workflow instance."),
            ("get_task_result", "($self, instance_id, task_id)",
             "Get a single task result from a workflow instance.\n\n"
             "Returns the deserialized task output, or `None` if the task was never\n"
             "executed. For completed/failed workflows, the result is recovered from\n"
             "the backend's history or cache."),
        ]:
            with self.subTest(name):
                method = getattr(PyWorkflowClient, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)


class Submit(DurableCase):
    def setUp(self):
        self.backend = new_backend()
        self.engine, self.client = PyDurableEngine(self.backend), PyWorkflowClient(self.backend)
        self.workflow = build("wf", "a", "b")
        self.registry = {"a": lambda v: [v], "b": lambda v: {"out": v}}

    def test_a_new_instance_is_in_progress_at_its_first_task(self):
        status = self.client.submit(self.workflow, "i", None)
        self.assertEqual((status.status, status.output, status.wake_at, status.delay_id),
                         ("in_progress", None, None, None))
        self.assertTrue(status.is_in_progress())
        self.assertEqual(self.client.status("i").status, "in_progress")
        self.assertIsNone(self.client.get_task_result("i", "a"))
        # None was stored as the JSON text null.
        self.assertEqual(self.engine.resume(self.workflow, "i", self.registry).output, {"out": [None]})

    def test_an_existing_instance_under_each_policy(self):
        backend = new_backend()
        PyWorkflowClient(backend).submit(self.workflow, "i", 1)
        other = build("other", "x")
        mismatch = (f"Workflow definition mismatch: expected hash '{other.definition_hash}', "
                    f"found '{self.workflow.definition_hash}'")
        for policy, workflow, value, expected in [
            ("fail", self.workflow, 1, (_tamzel.InstanceAlreadyExistsError, "Workflow instance already exists: i")),
            ("fail", other, 1, (_tamzel.WorkflowError, mismatch)),
            ("use_existing", other, 1, (_tamzel.WorkflowError, mismatch)),
            ("use_existing", self.workflow, {1}, "in_progress"),
            ("terminate_existing", other, 7, "in_progress"),
        ]:
            with self.subTest(policy=policy, workflow=workflow.workflow_id):
                client = PyWorkflowClient(backend, policy)
                if isinstance(expected, str):
                    self.assertEqual(client.submit(workflow, "i", value).status, expected)
                    continue
                with self.assertRaises(expected[0]) as caught:
                    client.submit(workflow, "i", value)
                self.assertIs(type(caught.exception), expected[0])
                self.assertEqual(caught.exception.args, (expected[1],))
        # terminate_existing left the other workflow's instance, with its input.
        self.assertEqual(PyDurableEngine(backend).resume(other, "i", {"x": lambda v: v * 2}).output, 14)

    def test_use_existing_reports_a_completed_instance_with_its_output(self):
        self.client.submit(self.workflow, "i", 1)
        self.engine.resume(self.workflow, "i", self.registry)
        status = PyWorkflowClient(self.backend, "use_existing").submit(self.workflow, "i", {1})
        self.assertEqual((status.status, status.output), ("completed", {"out": [1]}))

    def test_instance_ids_and_inputs_are_checked_before_anything_is_stored(self):
        for instance, value, kind, message in [
            ("", 1, _tamzel.WorkflowError, "instance_id must not be empty"),
            ("\u00e9" * 200, 1, _tamzel.WorkflowError, "instance_id length 400 exceeds maximum 256 bytes"),
            ("x" * 257, {1}, _tamzel.WorkflowError, "instance_id length 257 exceeds maximum 256 bytes"),
            ("fine", {1}, TypeError, "Object of type set is not JSON serializable"),
        ]:
            with self.subTest(message), self.assertRaises(kind) as caught:
                self.client.submit(self.workflow, instance, value)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(_tamzel.BackendError):
            self.client.status("fine")
        self.assertTrue(self.client.submit(self.workflow, "x" * 256, 1).is_in_progress())

    def test_arguments(self):
        for args, named in [(("wf", "i", 1), "workflow"), ((self.workflow, 1, 1), "instance_id"),
                            ((self.workflow, "i"), "input")]:
            with self.subTest(named), self.assertRaisesRegex(TypeError, named):
                self.client.submit(*args)


class Status(DurableCase):
    def setUp(self):
        self.engine, self.client = engine_and_client()

    def run_to_park(self, instance, *parks):
        workflow = build("wf", "a", *parks, "b")
        self.engine.run(workflow, instance, 1, {"a": lambda v: v + 1, "b": lambda v: v})
        return workflow

    def test_stored_states_read_as_stored(self):
        self.run_to_park("delay", ("delay", "d", 0.0))
        self.run_to_park("signal", ("wait_for_signal", "s", "go"))
        self.run_to_park("timed", ("wait_for_signal", "s", "go", 0.0))
        self.run_to_park("paused", ("delay", "d", 0.0))
        self.engine.pause("paused", "maintenance")
        self.engine.resume(build("wf", "a", ("delay", "d", 0.0), "b"), "paused", {})
        self.engine.run(build("wf", "a"), "failed", 1, {})
        for instance, expected in [
            # A passed wake time still reads waiting: nothing here moves an instance.
            ("delay", dict(status="waiting", delay_id=node_hex("d"))),
            ("signal", dict(status="awaiting_signal", signal_id=node_hex("s"), signal_name="go", wake_at=None)),
            ("timed", dict(status="awaiting_signal", signal_id=node_hex("s"), signal_name="go")),
            ("paused", dict(status="paused", reason="maintenance", paused_by=None, wake_at=None, delay_id=None)),
            ("failed", dict(status="failed", error="KeyError: \"Task 'a' not found\"")),
        ]:
            with self.subTest(instance):
                status = self.client.status(instance)
                for name, value in expected.items():
                    self.assertEqual(getattr(status, name), value, name)
                self.assertIsNone(status.output)
        self.assertIsNotNone(self.client.status("delay").wake_at)
        self.assertIsNotNone(self.client.status("timed").wake_at)

    def test_pending_requests_do_not_change_what_status_reads(self):
        self.run_to_park("i", ("delay", "d", 3600.0))
        self.client.pause("i")
        self.client.cancel("i")
        self.assertEqual(self.client.status("i").status, "waiting")

    def test_unknown_instance(self):
        for call in (lambda: self.client.status("ghost"), lambda: self.client.get_task_result("ghost", "a")):
            with self.assertRaises(_tamzel.BackendError) as caught:
                call()
            self.assertEqual(caught.exception.args, ("Snapshot not found: ghost",))
        with self.assertRaisesRegex(_tamzel.BackendError, "^Snapshot not found: $"):
            self.client.status("")


class TaskResults(DurableCase):
    def setUp(self):
        self.engine, self.client = engine_and_client()
        self.registry = {"a": lambda v: {"a": v}, "b": lambda v: [v], "c": lambda v: 1 / 0}

    def test_results_by_the_node_id_text_in_every_state(self):
        parked = build("wf", "a", ("delay", "d", 3600.0), "b")
        self.engine.run(parked, "waiting", 1, self.registry)
        for instance, kind in [("paused", self.engine.pause), ("cancelled", self.engine.cancel)]:
            self.engine.run(parked, instance, 1, self.registry)
            kind(instance)
            self.engine.resume(parked, instance, self.registry)
        self.engine.run(build("wf", "a", "b"), "completed", 1, self.registry)
        self.engine.run(build("wf", "a", "c"), "failed", 1, self.registry)
        for instance in ("waiting", "paused", "cancelled", "completed", "failed"):
            with self.subTest(instance):
                self.assertEqual(self.client.get_task_result(instance, "a"), {"a": 1})
                # The hexadecimal form a status shows is hashed again and names nothing.
                self.assertIsNone(self.client.get_task_result(instance, node_hex("a")))
                self.assertIsNone(self.client.get_task_result(instance, "no such node"))
        self.assertIsNone(self.client.get_task_result("waiting", "b"))
        self.assertEqual(self.client.get_task_result("completed", "b"), [{"a": 1}])

    def test_arguments(self):
        for args, named in [((1, "a"), "instance_id"), (("i", None), "task_id"), (("i",), "task_id")]:
            with self.subTest(named), self.assertRaisesRegex(TypeError, named):
                self.client.get_task_result(*args)


def decoder_error(data):
    """What the value codec says of bytes that are not JSON text in UTF-8."""
    try:
        json.loads(data.decode())
    except UnicodeDecodeError:
        return "ValueError: invalid utf-8 sequence of 1 bytes from index 0"
    except ValueError as error:
        return f"{type(error).__name__}: {error}"
    raise AssertionError(f"{data!r} decodes")


@only_on("postgres", "stored bytes are changed behind the store's back with SQL")
class UndecodableStoredValues(DurableCase):
    """Outputs this module stored as JSON that no longer decode are stored
    data gone bad: reading them raises BackendError naming the instance and
    the value, and a run stops there without failing the instance."""

    DAMAGED = [b"\xff\xfe", b"{nope"]

    def setUp(self):
        self.backend = new_backend()
        self.engine, self.client = PyDurableEngine(self.backend), PyWorkflowClient(self.backend)
        self.calls = []
        self.registry = {"a": lambda v: {"a": v}, "b": recording(self.calls, "b", lambda v: [v])}

    def damage_output(self, instance, task, data):
        sql("UPDATE tamzel_workflow_tasks SET output = $1 WHERE instance_id = $2 AND task_id = $3",
            data, instance, bytes.fromhex(node_hex(task)))

    def stored_status(self, instance):
        return sql("SELECT status FROM tamzel_workflow_snapshots WHERE instance_id = $1", instance)[0][0]

    def assert_refused(self, call, what, data):
        with self.assertRaises(_tamzel.BackendError) as caught:
            call()
        self.assertEqual(str(caught.exception),
                         f"Serialization error: {what} cannot be decoded: {decoder_error(data)}")

    def test_a_task_output_read_back_or_handed_on(self):
        workflow = build("wf", ("then", "a"), ("delay", "d", 0.0), ("then", "b", quick_retries(3)))
        for data in self.DAMAGED:
            with self.subTest(data=data):
                instance = f"i{data[0]}"
                self.engine.run(workflow, instance, 1, self.registry)
                self.damage_output(instance, "a", data)
                self.assert_refused(lambda: self.client.get_task_result(instance, "a"),
                                    f"output of task 'a' of instance '{instance}'", data)
                # The resume moves past the due delay, then cannot hand b its
                # input: b never runs, spends no retry, and the instance
                # stays in progress at b, ready to go on once repaired.
                for _ in range(2):
                    self.assert_refused(lambda: self.engine.resume(workflow, instance, self.registry),
                                        f"input of task 'b' of instance '{instance}'", data)
                    self.assertEqual(self.stored_status(instance), "InProgress")
                    self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_tasks WHERE instance_id = $1 "
                                         "AND task_id = $2 AND status = 'completed'", instance,
                                         bytes.fromhex(node_hex("b"))), [("0",)])
                    self.assertEqual(self.calls, [])
                    self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 "
                                         "AND convert_from(substring(data from 7), 'UTF8') LIKE '%task_retries%'",
                                         instance), [("0",)])
                self.damage_output(instance, "a", b'{"a": 1}')
                self.assertEqual(self.engine.resume(workflow, instance, self.registry).output, [{"a": 1}])
                self.assertEqual(self.calls, [("b", {"a": 1})])
                self.calls.clear()

    def test_a_final_output(self):
        workflow = build("wf", "a")
        for data in self.DAMAGED:
            with self.subTest(data=data):
                instance = f"i{data[0]}"
                self.engine.run(workflow, instance, 1, self.registry)
                stored = sql("SELECT version, data FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 "
                             "ORDER BY version DESC LIMIT 1", instance)[0]
                blob = pq.bytea(stored[1])
                snapshot = json.loads(blob[6:])
                snapshot["state"]["Completed"]["final_output"] = list(data)
                sql("UPDATE tamzel_workflow_snapshot_history SET data = $1 WHERE instance_id = $2 AND version = $3",
                    blob[:6] + json.dumps(snapshot, separators=(",", ":")).encode(), instance, stored[0])
                for name, call in [
                    ("status", lambda: self.client.status(instance)),
                    ("resume", lambda: self.engine.resume(workflow, instance, self.registry)),
                    ("run", lambda: PyDurableEngine(self.backend, "use_existing").run(workflow, instance, 1, {})),
                    ("submit", lambda: PyWorkflowClient(self.backend, "use_existing").submit(workflow, instance, 1)),
                ]:
                    with self.subTest(name):
                        self.assert_refused(call, f"final output of instance '{instance}'", data)


@only_on("postgres", "rows are changed behind the store's back with SQL")
class TamperedRows(DurableCase):
    """A row changed by hand is reported for what it is, and an instance that
    can no longer be read can still be replaced."""

    def test_an_instance_that_cannot_be_read_is_reported_as_such_and_can_be_replaced(self):
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        workflow = build("wf", "a", ("delay", "d", 3600.0), "b")
        registry = {"a": lambda v: v + 1, "b": lambda v: v}
        engine.run(workflow, "fresh", 5, registry)
        versions = "SELECT array_agg(version ORDER BY version)::text FROM tamzel_workflow_snapshot_history " \
                   "WHERE instance_id = $1"
        for instance, tamper, error in [
            ("v", "UPDATE tamzel_workflow_snapshots SET history_version = 99 WHERE instance_id = $1",
             "Serialization error: history version 99 of instance v is missing"),
            # Nothing in these bytes says they came from another release.
            ("b", "UPDATE tamzel_workflow_snapshot_history SET data = '\\x7b7d' WHERE instance_id = $1",
             "Serialization error: not a Tamzel 1.0+ snapshot (missing magic header)"),
        ]:
            engine.run(workflow, instance, 1, registry)
            sql(tamper, instance)
            for what, call in [
                ("status", lambda: client.status(instance)),
                ("task result", lambda: client.get_task_result(instance, "a")),
                ("resume", lambda: engine.resume(workflow, instance, registry)),
                ("unpause", lambda: engine.unpause(instance)),
                ("run", lambda: engine.run(workflow, instance, 1, registry)),
                ("use existing", lambda: PyWorkflowClient(backend, "use_existing").submit(workflow, instance, 1)),
            ]:
                with self.subTest(what, instance=instance):
                    with self.assertRaises(_tamzel.BackendError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), error)
            with self.subTest("replaced", instance=instance):
                replaced = PyDurableEngine(backend, "terminate_existing").run(workflow, instance, 5, registry)
                self.assertTrue(replaced.is_waiting())
                self.assertEqual(client.get_task_result(instance, "a"), 6)
                # Started over: its versions are those of a new instance.
                self.assertEqual(sql(versions, instance), sql(versions, "fresh"))


class StatusObjects(DurableCase):
    def test_properties_predicates_and_repr_by_status(self):
        engine, client = engine_and_client()
        completed = engine.run(build("wf", "a"), "c", 1, {"a": lambda v: {"x": 1}})
        failed = engine.run(build("wf", "a"), "f", 1, {"a": _raise(ValueError("boom"))})
        waiting = engine.run(build("wf", "a", ("delay", "d", 3600.0), "b"), "w", 1, {"a": lambda v: v})
        awaiting = engine.run(build("wf", "a", ("wait_for_signal", "s", "go"), "b"), "s", 1, {"a": lambda v: v})
        engine.pause("w", 'say "hi"\t\u00e9\u0301')
        paused = engine.resume(build("wf", "a", ("delay", "d", 3600.0), "b"), "w", {})
        client.submit(build("wf", "a", "b"), "x", 1)
        client.cancel("x", None, "ops")
        cancelled = engine.resume(build("wf", "a", "b"), "x", {})
        in_progress = client.submit(build("wf", "a", "b"), "p", 1)
        for status, word, text in [
            (completed, "completed", "WorkflowStatus::Completed"),
            (failed, "failed", "WorkflowStatus::Failed(ValueError: boom)"),
            (in_progress, "in_progress", "WorkflowStatus::in_progress"),
            (paused, "paused", 'WorkflowStatus::Paused(reason=Some("say \\"hi\\"\\t\u00e9\\u{301}"), by=None)'),
            (cancelled, "cancelled", 'WorkflowStatus::Cancelled(reason=None, by=Some("ops"))'),
            (waiting, "waiting", f'WorkflowStatus::Waiting(delay_id=Some("{node_hex("d")}"), '
                                 f'wake_at=Some("{waiting.wake_at}"))'),
            (awaiting, "awaiting_signal", f'WorkflowStatus::AwaitingSignal(signal_name=Some("go"), '
                                          f'signal_id=Some("{node_hex("s")}"), wake_at=None)'),
        ]:
            with self.subTest(word):
                self.assertEqual(status.status, word)
                self.assertEqual(repr(status), text)
                for predicate in ("completed", "failed", "cancelled", "in_progress", "paused", "waiting",
                                  "awaiting_signal"):
                    self.assertIs(getattr(status, "is_" + predicate)(), predicate == word, predicate)
        self.assertEqual(paused.reason, 'say "hi"\t\u00e9\u0301')
        self.assertIs(completed.output, completed.output)
        self.assertEqual(completed.output, {"x": 1})
        for name in ("error", "reason", "cancelled_by", "paused_by", "wake_at", "delay_id", "signal_id",
                     "signal_name"):
            self.assertIsNone(getattr(completed, name), name)

    def test_class_surface(self):
        self.assertEqual(PyWorkflowStatus.is_completed.__text_signature__, "($self)")
        self.assertEqual(PyWorkflowStatus.wake_at.__doc__,
                         "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses.")
        self.assertEqual(PyWorkflowStatus.delay_id.__doc__, "Delay step identifier (present when status is `waiting`).")
        self.assertEqual(PyWorkflowStatus.signal_id.__doc__,
                         "Signal step identifier (present when status is `awaiting_signal`).")
        self.assertEqual(PyWorkflowStatus.signal_name.__doc__,
                         "Signal name (present when status is `awaiting_signal`).")
        _, client = engine_and_client()
        status = client.submit(build("wf", "a"), "i", 1)
        for name in ("status", "output", "error"):
            with self.subTest(name), self.assertRaises(AttributeError):
                setattr(status, name, "x")


def _raise(error):
    def body(value):
        raise error
    return body


if __name__ == "__main__":
    unittest.main()
