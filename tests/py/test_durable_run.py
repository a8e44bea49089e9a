"""PyDurableEngine.run: instances run on the calling thread with their state
saved after every step, the instance-id and conflict-policy admission, what
a failing workflow reports, and the task context its bodies see."""
import threading
import time
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorkflowClient, PyWorkflowEngine, get_task_context
from durable_support import (DurableCase, ItemsRefused, build, engine_and_client, new_backend, node_hex, only_on,
                             quick_retries, recording)
from pg_support import cluster_url

UNENCODABLE = {1, 2}


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Surface(DurableCase):
    def test_method_signatures_and_docs(self):
        for name, signature, doc in [
            ("run", "($self, workflow, instance_id, input, task_registry)",
             "Run a workflow to completion with checkpointing."),
            ("resume", "($self, workflow, instance_id, task_registry)", "Resume a workflow from a saved checkpoint."),
        ]:
            with self.subTest(name):
                method = getattr(PyDurableEngine, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_arguments_are_checked_in_order_before_anything_is_stored(self):
        engine, client = engine_and_client()
        workflow = build("wf", "a")
        registry = {"a": lambda v: v}
        for args, kwargs, named in [
            (("not a workflow", "i", 1, registry), {}, "workflow"),
            ((workflow, 7, 1, registry), {}, "instance_id"),
            ((workflow, "i", 1, [registry]), {}, "task_registry"),
            ((), {"workflow": workflow, "instance_id": "i", "input": 1}, "task_registry"),
        ]:
            with self.subTest(named=named), self.assertRaisesRegex(TypeError, named):
                engine.run(*args, **kwargs)
        with self.assertRaisesRegex(_tamzel.BackendError, "Snapshot not found: i"):
            client.status("i")

    def test_keywords_and_a_dict_subclass_registry(self):
        class Registry(dict):
            pass

        engine, _ = engine_and_client()
        status = engine.run(task_registry=Registry(a=lambda v: v + 1), input=1, instance_id="i",
                            workflow=build("wf", "a"))
        self.assertEqual(status.output, 2)


class Completion(DurableCase):
    def test_sequence_completes_and_every_step_is_stored(self):
        engine, client = engine_and_client()
        calls = []
        registry = {"a": recording(calls, "a", lambda v: v + 1), "b": recording(calls, "b", lambda v: {"x": v})}
        status = engine.run(build("wf", "a", "b"), "inst", 1, registry)
        self.assertEqual((status.status, status.output), ("completed", {"x": 2}))
        self.assertEqual(calls, [("a", 1), ("b", 2)])
        self.assertEqual(client.status("inst").output, {"x": 2})
        self.assertEqual(client.get_task_result("inst", "a"), 2)

    def test_fork_join_and_loop_run_durably(self):
        engine, _ = engine_and_client()
        builder = _tamzel.PyFlowBuilder("wf")
        builder.add_fork([[("a", None)], [("b", None)]], "join")
        builder.add_loop("count", None, 10)
        registry = {
            "a": lambda v: v + 1,
            "b": lambda v: v * 10,
            "join": lambda results: results["a"] + results["b"],
            "count": lambda v: {"_loop": "again", "value": v + 1} if v < 25 else {"_loop": "done", "value": v},
        }
        self.assertEqual(engine.run(builder.build(), "i", 2, registry).output, 25)

    def test_a_failing_body_fails_the_run_without_raising(self):
        engine, client = engine_and_client()

        def boom(value):
            raise ValueError("boom")

        def unprintable(value):
            raise Unprintable()

        for registry, error in [
            ({"a": boom}, "ValueError: boom"),
            ({}, "KeyError: \"Task 'a' not found\""),
            ({"a": unprintable}, "Unprintable: <exception str() failed>"),
        ]:
            with self.subTest(error=error):
                instance = f"i-{error[:5]}"
                status = engine.run(build("wf", "a"), instance, 1, registry)
                self.assertEqual((status.status, status.error, status.output), ("failed", error, None))
                self.assertEqual(client.status(instance).error, error)

    def test_an_input_json_refuses_raises_and_stores_nothing(self):
        engine, client = engine_and_client()
        with self.assertRaisesRegex(TypeError, "Object of type set is not JSON serializable"):
            engine.run(build("wf", "a"), "i", UNENCODABLE, {"a": lambda v: v})
        with self.assertRaises(_tamzel.BackendError):
            client.status("i")

    def test_an_output_json_refuses_fails_the_task(self):
        # Each of json's verdicts on a value: its TypeError, its ValueError
        # and its RecursionError, raised by json's own code, and the value's
        # own code raising as json reads it, which it does every time. That
        # includes a call on the engine that runs the body, refused as it
        # would wait for itself, also when json is asked about the value
        # once more on a thread other than the one running the body.
        engine, _ = engine_and_client()

        class CallsItsEngine(dict):
            def items(self):
                engine.resume(build("wf", "a"), "another", {})

        circular = []
        circular.append(circular)
        deep = []
        for _ in range(100_000):
            deep = [deep]
        for name, output, error in [
            ("no JSON form", UNENCODABLE, "TypeError: Object of type set is not JSON serializable"),
            ("a key of no JSON form", {(1, 2): 3}, "TypeError: keys must be str, int, float, bool or None"),
            ("circular", circular, "ValueError: Circular reference detected"),
            ("too long a number", 10 ** 5000, "ValueError: Exceeds the limit"),
            ("too deep", deep, "RecursionError: maximum recursion depth exceeded"),
            ("its own code raises", ItemsRefused(a=1), "ValueError: no items today"),
            ("its own code calls the engine", CallsItsEngine(a=1),
             "RuntimeError: resume cannot be called from inside a task body that this same object runs"),
        ]:
            with self.subTest(name):
                status = engine.run(build("wf", "a"), f"i-{name}", 1, {"a": lambda v, output=output: output})
                self.assertEqual(status.status, "failed")
                self.assertIn(error, status.error)


# A fast body answers at once; the time it has is far beyond any stall of
# a busy machine between the start of its deadline and its answer.
TIMEOUT = 1.0
# A sleep never ends early: a slow body is late however idle the machine.
OUTLASTS_TIMEOUT = 1.2


def _timed(max_retries):
    """Task settings with TIMEOUT and, unless None, `max_retries` retries
    almost at once."""
    policy = None
    if max_retries is not None:
        policy = _tamzel.PyRetryPolicy(max_retries=max_retries, initial_delay_secs=0.001, backoff_multiplier=1.0)
    return _tamzel.PyTaskMetadata(timeout_secs=TIMEOUT, retries=policy)


def _with_task_at(place, metadata):
    """A workflow whose task "t", with `metadata`, stands at `place`."""
    builder = _tamzel.PyFlowBuilder("wf")
    if place == "main chain":
        builder.then("t", metadata)
    elif place == "fork branch":
        builder.add_fork([[("t", metadata)]], "join")
    elif place == "keyed branch chain":
        builder.add_branch([("k", [("t", metadata)])], None)
    elif place == "loop body":
        builder.add_loop("t", metadata, 1)
    elif place == "child workflow":
        child = _tamzel.PyFlowBuilder("child")
        child.then("t", metadata)
        builder.add_child_workflow("kid", child)
    return builder.build()


class Deadlines(DurableCase):
    def test_a_body_outlasting_its_timeout_times_out_wherever_the_task_stands(self):
        # A body runs on the calling thread and is never cut short: its
        # deadline is looked at once it returns, and a late result is a
        # timeout, retried under the task's policy like any failure.
        engine, client = engine_and_client()
        timed_out = f"Task '{node_hex('t')}' timed out after 1s"

        def slow(value):
            time.sleep(OUTLASTS_TIMEOUT)
            return {"_loop": "done", "value": "slow"}

        def fast(value):
            return {"_loop": "done", "value": "fast"}

        for place in ["main chain", "fork branch", "keyed branch chain", "loop body", "child workflow"]:
            for case, max_retries, bodies, status, error in [
                ("fast", None, [fast], "completed", None),
                ("slow, no retries", None, [slow], "failed", timed_out),
                ("slow, then fast on its retry", 1, [slow, fast], "completed", None),
            ]:
                with self.subTest(place=place, case=case):
                    calls = []

                    def body(value):
                        calls.append(value)
                        return bodies[len(calls) - 1](value)

                    registry = {"t": body, "join": lambda results: results, "branch_0::key_fn": lambda v: "k"}
                    instance = f"{place}, {case}"
                    ran = engine.run(_with_task_at(place, _timed(max_retries)), instance, 1, registry)
                    self.assertEqual((ran.status, ran.error), (status, error))
                    self.assertEqual(len(calls), len(bodies))
                    self.assertEqual(client.status(instance).error, error)


class Stop(BaseException):
    """Neither an Exception nor a Python built-in."""


class StoppingExceptions(DurableCase):
    def test_an_exception_that_is_not_an_exception_stops_the_run_and_records_nothing(self):
        # Raised as itself, neither retried nor recorded as the task's
        # failure: the instance stays as saved before the body and resumes
        # from there.
        engine, client = engine_and_client()
        workflow = build("wf", "a", ("then", "b", quick_retries(3)), "c")
        for n, raised in enumerate([KeyboardInterrupt(), SystemExit(3), Stop("mine")]):
            with self.subTest(raised=raised):
                instance = f"i{n}"
                calls = []

                def b(value, raised=raised):
                    calls.append(value)
                    raise raised

                with self.assertRaises(type(raised)) as caught:
                    engine.run(workflow, instance, 1, {"a": lambda v: v + 1, "b": b, "c": lambda v: v})
                self.assertEqual(str(caught.exception), str(raised))
                self.assertEqual(calls, [2])
                self.assertEqual(client.status(instance).status, "in_progress")
                self.assertEqual((client.get_task_result(instance, "a"), client.get_task_result(instance, "b")),
                                 (2, None))
                resumed = engine.resume(workflow, instance, {"b": lambda v: v * 10, "c": lambda v: v + 1})
                self.assertEqual((resumed.status, resumed.output), ("completed", 21))


class InstanceIds(DurableCase):
    def test_length_is_counted_in_utf8_bytes_and_checked_before_the_input(self):
        engine, _ = engine_and_client()
        workflow = build("wf", "a")
        self.assertTrue(engine.run(workflow, "x" * 256, 1, {"a": lambda v: v}).is_completed())
        for instance_id, message in [
            ("", "instance_id must not be empty"),
            ("x" * 257, "instance_id length 257 exceeds maximum 256 bytes"),
            ("\u00e9" * 200, "instance_id length 400 exceeds maximum 256 bytes"),
        ]:
            with self.subTest(length=len(instance_id)), self.assertRaises(_tamzel.WorkflowError) as caught:
                engine.run(workflow, instance_id, UNENCODABLE, {"a": lambda v: v})
            self.assertIs(type(caught.exception), _tamzel.WorkflowError)
            self.assertEqual(caught.exception.args, (message,))


class ConflictPolicies(DurableCase):
    def setUp(self):
        self.backend = new_backend()
        self.first = build("wf", "a")
        self.other = build("other", "b")
        self.calls = []
        self.registry = {"a": recording(self.calls, "a", lambda v: v + 1),
                         "b": recording(self.calls, "b", lambda v: v * 100)}
        PyDurableEngine(self.backend).run(self.first, "inst", 1, self.registry)
        self.calls.clear()

    def run_again(self, policy, workflow, value=5):
        return PyDurableEngine(self.backend, policy).run(workflow, "inst", value, self.registry)

    def test_fail_refuses_an_existing_instance(self):
        for policy in (None, "fail"):
            with self.subTest(policy=policy), self.assertRaises(_tamzel.InstanceAlreadyExistsError) as caught:
                self.run_again(policy, self.first)
            self.assertEqual(caught.exception.args, ("Workflow instance already exists: inst",))
        self.assertEqual(self.calls, [])

    def test_another_definition_is_a_mismatch_unless_terminating(self):
        expected = (f"Workflow definition mismatch: expected hash '{self.other.definition_hash}', "
                    f"found '{self.first.definition_hash}'")
        for policy in ("fail", "use_existing", "useExisting"):
            with self.subTest(policy=policy), self.assertRaises(_tamzel.WorkflowError) as caught:
                self.run_again(policy, self.other)
            self.assertIs(type(caught.exception), _tamzel.WorkflowError)
            self.assertEqual(str(caught.exception), expected)
        self.assertEqual(self.calls, [])

    def test_use_existing_returns_the_stored_instance_without_encoding_the_input(self):
        for policy in ("use_existing", "useExisting"):
            with self.subTest(policy=policy):
                status = self.run_again(policy, self.first, UNENCODABLE)
                self.assertEqual((status.status, status.output), ("completed", 2))
        self.assertEqual(self.calls, [])

    def test_use_existing_does_not_advance_a_parked_instance(self):
        engine = PyDurableEngine(self.backend, "use_existing")
        parked = build("parked", "a", ("delay", "d", 0.0), "b")
        self.assertTrue(engine.run(parked, "parked", 1, self.registry).is_waiting())
        self.calls.clear()
        status = engine.run(parked, "parked", 1, self.registry)
        self.assertEqual((status.status, status.delay_id), ("waiting", node_hex("d")))
        self.assertEqual(self.calls, [])

    def test_terminate_existing_replaces_the_instance_whatever_its_definition(self):
        for policy in ("terminate_existing", "terminateExisting"):
            with self.subTest(policy=policy):
                self.calls.clear()
                status = self.run_again(policy, self.other, 3)
                self.assertEqual(status.output, 300)
                self.assertEqual(self.calls, [("b", 3)])


class Parking(DurableCase):
    def test_a_delay_parks_the_run_and_resume_continues_it_once_due(self):
        engine, client = engine_and_client()
        calls = []
        registry = {"a": recording(calls, "a", lambda v: v + 1), "b": recording(calls, "b", lambda v: v * 2)}
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        status = engine.run(workflow, "i", 1, registry)
        self.assertEqual((status.status, status.delay_id, status.output), ("waiting", node_hex("d"), None))
        self.assertRegex(status.wake_at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
        self.assertEqual(client.status("i").wake_at, status.wake_at)
        self.assertEqual(engine.resume(workflow, "i", registry).output, 4)
        self.assertEqual(calls, [("a", 1), ("b", 2)])

    def test_a_delay_not_yet_due_keeps_waiting(self):
        engine, _ = engine_and_client()
        workflow = build("wf", "a", ("delay", "d", 3600.0), "b")
        calls = []
        registry = {"a": lambda v: v, "b": recording(calls, "b")}
        first = engine.run(workflow, "i", 1, registry)
        again = engine.resume(workflow, "i", registry)
        self.assertEqual((again.status, again.wake_at, again.delay_id), ("waiting", first.wake_at, first.delay_id))
        self.assertEqual(calls, [])

    def test_signals_are_consumed_oldest_first(self):
        engine, _ = engine_and_client()
        workflow = build("wf", "a", ("wait_for_signal", "s1", "go"), "b", ("wait_for_signal", "s2", "go"), "c")
        calls = []
        registry = {name: recording(calls, name) for name in "abc"}
        status = engine.run(workflow, "i", 0, registry)
        self.assertEqual((status.status, status.signal_id, status.signal_name, status.wake_at),
                         ("awaiting_signal", node_hex("s1"), "go", None))
        engine.send_signal("i", "go", {"n": 1})
        engine.send_signal("i", "go", None)
        self.assertEqual(engine.resume(workflow, "i", registry).output, None)
        self.assertEqual(calls, [("a", 0), ("b", {"n": 1}), ("c", None)])

    def test_a_signal_wait_with_a_time_limit_shows_when_it_ends(self):
        engine, _ = engine_and_client()
        status = engine.run(build("wf", "a", ("wait_for_signal", "s", "go", 60.0), "b"), "i", 0, {"a": lambda v: v})
        self.assertTrue(status.is_awaiting_signal())
        self.assertIsNotNone(status.wake_at)


class TaskContext(DurableCase):
    def test_a_body_sees_its_task_instance_and_workflow(self):
        engine, _ = engine_and_client()
        seen = []

        def body(value):
            ctx = get_task_context()
            seen.append((ctx.workflow_id, ctx.instance_id, ctx.task_id, ctx.workflow_metadata,
                         ctx.metadata.display_name, ctx.metadata.timeout_secs))
            return value

        builder = _tamzel.PyFlowBuilder("wf")
        builder.set_metadata_json('{"team": "x"}')
        builder.then("a", _tamzel.PyTaskMetadata(display_name="Shown", timeout_secs=30.0))
        engine.run(builder.build(), "inst", 1, {"a": body})
        self.assertEqual(seen, [("wf", "inst", "a", {"team": "x"}, None, 30.0)])
        self.assertIsNone(get_task_context())

    def test_entries_added_to_the_registry_during_the_run_are_found(self):
        engine, _ = engine_and_client()
        registry = {}
        registry["a"] = lambda v: registry.setdefault("b", lambda w: w * 3) and v + 1
        self.assertEqual(engine.run(build("wf", "a", "b"), "i", 1, registry).output, 6)

    def test_an_in_process_run_inside_a_durable_body_keeps_the_outer_context(self):
        engine, _ = engine_and_client()
        inner = build("inner", "x")

        def outer(value):
            result = PyWorkflowEngine().run(inner, value, {"x": lambda v: [v, get_task_context().task_id]})
            return result + [get_task_context().task_id]

        self.assertEqual(engine.run(build("wf", "a"), "i", 1, {"a": outer}).output, [1, "x", "a"])


class SharedBackends(DurableCase):
    def test_engines_on_one_backend_share_instances_and_other_backends_do_not(self):
        backend = new_backend()
        first, second = PyDurableEngine(backend), PyDurableEngine(backend)
        stranger = PyDurableEngine(new_backend())
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        registry = {"a": lambda v: v + 1, "b": lambda v: v * 2}
        first.run(workflow, "i", 1, registry)
        with self.assertRaises(_tamzel.InstanceAlreadyExistsError):
            second.run(workflow, "i", 1, registry)
        self.assertEqual(second.resume(workflow, "i", registry).output, 4)
        with self.assertRaisesRegex(_tamzel.BackendError, "^Snapshot not found: i$"):
            stranger.resume(workflow, "i", registry)

    def test_an_instance_stays_after_the_backend_object_is_released(self):
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        del backend
        client.submit(build("wf", "a"), "i", 5)
        self.assertEqual(engine.resume(build("wf", "a"), "i", {"a": lambda v: v + 1}).output, 6)


class Threads(DurableCase):
    def test_a_pause_stored_while_a_body_runs_stops_the_run_after_that_step(self):
        # The client has a runtime of its own, so its request is stored while
        # the body still runs, before the step's save: the step's guard stops
        # the run there, also after the last step.
        engine, client = engine_and_client()
        for steps in (("a", "b"), ("a",)):
            with self.subTest(steps=steps):
                instance = "-".join(steps)
                inside, paused = threading.Event(), threading.Event()
                calls = []

                def slow(value):
                    inside.set()
                    self.assertTrue(paused.wait(10))
                    return value + 1

                def pauser():
                    inside.wait(10)
                    client.pause(instance, "maintenance", "ops")
                    paused.set()

                thread = threading.Thread(target=pauser)
                thread.start()
                registry = {"a": slow, "b": recording(calls, "b")}
                workflow = build("wf", *steps)
                status = engine.run(workflow, instance, 1, registry)
                thread.join()
                self.assertEqual((status.status, status.reason, status.paused_by), ("paused", "maintenance", "ops"))
                self.assertEqual(calls, [])
                self.assertEqual(client.get_task_result(instance, "a"), 2)
                engine.unpause(instance)
                self.assertEqual(engine.resume(workflow, instance, registry).output, 2)

    def test_a_pause_from_another_thread_lands_at_a_step_boundary(self):
        # The request is sent while a body runs and applied at the guard
        # after the step during which it was stored, long before the
        # remaining steps are done.
        engine, _ = engine_and_client()
        later = [f"t{i}" for i in range(30)]
        workflow = build("wf", "a", *later)
        calls = []
        inside, requested, stored = threading.Event(), threading.Event(), threading.Event()

        def first(value):
            inside.set()
            self.assertTrue(requested.wait(60))
            return value

        def second(value):
            # Held until the request is stored, however late a busy machine
            # runs the pauser: a call from another thread goes through while
            # a body runs. The bound only keeps a pause that waits for this
            # body from hanging the test.
            calls.append(("t0", value))
            self.assertTrue(stored.wait(60))
            return value

        def pauser():
            inside.wait(60)
            requested.set()
            engine.pause("i", "from a thread")
            stored.set()

        registry = dict({name: recording(calls, name) for name in later}, a=first, t0=second)
        thread = threading.Thread(target=pauser)
        thread.start()
        status = engine.run(workflow, "i", 1, registry)
        thread.join()
        self.assertEqual((status.status, status.reason), ("paused", "from a thread"))
        # Stored while "a" was still running, or while "t0" waited for it.
        self.assertIn(calls, ([], [("t0", 1)]))

    def test_runs_from_several_threads_on_one_engine(self):
        # Each run's bodies run on the thread that called run, whichever
        # thread drove the engine's runtime when the run got to them.
        engine, client = engine_and_client()
        workflow = build("wf", "a", "b")
        ran_on = {}

        def on_thread(step):
            def body(value):
                ran_on.setdefault(value["n"], set()).add(threading.get_ident())
                return dict(value, v=step(value["v"]))
            return body

        registry = {"a": on_thread(lambda v: v + 1), "b": on_thread(lambda v: v * 2)}
        results, callers = {}, {}

        def run(n):
            callers[n] = threading.get_ident()
            results[n] = engine.run(workflow, f"i{n}", {"n": n, "v": n}, registry).output["v"]

        threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {n: (n + 1) * 2 for n in range(8)})
        self.assertEqual(ran_on, {n: {callers[n]} for n in range(8)})

    def test_calls_through_the_same_objects_answer_while_a_body_is_held(self):
        # Another thread pauses the running instance, reads statuses, sends
        # signals and runs another instance through the very engine that runs
        # the held body, and through a client over the same store. Each call
        # answers while the body is held (it is let go only once all have
        # returned), and the pause takes effect at the next step.
        engine, client = engine_and_client()
        workflow = build("wf", "a", "b")
        waits = build("waits", ("wait_for_signal", "w", "go"), "after")
        client.submit(waits, "s", 0)
        held, let_go = threading.Event(), threading.Event()
        answers, calls, released = {}, [], []

        def a(value):
            held.set()
            # Bounded only so that a call that waits for this body fails the
            # test instead of hanging it.
            released.append(let_go.wait(60))
            return value + 1

        def operator():
            held.wait(60)
            try:
                answers["engine.pause"] = engine.pause("i", "maintenance", "ops")
                answers["client.status"] = client.status("i").status
                answers["engine.send_signal"] = engine.send_signal("s", "go", 1)
                answers["client.send_signal"] = client.send_signal("s", "go", 2)
                answers["engine.run"] = engine.run(build("other", "x"), "o", 5, {"x": lambda v: v * 2}).output
                answers["client.pause"] = client.pause("s", "later")
                answers["client.submit"] = client.submit(workflow, "later", 1).status
                answers["client.get_task_result"] = client.get_task_result("o", "x")
            finally:
                let_go.set()

        thread = threading.Thread(target=operator)
        thread.start()
        status = engine.run(workflow, "i", 1, {"a": a, "b": recording(calls, "b")})
        thread.join()
        self.assertEqual(released, [True])
        self.assertEqual(answers, {"engine.pause": None, "client.status": "in_progress",
                                   "engine.send_signal": None, "client.send_signal": None, "engine.run": 10,
                                   "client.pause": None, "client.submit": "in_progress",
                                   "client.get_task_result": 10})
        self.assertEqual((status.status, status.reason, status.paused_by), ("paused", "maintenance", "ops"))
        self.assertEqual(calls, [])
        self.assertEqual(client.get_task_result("i", "a"), 2)

    def test_two_runs_on_one_engine_take_turns_between_their_bodies(self):
        # Each run's first body waits until the other run has reached its
        # own: neither run waits for the other's body to end, and each body
        # runs on its caller's thread.
        engine, _ = engine_and_client()
        workflow = build("wf", "a", "b")
        reached = {"one": threading.Event(), "two": threading.Event()}
        other = {"one": "two", "two": "one"}
        met, ran_on, callers, results = {}, {}, {}, {}

        def body(step):
            def call(value):
                ran_on.setdefault(value["run"], set()).add(threading.get_ident())
                if step == "a":
                    reached[value["run"]].set()
                    met[value["run"]] = reached[other[value["run"]]].wait(60)
                return value
            return call

        registry = {"a": body("a"), "b": body("b")}

        def run(name):
            callers[name] = threading.get_ident()
            results[name] = engine.run(workflow, name, {"run": name}, registry).status

        first = threading.Thread(target=run, args=("one",))
        first.start()
        reached["one"].wait(60)
        second = threading.Thread(target=run, args=("two",))
        second.start()
        first.join()
        second.join()
        self.assertEqual(met, {"one": True, "two": True})
        self.assertEqual(results, {"one": "completed", "two": "completed"})
        self.assertEqual(ran_on, {name: {callers[name]} for name in ("one", "two")})

    def test_a_body_uses_objects_of_its_own_but_not_the_engine_that_runs_it(self):
        # Objects a body makes (on PostgreSQL each connects from inside the
        # body) have runtimes of their own and work as from any thread;
        # the engine running the body would wait for itself and refuses.
        backend = new_backend()
        engine = PyDurableEngine(backend)
        workflow = build("wf", "a", "b")
        waits = build("waits", ("wait_for_signal", "w", "go"), "after")
        refused, answers = [], {}

        def body(value):
            for name, call in [
                ("run", lambda: engine.run(workflow, "nested", 1, {"a": lambda v: v})),
                ("resume", lambda: engine.resume(workflow, "i", {})),
                ("pause", lambda: engine.pause("i")),
                ("send_signal", lambda: engine.send_signal("i", "go", 1)),
            ]:
                with self.assertRaisesRegex(RuntimeError, "inside a task body that this same object runs") as caught:
                    call()
                self.assertNotIsInstance(caught.exception, _tamzel.WorkflowError)
                refused.append(name)
            client, own_engine = PyWorkflowClient(backend), PyDurableEngine(backend)
            answers["submit"] = client.submit(waits, "s", 1).status
            answers["status"] = client.status("i").status
            answers["own run"] = own_engine.run(build("own", "x"), "own", 3, {"x": lambda v: v * 2}).output
            answers["requests"] = [client.send_signal("s", "go", 2), own_engine.pause("s", "ops"),
                                   client.cancel("s", "done with it")]
            return value

        status = engine.run(workflow, "i", 1, {"a": body, "b": lambda v: v + 1})
        self.assertEqual((status.status, status.output), ("completed", 2))
        self.assertEqual(refused, ["run", "resume", "pause", "send_signal"])
        self.assertEqual(answers, {"submit": "in_progress", "status": "in_progress", "own run": 6,
                                   "requests": [None, None, None]})
        with self.assertRaises(_tamzel.BackendError):
            PyWorkflowClient(backend).status("nested")


if __name__ == "__main__":
    unittest.main()
