"""PyWorker and PyWorkerHandle on the in-memory backend: the settings and
their refusals, workers running submitted instances on threads of their own,
the registries they find bodies in, deadlines, and stopping and joining."""
import itertools
import os
import threading
import time
import unittest
import warnings

import _tamzel
from _tamzel import PyInMemoryBackend, PyTaskMetadata, PyWorker, PyWorkflowClient, get_task_context
from durable_support import build, node_hex, thread_names, wait_for

QUICK = 0.002


def current_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Settings(unittest.TestCase):
    def setUp(self):
        self.backend = PyInMemoryBackend()

    def test_accepted_settings(self):
        for args, kwargs in [
            (("w1", self.backend), {}),
            (("w1", self.backend, 5, 10), {}),
            (("w1",), dict(backend=self.backend, poll_interval_secs=0.5, claim_ttl_secs=60.0, tags=None)),
            (("w1", self.backend), dict(tags=[])),
            (("w1", self.backend), dict(tags=("gpu", "eu"))),
            # The smallest periods the poll timer and the heartbeat can tick with.
            (("w1", self.backend, 1e-9, 2e-9), {}),
        ]:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(repr(PyWorker(*args, **kwargs)), "Worker(id='w1')")
        self.assertEqual(repr(PyWorker("it's", self.backend)), "Worker(id='it's')")
        # The longest id, which every index of the schema holds.
        self.assertEqual(repr(PyWorker("w" * 256, self.backend)), f"Worker(id='{'w' * 256}')")

    def test_refusals(self):
        backend = self.backend
        for args, kwargs, kind, pattern in [
            ((1, backend), {}, TypeError, "worker_id"),
            (("w", backend, "1"), {}, TypeError, "poll_interval_secs"),
            (("w", backend, 1.0, "1"), {}, TypeError, "claim_ttl_secs"),
            (("w", backend), dict(tags="gpu"), TypeError, "tags"),
            (("w", backend), dict(tags=[1]), TypeError, "tags"),
            (("w",), {}, TypeError, "backend"),
            (("w", None), {}, TypeError, "^backend must be InMemoryBackend or PostgresBackend$"),
            (("w", PyInMemoryBackend), {}, TypeError, "^backend must be InMemoryBackend or PostgresBackend$"),
            # The numbers are read before the backend is looked at.
            (("w", None, "1"), {}, TypeError, "poll_interval_secs"),
            (("w", backend, 0), {}, ValueError, "^poll_interval_secs must be"),
            (("w", backend, -1.0), {}, ValueError, "^poll_interval_secs must be"),
            (("w", backend, float("nan")), {}, ValueError, "^poll_interval_secs must be"),
            (("w", backend, float("inf")), {}, ValueError, "^poll_interval_secs must be"),
            (("w", backend, 2.0**64), {}, ValueError, "^poll_interval_secs must be"),
            (("w", backend, 1.0, 1e-9), {}, ValueError, "^claim_ttl_secs must be"),
            (("w", backend, 1.0, -300.0), {}, ValueError, "^claim_ttl_secs must be"),
            # Bounded in bytes, as instance ids are, before anything else.
            (("w" * 6000, None), {}, ValueError, "^worker_id length 6000 exceeds maximum 256 bytes$"),
            (("\u00e9" * 129, backend), {}, ValueError, "^worker_id length 258 exceeds maximum 256 bytes$"),
        ]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaisesRegex(kind, pattern):
                PyWorker(*args, **kwargs)

    def test_method_signatures_and_docs(self):
        for method, signature, doc in [
            (PyWorker.start, "($self, workflows)",
             "Start the worker. Returns a handle for lifecycle control.\n\n"
             "Args:\n    workflows: List of `(Workflow, task_registry_dict)` tuples"),
            (_tamzel.PyWorkerHandle.shutdown, "($self)", "Request a graceful shutdown."),
            (_tamzel.PyWorkerHandle.join, "($self)",
             "Wait for the worker to finish. Releases the GIL while waiting.\n\n"
             "This only waits \u2014 call [`shutdown`] first to request a graceful stop."),
        ]:
            with self.subTest(method.__qualname__):
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_workflows_workers_cannot_carry_to_their_end_are_refused(self):
        def child():
            inner = _tamzel.PyFlowBuilder("inner")
            inner.then("c1")
            return inner

        for name, steps, reason in [
            ("looping", ["a", ("add_loop", "body", None, 3, "fail")], "it holds a loop node 'loop_0'"),
            ("nested", ["a", ("add_child_workflow", "kid", child())], "it holds a child_workflow node 'kid'"),
            ("keyed", ["a", ("add_branch", [("x", [("x1", None)])], None)], "it holds a branch node 'branch_0'"),
            ("delayed", [("delay", "d", 1.0), "a"], "it starts with a delay node 'd'"),
            ("waiting", [("wait_for_signal", "s", "go", None), "a"], "it starts with a await_signal node 's'"),
            ("twice", ["a", ("delay", "d", 1.0), ("wait_for_signal", "s", "go", None), "b"],
             "it has a await_signal node 's' right after another wait"),
        ]:
            with self.subTest(name):
                workflow = build(name, *steps)
                runnable = build("fine", "a")
                before = thread_names().count("tamzel-worker-r")
                with self.assertRaises(_tamzel.WorkflowError) as caught:
                    PyWorker("refusing", self.backend).start([(runnable, {}), (workflow, {})])
                message = str(caught.exception)
                self.assertTrue(message.startswith(f"Workflow '{name}' cannot run on pooled workers: {reason}"),
                                message)
                self.assertTrue(message.endswith("; run it with PyDurableEngine"), message)
                self.assertEqual(thread_names().count("tamzel-worker-r"), before)

    def test_malformed_workflows_start_nothing(self):
        workflow = build("wf", "a")
        worker = PyWorker("malformed", self.backend)
        before = thread_names().count("tamzel-worker-m")
        for given in [
            [[workflow, {}]],
            [(workflow, {}, 1)],
            [(workflow,)],
            "ab",
            (pair for pair in [(workflow, {})]),
            {workflow: {}},
            [(1, {})],
            [(workflow, [("a", print)])],
            None,
        ]:
            with self.subTest(given=given), self.assertRaisesRegex(TypeError, "workflows"):
                worker.start(given)
        self.assertEqual(thread_names().count("tamzel-worker-m"), before)


class Runs(unittest.TestCase):
    def setUp(self):
        self.backend = PyInMemoryBackend()
        self.client = PyWorkflowClient(self.backend)

    def start(self, pairs, worker_id="w1", **settings):
        settings.setdefault("poll_interval_secs", QUICK)
        handle = PyWorker(worker_id, self.backend, **settings).start(pairs)
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        return handle

    def finished(self, instance_id):
        return self.client.status(instance_id).status == "completed"

    def wait_until_completed(self, instance_id):
        wait_for(lambda: self.finished(instance_id), f"completed {instance_id}")
        return self.client.status(instance_id).output

    def test_a_submitted_instance_runs_on_the_worker_with_its_task_context(self):
        workflow = build("orders", "a", "b", metadata_json='{"team": "ops"}')
        seen = []

        def body(value):
            context = get_task_context()
            seen.append((context.workflow_id, context.instance_id, context.task_id,
                         context.workflow_metadata, current_thread_name()))
            return value + [context.task_id]

        self.client.submit(workflow, "i1", [])
        self.start([(workflow, {"a": body, "b": body})], worker_id="worker-number-one")
        self.assertEqual(self.wait_until_completed("i1"), ["a", "b"])
        self.assertEqual([entry[:4] for entry in seen],
                         [("orders", "i1", "a", {"team": "ops"}), ("orders", "i1", "b", {"team": "ops"})])
        # Bodies run beside the worker's own thread, whose name is cut to what
        # the system keeps.
        self.assertIn("tamzel-worker-w", thread_names())
        self.assertNotEqual(seen[0][4], "tamzel-worker-w")
        self.assertIsNone(get_task_context())
        self.assertEqual(self.client.get_task_result("i1", "a"), ["a"])

    def test_bodies_are_found_only_among_those_of_the_instance_s_own_workflow(self):
        first, second = build("first", "shared", "own"), build("second", "shared")
        calls = []

        def body(name):
            def record(value):
                calls.append(name)
                return value
            return record

        late = {}
        self.client.submit(first, "i1", 0)
        self.client.submit(second, "i2", 0)
        # The same workflow twice: the second pair's workflow counts, and both
        # its dictionaries are searched in order. Another workflow's task of
        # the same id keeps its own body, and an entry added after the start
        # is found at the next run.
        self.start([(first, {"shared": body("first dict")}),
                    (first, {"shared": body("second dict"), "own": body("own")}),
                    (second, {"shared": body("second workflow")}),
                    (build("late", "added_later"), late)])
        self.wait_until_completed("i1")
        self.wait_until_completed("i2")
        late["added_later"] = body("late")
        self.client.submit(build("late", "added_later"), "i3", 0)
        self.wait_until_completed("i3")
        self.assertEqual(sorted(calls), ["first dict", "late", "own", "second workflow"])

    def test_a_task_missing_from_its_own_workflow_s_registry_fails_its_instance(self):
        # Found in another workflow's dictionary, it would run that
        # workflow's body for a node that merely shares its id.
        alpha, beta = build("alpha", "step"), build("beta", "step", "other")
        self.client.submit(beta, "i1", 0)
        self.start([(alpha, {"step": lambda v: "alpha's body"}), (beta, {"other": lambda v: v})])
        wait_for(lambda: self.client.status("i1").status == "failed", "failed")
        self.assertEqual(self.client.status("i1").error, "Task 'step' not found in any workflow registry")

    def test_of_two_workflows_with_one_definition_the_later_pair_names_the_runs(self):
        # Names and metadata are not part of the definition hash, so both
        # pairs claim the same instances; the later one's workflow counts.
        earlier = build("earlier", "a", metadata_json='{"v": 1}')
        later = build("later", "a", metadata_json='{"v": 2}')
        self.assertEqual(earlier.definition_hash, later.definition_hash)
        seen = []

        def body(value):
            context = get_task_context()
            seen.append((context.workflow_id, context.workflow_metadata))
            return value

        self.client.submit(earlier, "i1", 0)
        self.start([(earlier, {"a": body}), (later, {})])
        self.wait_until_completed("i1")
        self.assertEqual(seen, [("later", {"v": 2})])

    def test_a_body_past_its_deadline_fails_its_instance_at_the_deadline_and_the_worker_goes_on(self):
        # The deadline is watched while the body runs beside the worker's own
        # thread, at the deadline itself rather than at the next heartbeat
        # (half the 20 s lease); the body is left to finish and its result
        # dropped.
        slow = _tamzel.PyFlowBuilder("slow")
        slow.then("slow", PyTaskMetadata(timeout_secs=0.3))
        slow = slow.build()
        after = build("after", "next")
        release = threading.Event()

        def slow_body(value):
            release.wait(30)
            return value

        self.client.submit(slow, "i1", 1)
        self.client.submit(after, "i2", 1)
        handle = PyWorker("w1", self.backend, QUICK, 20.0).start([(slow, {"slow": slow_body}),
                                                                   (after, {"next": lambda v: v + 1})])
        wait_for(lambda: self.client.status("i1").status == "failed", "failed")
        self.assertEqual(self.client.status("i1").error, f"Task '{node_hex('slow')}' timed out after 300ms")
        # The worker did not stop: the next instance still runs.
        self.assertEqual(self.wait_until_completed("i2"), 2)
        release.set()
        handle.shutdown()
        self.assertIsNone(handle.join())
        self.assertEqual(self.client.status("i1").status, "failed")

    def test_stopping_and_joining(self):
        workflow = build("wf", "a")
        handle = PyWorker("w1", self.backend, 3600.0).start([(workflow, {"a": lambda v: v})])
        self.assertEqual(repr(handle), "WorkerHandle(...)")
        # Taken after the first look (which finds nothing); a second command is dropped.
        self.assertIsNone(handle.shutdown())
        self.assertIsNone(handle.shutdown())
        self.assertIsNone(handle.join())
        self.assertIsNone(handle.join())
        self.assertIsNone(handle.shutdown())

        idle = PyWorker("w2", self.backend, QUICK).start([])
        self.client.submit(workflow, "skipped", 1)
        idle.shutdown()
        self.assertIsNone(idle.join())
        self.assertEqual(self.client.status("skipped").status, "in_progress")

    def test_a_shutdown_while_a_body_runs_lets_it_finish(self):
        workflow = build("wf", "a", "b")
        running, release = threading.Event(), threading.Event()

        def a(value):
            running.set()
            release.wait(30)
            return value + 1

        self.client.submit(workflow, "i1", 1)
        handle = PyWorker("w1", self.backend, QUICK).start([(workflow, {"a": a, "b": lambda v: v})])
        self.assertTrue(running.wait(30))
        handle.shutdown()
        joined = threading.Thread(target=handle.join)
        joined.start()
        release.set()
        joined.join(30)
        self.assertFalse(joined.is_alive())
        self.assertEqual(self.client.get_task_result("i1", "a"), 2)
        self.assertEqual(self.client.status("i1").status, "in_progress", "b never started")

    def test_a_body_that_stops_the_run_records_nothing_and_runs_again_once_its_claim_lapses(self):
        # Not the task's failure (no retry policy, yet the instance does not
        # fail): the claim is left to lapse, as after a crash, and the next
        # claim runs the body again. The same holds when the exception comes
        # from the registry's own key comparison, before the body.
        workflow = build("wf", "a", "b")
        for place, raised in itertools.product(("body", "registry lookup"), (SystemExit(3), KeyboardInterrupt())):
            with self.subTest(place, raised=raised):
                calls = []
                raises = [raised]

                def a(value):
                    calls.append(value)
                    if place == "body" and raises:
                        raise raises.pop()
                    return value + 1

                class Key(str):
                    __hash__ = str.__hash__

                    def __eq__(self, other):
                        if raises and threading.current_thread() is not threading.main_thread():
                            raise raises.pop()
                        return str.__eq__(self, other)

                instance = f"i-{place}-{type(raised).__name__}"
                self.client.submit(workflow, instance, 1)
                key = Key("a") if place == "registry lookup" else "a"
                handle = self.start([(workflow, {key: a, "b": lambda v: v * 10})], claim_ttl_secs=0.2)
                self.assertEqual(self.wait_until_completed(instance), 20)
                self.assertEqual((raises, calls), ([], [1, 1] if place == "body" else [1]))
                handle.shutdown()
                handle.join()

    def test_a_body_may_join_any_worker_but_its_own(self):
        # Joining the worker a body runs under would wait for that very body;
        # any other worker's join is a call on another object, also one that
        # a child forked inside the body started itself.
        workflow = build("wf", "a")
        handles = {}

        def own():
            handles["own"].join()

        def another():
            handles["another"].shutdown()
            handles["another"].join()

        def in_a_child():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside running threads is the point
                pid = os.fork()
            if pid == 0:
                status = 2
                try:
                    child = PyWorker("child", PyInMemoryBackend(), QUICK).start([(workflow, {"a": lambda v: v})])
                    child.shutdown()
                    child.join()
                    status = 0
                except RuntimeError:
                    status = 1
                finally:
                    os._exit(status)
            give_up = time.monotonic() + 60
            while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < give_up:
                time.sleep(0.01)
            if not ended[0]:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            status = os.waitstatus_to_exitcode(ended[1]) if ended[0] else "hung"
            if status == 1:
                raise RuntimeError("refused in the child")
            if status != 0:
                return f"the child ended with {status}"

        joins = {"own": own, "another": another, "in a child": in_a_child}

        def a(name):
            try:
                failed = joins[name]()
            except RuntimeError as e:
                return f"refused: {type(e).__name__}"
            return failed or "joined"

        # Another worker, of a workflow that runs none of these instances.
        handles["another"] = self.start([(build("idle", "x", "y"), {"x": lambda v: v, "y": lambda v: v})], "w2")
        handles["own"] = self.start([(workflow, {"a": a})])
        cases = {"own": "refused: RuntimeError", "another": "joined", "in a child": "joined"}
        for name, expected in cases.items():
            with self.subTest(join=name):
                if name == "in a child" and os.environ.get("TAMZEL_TEST_SANITIZER") == "address":
                    self.skipTest("fork() while another thread allocates hangs AddressSanitizer's allocator")
                self.client.submit(workflow, name, name)
                self.assertEqual(self.wait_until_completed(name), expected)

if __name__ == "__main__":
    unittest.main()
