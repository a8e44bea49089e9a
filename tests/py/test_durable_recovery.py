"""What a durable run leaves behind, on both backends alike: every node's own
result, the value a timed-out signal wait hands on, one run per instance id
however many callers race to start it, nothing of an instance that
"terminate_existing" replaced, and a child workflow's generated ids apart
from its parent's. The PostgreSQL cases need the throwaway cluster and are
skipped without it."""
import threading
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyPostgresBackend, PyWorkflowClient
from durable_support import build, database_url, recording
from pg_support import unique


def in_memory():
    return PyInMemoryBackend()


def postgres():
    return PyPostgresBackend(database_url(), max_connections=4)


BACKENDS = (("in-memory", in_memory), ("postgres", postgres))


class BothBackends(unittest.TestCase):
    """Each test runs on every backend at hand, as a subtest."""

    def backends(self):
        found = []
        for name, make in BACKENDS:
            try:
                found.append((name, make()))
            except unittest.SkipTest:
                pass
        return found


class Results(BothBackends):
    def test_every_task_of_branches_and_chosen_chains_keeps_its_own_result(self):
        builder = PyFlowBuilder("results")
        builder.add_fork([[("a", None), ("b", None), ("c", None)], [("d", None), ("e", None)]], "join")
        branch_id = builder.add_branch([("k", [("x", None), ("y", None)])], None)
        builder.then("end")
        workflow = builder.build()
        append = lambda name: (lambda value: value + [name])  # noqa: E731
        registry = {name: append(name) for name in ("a", "b", "c", "d", "e", "x", "y")}
        registry["end"] = lambda envelope: envelope["result"] + ["end"]
        registry["join"] = lambda branches: [branches["a"][-1], branches["d"][-1]]
        registry[branch_id + "::key_fn"] = lambda value: "k"
        for name, backend in self.backends():
            with self.subTest(backend=name):
                instance = unique("results")
                status = PyDurableEngine(backend).run(workflow, instance, [], registry)
                self.assertEqual(status.status, "completed")
                client = PyWorkflowClient(backend)
                expected = {"a": ["a"], "b": ["a", "b"], "c": ["a", "b", "c"], "d": ["d"], "e": ["d", "e"],
                            "join": ["c", "e"], "x": ["c", "e", "x"], "y": ["c", "e", "x", "y"]}
                for task, output in expected.items():
                    self.assertEqual(client.get_task_result(instance, task), output, task)

    def test_a_timed_out_signal_wait_hands_the_next_task_none(self):
        workflow = build("timeout", "a", ("wait_for_signal", "wait", "approved", 0.0), "b")
        for name, backend in self.backends():
            with self.subTest(backend=name):
                instance = unique("timeout")
                calls = []
                registry = {"a": recording(calls, "a"), "b": recording(calls, "b", lambda v: "b saw " + repr(v))}
                engine = PyDurableEngine(backend)
                engine.run(workflow, instance, 1, registry)
                status = engine.resume(workflow, instance, registry)
                self.assertEqual((status.status, status.output), ("completed", "b saw None"))
                self.assertEqual(calls, [("a", 1), ("b", None)])
                self.assertIsNone(PyWorkflowClient(backend).get_task_result(instance, "wait"))

    def test_a_received_signal_is_the_waits_result_not_a_task_named_like_the_signal(self):
        # The signal is named like a task that ran before the wait.
        workflow = build("named", "approved", ("wait_for_signal", "wait", "approved", None), "b")
        registry = {"approved": lambda v: "task output", "b": lambda v: v}
        for name, backend in self.backends():
            with self.subTest(backend=name):
                instance = unique("named")
                engine = PyDurableEngine(backend)
                self.assertEqual(engine.run(workflow, instance, 1, registry).status, "awaiting_signal")
                engine.send_signal(instance, "approved", {"ok": True})
                status = engine.resume(workflow, instance, registry)
                self.assertEqual((status.status, status.output), ("completed", {"ok": True}))
                client = PyWorkflowClient(backend)
                self.assertEqual(client.get_task_result(instance, "wait"), {"ok": True})
                self.assertEqual(client.get_task_result(instance, "approved"), "task output")


class Admission(BothBackends):
    def test_callers_racing_to_start_one_id_give_one_run(self):
        workflow = build("race", "a")
        for name, backend in self.backends():
            with self.subTest(backend=name):
                for policy in ("fail", "use_existing"):
                    instance = unique("race-" + policy)
                    calls = []
                    lock = threading.Lock()

                    def body(value):
                        with lock:
                            calls.append(value)
                        return value

                    outcomes = []
                    start = threading.Barrier(8)

                    def start_run(n):
                        engine = PyDurableEngine(backend, policy)
                        start.wait()
                        try:
                            outcomes.append(engine.run(workflow, instance, n, {"a": body}).status)
                        except _tamzel.InstanceAlreadyExistsError as e:
                            outcomes.append(str(e))

                    threads = [threading.Thread(target=start_run, args=(n,)) for n in range(8)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    self.assertEqual(len(calls), 1, policy)
                    if policy == "fail":
                        self.assertEqual(sorted(outcomes),
                                         sorted(["completed"] + [f"Workflow instance already exists: {instance}"] * 7))
                    else:
                        # The losers see the winner's instance as it stands.
                        self.assertEqual(len(outcomes), 8)
                        self.assertLessEqual(set(outcomes), {"completed", "in_progress"})

    def test_terminate_existing_leaves_nothing_of_the_old_instance(self):
        workflow = build("replace", ("wait_for_signal", "wait", "go", None))
        for name, backend in self.backends():
            with self.subTest(backend=name):
                instance = unique("replace")
                engine = PyDurableEngine(backend)
                PyWorkflowClient(backend).send_signal(instance, "go", "for the old instance")
                self.assertEqual(engine.run(build("old", "a"), instance, 1, {"a": lambda v: v}).status, "completed")
                PyWorkflowClient(backend).send_signal(instance, "go", "old again")
                status = PyDurableEngine(backend, "terminate_existing").run(workflow, instance, 1, {})
                self.assertEqual(status.status, "awaiting_signal")


class ChildWorkflows(BothBackends):
    def test_a_child_made_by_its_own_builder_runs_alike_on_every_engine(self):
        # Both builders hand out loop_0; neither loop may pass for the other.
        parent = PyFlowBuilder("parent")
        parent.add_loop("outer")
        child = PyFlowBuilder("child")
        child.add_loop("inner")
        parent.add_child_workflow("child", child)
        workflow = parent.build()
        step = lambda name: (lambda v: {"_loop": "done", "value": v + [name]})  # noqa: E731
        registry = {"outer": step("outer"), "inner": step("inner")}
        self.assertEqual(_tamzel.PyWorkflowEngine().run(workflow, [], registry), ["outer", "inner"])
        for name, backend in self.backends():
            with self.subTest(backend=name):
                status = PyDurableEngine(backend).run(workflow, unique("child"), [], registry)
                self.assertEqual((status.status, status.output), ("completed", ["outer", "inner"]))


if __name__ == "__main__":
    unittest.main()
