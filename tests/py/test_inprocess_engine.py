"""PyWorkflowEngine.run: whole workflows of Python bodies run on the calling
thread, the task context they see, and what a failed run raises."""
import asyncio
import hashlib
import json
import sys
import threading
import unittest

import _tamzel
from _tamzel import PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorkflowEngine, get_task_context
from durable_support import ItemsRefused


def build(name, *steps, metadata_json=None):
    """A workflow from (method name, *args) steps."""
    builder = PyFlowBuilder(name)
    if metadata_json is not None:
        builder.set_metadata_json(metadata_json)
    for method, *args in steps:
        getattr(builder, method)(*args)
    return builder.build()


def run(workflow, value, registry):
    return PyWorkflowEngine().run(workflow, value, registry)


def retrying(max_retries):
    return PyTaskMetadata(retries=PyRetryPolicy(max_retries=max_retries, initial_delay_secs=0.001,
                                                backoff_multiplier=2.0))


def failing(times, calls):
    """A body that raises on its first `times` calls, then doubles its input."""
    def body(value):
        calls.append(value)
        if len(calls) <= times:
            raise ConnectionError(f"attempt {len(calls)}")
        return value * 2
    return body


class Surface(unittest.TestCase):
    def test_engine_object(self):
        self.assertEqual(repr(PyWorkflowEngine()), "WorkflowEngine()")
        self.assertEqual(PyWorkflowEngine.run.__text_signature__, "($self, workflow, input, task_registry)")
        self.assertTrue(PyWorkflowEngine.run.__doc__.startswith("Run a workflow to completion."))
        with self.assertRaises(TypeError):
            PyWorkflowEngine(1)

    def test_arguments_are_checked_before_anything_runs(self):
        workflow = build("wf", ("then", "a"))
        calls = []
        registry = {"a": calls.append}
        for args, kwargs, named in [
            (("not a workflow", 1, registry), {}, "workflow"),
            ((workflow, 1, [registry]), {}, "task_registry"),
            ((), {"workflow": workflow, "input": 1}, "task_registry"),
        ]:
            with self.subTest(named=named), self.assertRaisesRegex(TypeError, named):
                PyWorkflowEngine().run(*args, **kwargs)
        self.assertEqual(calls, [])

    def test_an_input_json_cannot_hold_raises_jsons_own_error(self):
        workflow = build("wf", ("then", "a"))
        with self.assertRaisesRegex(TypeError, "Object of type set is not JSON serializable"):
            run(workflow, {1, 2}, {"a": lambda value: value})

    def test_a_dict_subclass_serves_as_registry(self):
        class Registry(dict):
            pass

        workflow = build("wf", ("then", "a"))
        self.assertEqual(PyWorkflowEngine().run(task_registry=Registry(a=lambda v: v + 1), input=1, workflow=workflow), 2)


class Shapes(unittest.TestCase):
    def test_sequence_passes_each_output_on(self):
        workflow = build("wf", ("then", "a"), ("then", "b"))
        self.assertEqual(run(workflow, 1, {"a": lambda v: v + 1, "b": lambda v: v * 2}), 4)

    def test_values_arrive_as_json_carries_them(self):
        workflow = build("wf", ("then", "a"))
        seen = []
        registry = {"a": lambda v: seen.append(v) or {"tuple": (1, 2), "text": "\u00e9"}}
        self.assertEqual(run(workflow, {"n": None, "f": 1.5}, registry), {"tuple": [1, 2], "text": "\u00e9"})
        self.assertEqual(seen, [{"n": None, "f": 1.5}])

    def test_fork_join_receives_each_branchs_last_output_by_branch_name(self):
        workflow = build("wf", ("add_fork", [[("a", None), ("a2", None)], [("b", None)]], "join"), ("then", "after"))
        registry = {
            "a": lambda v: v + 1,
            "a2": lambda v: [v, "a2"],
            "b": lambda v: {"b": v},
            "join": lambda results: results,
            "after": lambda results: sorted(results.items()),
        }
        self.assertEqual(run(workflow, 10, registry), [["a", [11, "a2"]], ["b", {"b": 10}]])

    def test_values_shaped_like_a_join_input_stay_plain_data(self):
        # A list of [name, bytes] pairs is only a join input where a join reads it.
        shaped = [["x", [49]], ["y", "2"]]
        workflow = build("wf", ("then", "a"), ("then", "b"))
        seen = []
        registry = {"a": lambda v: shaped, "b": lambda v: seen.append(v) or v}
        self.assertEqual(run(workflow, shaped, registry), shaped)
        self.assertEqual(seen, [shaped])

    def test_keyed_branch_hands_the_next_task_an_envelope(self):
        def workflow(default):
            builder = PyFlowBuilder("wf")
            branch_id = builder.add_branch([("gold", [("gold_path", None)]), ("silver", [("silver_path", None)])],
                                           default)
            builder.then("after")
            return branch_id, builder.build()

        registry = {
            "gold_path": lambda v: {"path": "gold", "tier": v["tier"]},
            "silver_path": lambda v: "silver",
            "fallback": lambda v: ["fallback", v["tier"]],
            "after": lambda envelope: envelope,
        }
        for tier, default, expected in [
            ("gold", None, {"branch": "gold", "result": {"path": "gold", "tier": "gold"}}),
            ("silver", [("fallback", None)], {"branch": "silver", "result": "silver"}),
            ("bronze", [("fallback", None)], {"branch": "bronze", "result": ["fallback", "bronze"]}),
        ]:
            with self.subTest(tier=tier):
                branch_id, built = workflow(default)
                keyed = dict(registry, **{f"{branch_id}::key_fn": lambda v: v["tier"]})
                self.assertEqual(run(built, {"tier": tier}, keyed), expected)

    def test_loop_runs_until_its_body_says_done(self):
        builder = PyFlowBuilder("wf")
        builder.add_loop("count", None, 10)
        workflow = builder.build()

        def count(value):
            if value["n"] < 3:
                return {"_loop": "again", "value": {"n": value["n"] + 1}}
            return {"_loop": "done", "value": f"stopped at {value['n']}"}

        self.assertEqual(run(workflow, {"n": 0}, {"count": count}), "stopped at 3")

    def test_loop_at_its_limit_follows_its_policy(self):
        loop_hex = hashlib.sha256(b"loop_0").hexdigest()
        for policy in ("exit_with_last", "fail"):
            with self.subTest(policy=policy):
                builder = PyFlowBuilder("wf")
                self.assertEqual(builder.add_loop("count", None, 3, policy), "loop_0")
                workflow = builder.build()
                calls = []

                def count(value):
                    calls.append(value)
                    return {"_loop": "again", "value": value + 1}

                if policy == "exit_with_last":
                    self.assertEqual(run(workflow, 0, {"count": count}), 3)
                else:
                    with self.assertRaises(_tamzel.TaskError) as caught:
                        run(workflow, 0, {"count": count})
                    self.assertEqual(str(caught.exception), f"Loop '{loop_hex}' exceeded max iterations (3)")
                self.assertEqual(calls, [0, 1, 2])

    def test_delay_is_slept_through_and_passes_the_value_on(self):
        workflow = build("wf", ("then", "a"), ("delay", "pause", 0.01), ("then", "b"))
        self.assertEqual(run(workflow, 1, {"a": lambda v: v + 1, "b": lambda v: [v]}), [2])

    def test_child_workflow_runs_inline(self):
        child = PyFlowBuilder("child")
        child.then("c1")
        child.then("c2")
        workflow = build("wf", ("then", "a"), ("add_child_workflow", "sub", child), ("then", "b"))
        registry = {"a": lambda v: v + ["a"], "c1": lambda v: v + ["c1"], "c2": lambda v: v + ["c2"],
                    "b": lambda v: v + ["b"]}
        self.assertEqual(run(workflow, [], registry), ["a", "c1", "c2", "b"])


class Retries(unittest.TestCase):
    def test_a_task_is_retried_by_its_policy(self):
        # (retries allowed, failures before success, calls made, succeeds)
        for retries, failures, calls_made, succeeds in [(2, 2, 3, True), (2, 3, 3, False), (0, 1, 1, False)]:
            with self.subTest(retries=retries, failures=failures):
                workflow = build("wf", ("then", "flaky", retrying(retries)))
                calls = []
                registry = {"flaky": failing(failures, calls)}
                if succeeds:
                    self.assertEqual(run(workflow, 21, registry), 42)
                else:
                    with self.assertRaisesRegex(_tamzel.TaskError, f"^ConnectionError: attempt {calls_made}\n\n"):
                        run(workflow, 21, registry)
                self.assertEqual(calls, [21] * calls_made)


class Stop(BaseException):
    """Neither an Exception nor a Python built-in."""


class StoppingExceptions(unittest.TestCase):
    def test_an_exception_that_is_not_an_exception_stops_the_run_as_itself(self):
        # Neither retried nor turned into a TaskError: the user wants out.
        # Coroutine bodies are driven to their end here too.
        async def stop_async(value):
            raise Stop("from a coroutine")

        for raised, body in [(KeyboardInterrupt(), None), (SystemExit(3), None), (Stop("mine"), None),
                             (Stop("from a coroutine"), stop_async)]:
            with self.subTest(raised=raised):
                workflow = build("wf", ("then", "a", retrying(3)), ("then", "b"))
                calls = []

                def a(value, raised=raised):
                    calls.append(value)
                    raise raised

                with self.assertRaises(type(raised)) as caught:
                    run(workflow, 1, {"a": body or a, "b": lambda v: calls.append("b")})
                self.assertEqual(str(caught.exception), str(raised))
                self.assertEqual(calls, [] if body else [1])


async def async_double(value):
    await asyncio.sleep(0)
    context = get_task_context()
    return {"value": value * 2, "task_id": None if context is None else context.task_id}


async def async_raises(value):
    await asyncio.sleep(0)
    raise ValueError("async boom")


class Coroutines(unittest.TestCase):
    def setUp(self):
        self.workflow = build("wf", ("then", "a"))

    def test_without_a_running_loop_the_body_runs_here(self):
        self.assertEqual(run(self.workflow, 4, {"a": async_double}), {"value": 8, "task_id": "a"})

    def test_with_a_running_loop_the_body_runs_on_a_thread_of_its_own(self):
        main = sys.modules["__main__"]
        main._run_coro_in_thread = "the user's own"

        async def caller():
            return run(self.workflow, 4, {"a": async_double})

        # The body's thread sees no task context: it is not the task's thread.
        self.assertEqual(asyncio.run(caller()), {"value": 8, "task_id": None})
        self.assertTrue(callable(main._run_coro_in_thread))

    def test_a_coroutines_exception_is_the_tasks_failure(self):
        async def caller():
            return run(self.workflow, 4, {"a": async_raises})

        for how, call in [("here", lambda: run(self.workflow, 4, {"a": async_raises})),
                          ("own thread", lambda: asyncio.run(caller()))]:
            with self.subTest(how=how), self.assertRaisesRegex(_tamzel.TaskError, "^ValueError: async boom\n\n"):
                call()


class Context(unittest.TestCase):
    def test_a_body_sees_its_own_task(self):
        metadata = PyTaskMetadata(timeout_secs=2.5, retries=PyRetryPolicy(max_retries=1, backoff_multiplier=1.1),
                                  version="v2", priority=1)
        builder = PyFlowBuilder("orders")
        builder.set_metadata_json('{"team": "ops", "tier": [1, 2]}')
        builder.then("a", metadata)
        branch_id = builder.add_branch([("k", [("b", None)])])
        workflow = builder.build()
        seen = {}

        def record(name):
            def body(value):
                seen[name] = get_task_context()
                return value
            return body

        def key(value):
            seen["key"] = get_task_context()
            return "k"

        run(workflow, None, {"a": record("a"), f"{branch_id}::key_fn": key, "b": record("b")})
        a = seen["a"]
        self.assertEqual((a.workflow_id, a.instance_id, a.task_id), ("orders", "orders", "a"))
        self.assertEqual(repr(a), "TaskExecutionContext(workflow_id='orders', instance_id='orders', task_id='a')")
        self.assertEqual(a.workflow_metadata, {"team": "ops", "tier": [1, 2]})
        self.assertEqual((a.metadata.timeout_secs, a.metadata.version, a.metadata.priority, a.metadata.tags),
                         (2.5, "v2", 1, []))
        self.assertEqual(a.metadata.retries.backoff_multiplier, 1.100000023841858)
        self.assertEqual(seen["key"].task_id, f"{branch_id}::key_fn")
        self.assertEqual((seen["b"].task_id, seen["b"].metadata.version), ("b", None))
        self.assertIsNone(get_task_context())

    def test_the_context_is_put_back_after_each_call_whatever_the_outcome(self):
        inner = build("inner", ("then", "x"))
        outer = build("outer", ("then", "a"))
        seen = []

        def a(value):
            with self.assertRaises(_tamzel.TaskError):
                run(inner, 1, {"x": lambda v: 1 / 0})
            seen.append(get_task_context().workflow_id)
            run(inner, 1, {"x": lambda v: seen.append(get_task_context().workflow_id)})
            seen.append(get_task_context().workflow_id)
            return value

        run(outer, 1, {"a": a})
        self.assertEqual(seen, ["outer", "inner", "outer"])
        with self.assertRaises(_tamzel.TaskError):
            run(outer, 1, {"a": lambda v: 1 / 0})
        self.assertIsNone(get_task_context())

    def test_runs_on_several_threads_share_the_engine_and_the_workflow(self):
        engine = PyWorkflowEngine()
        workflow = build("wf", ("then", "a"))
        both_inside = threading.Barrier(2, timeout=30)
        results = {}

        def body(value):
            both_inside.wait()  # waits detached, so the other run can reach its body
            return [value, get_task_context().task_id]

        def runner(value):
            results[value] = engine.run(workflow, value, {"a": body})

        threads = [threading.Thread(target=runner, args=(n,)) for n in (1, 2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {1: [1, "a"], 2: [2, "a"]})


class Failures(unittest.TestCase):
    def assert_task_error(self, workflow, registry, message, value=1):
        with self.assertRaises(_tamzel.TaskError) as caught:
            run(workflow, value, registry)
        self.assertEqual(caught.exception.args, (message,))

    def test_a_raising_body_gives_its_type_text_and_traceback(self):
        def boom_body(value):
            raise ValueError("boom")

        with self.assertRaises(_tamzel.TaskError) as caught:
            run(build("wf", ("then", "a")), 1, {"a": boom_body})
        head, _, traceback = str(caught.exception).partition("\n\n")
        self.assertEqual(head, "ValueError: boom")
        self.assertTrue(traceback.startswith("Traceback (most recent call last):\n"), traceback)
        self.assertIn(", in boom_body\n", traceback)
        self.assertIsInstance(caught.exception, _tamzel.WorkflowError)

    def test_an_output_json_refuses_is_the_tasks_failure(self):
        # json's own refusal, and the value's own code raising as json reads
        # it, which it does every time.
        for output, message in [({1, 2}, "TypeError: Object of type set is not JSON serializable"),
                                (ItemsRefused(a=1), "ValueError: no items today")]:
            with self.subTest(message), self.assertRaises(_tamzel.TaskError) as caught:
                run(build("wf", ("then", "a")), 1, {"a": lambda v, output=output: output})
            self.assertEqual(str(caught.exception).partition("\n\n")[0], message)

    def test_workflow_level_failures_carry_their_exact_texts(self):
        no_default = PyFlowBuilder("wf")
        branch_id = no_default.add_branch([("gold", [("g", None)])])
        cases = [
            ("missing registry entry", build("wf", ("then", "a")), {}, "KeyError: \"Task 'a' not found\""),
            ("signal wait", build("wf", ("then", "a"), ("wait_for_signal", "approval", "approve")),
             {"a": lambda v: v}, "Cannot resume workflow: AwaitSignal 'approval' not supported in sync executor"),
            ("branch key without chain", no_default.build(), {f"{branch_id}::key_fn": lambda v: "tin"},
             f"Branch node '{branch_id}': no branch matches key 'tin'"),
        ]
        for what, workflow, registry, message in cases:
            with self.subTest(what):
                self.assert_task_error(workflow, registry, message)

    def test_undecodable_engine_values_are_deserialization_errors(self):
        builder = PyFlowBuilder("wf")
        branch_id = builder.add_branch([("gold", [("g", None)])])
        branch_hex = hashlib.sha256(branch_id.encode()).hexdigest()
        with self.assertRaises(_tamzel.DeserializationError) as caught:
            run(builder.build(), 1, {f"{branch_id}::key_fn": lambda v: 5})
        self.assertTrue(
            str(caught.exception).startswith(
                f"Failed to decode input for task '{branch_hex}' (expected String (branch key)): "),
            str(caught.exception))


if __name__ == "__main__":
    unittest.main()
