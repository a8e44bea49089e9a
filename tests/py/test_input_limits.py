"""Input that no store could keep, or no stack could walk, is refused where it
enters: child workflows nested beyond the limit, texts with a NUL character,
instance ids longer than an index holds. Both stores answer alike."""
import os
import subprocess
import sys
import textwrap
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyFlowBuilder, PyTaskMetadata, PyWorker, PyWorkflowClient
from durable_support import ON_POSTGRES, DurableCase, build, database_url, engine_and_client, new_backend, wait_for

LIMIT = 32
TOO_DEEP = f"Child workflows may be nested at most {LIMIT} levels deep"


def nested(levels):
    """Builders nested `levels` deep: level i holds the child c{i}, then its task t{i}."""
    builder = PyFlowBuilder("w0")
    builder.then("t0")
    for i in range(1, levels + 1):
        parent = PyFlowBuilder(f"w{i}")
        parent.add_child_workflow(f"c{i}", builder)
        parent.then(f"t{i}")
        builder = parent
    return builder


class ChildNesting(DurableCase):
    def test_the_limit_is_refused_at_build_naming_it(self):
        at_limit = nested(LIMIT).build()
        self.assertEqual(sum(1 for n in at_limit.iter_nodes() if n.kind == "child_workflow"), LIMIT)
        for levels in (LIMIT + 1, LIMIT + 2):
            with self.subTest(levels):
                with self.assertRaises(ValueError) as caught:
                    nested(levels).build()
                self.assertEqual(str(caught.exception), TOO_DEEP)
        # A builder over the limit stays usable as a child only to be refused.
        parent = PyFlowBuilder("p")
        parent.add_child_workflow("deep", nested(LIMIT))
        with self.assertRaisesRegex(ValueError, f"^{TOO_DEEP}$"):
            parent.build()

    def test_no_walk_overflows_a_small_thread_stack_or_the_main_one(self):
        # Run in a fresh interpreter: a walk that overflows the stack kills
        # the process. At the limit, every path that visits the tree works on
        # a thread with a 256 KiB stack; far beyond it, building is refused
        # there and on the main thread, before anything walks the tree.
        script = textwrap.dedent("""
            import sys, threading
            from _tamzel import *
            sys.path.insert(0, sys.argv[2])
            from test_input_limits import nested, LIMIT
            url = sys.argv[1]
            registry = {f"t{i}": (lambda v: v + 1) for i in range(LIMIT + 1)}
            seen = []

            def refusal(levels):
                try:
                    nested(levels).build()
                except ValueError as error:
                    return str(error)

            def in_small_thread():
                workflow = nested(LIMIT).build()
                seen.append(("nodes", len(list(workflow.iter_nodes()))))
                seen.append(("in process", PyWorkflowEngine().run(workflow, 0, registry)))
                backend = PyPostgresBackend(url) if url else PyInMemoryBackend()
                seen.append(("durable", PyDurableEngine(backend).run(workflow, "deep", 0, registry).output))
                del workflow
                seen.append(("refused", refusal(500)))

            threading.stack_size(256 * 1024)
            thread = threading.Thread(target=in_small_thread)
            thread.start()
            thread.join()
            seen.append(("main thread", refusal(10_000)))
            for name, value in seen:
                print(name, value)
        """)
        url = database_url() if ON_POSTGRES else ""
        done = subprocess.run([sys.executable, "-c", script, url, os.path.dirname(__file__)], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            f"nodes {2 * LIMIT + 1}",
            f"in process {LIMIT + 1}",
            f"durable {LIMIT + 1}",
            f"refused {TOO_DEEP}",
            f"main thread {TOO_DEEP}",
        ])


NUL = "must not contain a NUL character"


class TextsWithANul(DurableCase):
    def test_the_builder_refuses_them_in_ids_signal_names_and_tags(self):
        plain_child = PyFlowBuilder("child")
        plain_child.then("z")
        child = PyFlowBuilder("child")
        child.then("k\0")
        tagged_child = PyFlowBuilder("child")
        tagged_child.then("k", PyTaskMetadata(tags=["ok", "t\0"]))
        cases = [
            ("task id", lambda b: b.then("a\0b"), 'node id "a\\0b"'),
            ("delay id", lambda b: b.delay("d\0", 1.0), 'node id "d\\0"'),
            ("signal id", lambda b: b.wait_for_signal("s\0", "go"), 'node id "s\\0"'),
            ("signal name", lambda b: b.wait_for_signal("s", "\0go"), 'signal name "\\0go"'),
            ("fork branch", lambda b: b.add_fork([[("x", None), ("y\0", None)]], "j"), 'node id "y\\0"'),
            ("join id", lambda b: b.add_fork([[("x", None)]], "j\0"), 'node id "j\\0"'),
            ("child id", lambda b: b.add_child_workflow("c\0", plain_child), 'node id "c\\0"'),
            ("child's task", lambda b: b.add_child_workflow("c", child), 'node id "k\\0"'),
            ("tag", lambda b: b.then("t", PyTaskMetadata(tags=["\0"])), 'tag "\\0"'),
            ("child's tag", lambda b: b.add_child_workflow("c", tagged_child), 'tag "t\\0"'),
        ]
        for what, step, subject in cases:
            with self.subTest(what):
                builder = PyFlowBuilder("wf")
                builder.then("start")
                step(builder)
                with self.assertRaises(ValueError) as caught:
                    builder.build()
                self.assertEqual(str(caught.exception), f"{subject} {NUL}")
        with self.assertRaisesRegex(ValueError, f"^name {NUL}$"):
            PyFlowBuilder("wf\0")

    def test_calls_refuse_them_before_any_store_is_asked(self):
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        workflow = build("wf", "a", ("wait_for_signal", "s", "go"), "b")
        registry = {"a": lambda v: v, "b": lambda v: v}
        engine.run(workflow, "i", 1, registry)
        for what, call, argument in [
            ("run", lambda: engine.run(workflow, "i\0x", 1, registry), "instance_id"),
            ("resume", lambda: engine.resume(workflow, "i\0", registry), "instance_id"),
            ("submit", lambda: client.submit(workflow, "\0", 1), "instance_id"),
            ("status", lambda: client.status("i\0"), "instance_id"),
            ("task result", lambda: client.get_task_result("i\0", "a"), "instance_id"),
            ("unpause", lambda: engine.unpause("i\0"), "instance_id"),
            ("pause", lambda: client.pause("i\0"), "instance_id"),
            ("pause reason", lambda: engine.pause("i", "r\0"), "reason"),
            ("paused by", lambda: client.pause("i", None, "me\0"), "paused_by"),
            ("cancel reason", lambda: client.cancel("i", "\0"), "reason"),
            ("cancelled by", lambda: engine.cancel("i", "r", "\0"), "cancelled_by"),
            ("signal to", lambda: engine.send_signal("i\0", "go", 1), "instance_id"),
            ("signal name", lambda: client.send_signal("i", "go\0", 1), "signal_name"),
            ("worker id", lambda: PyWorker("w\0", backend), "worker_id"),
            ("worker tags", lambda: PyWorker("w", backend, tags=["gpu", "\0"]), "tags"),
        ]:
            with self.subTest(what):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertEqual(str(caught.exception), f"{argument} {NUL}")
        # Nothing reached the store: the instance still waits, with no
        # request and no event.
        self.assertEqual(client.status("i").status, "awaiting_signal")
        self.assertTrue(engine.resume(workflow, "i", registry).is_awaiting_signal())
        engine.send_signal("i", "go", 2)
        self.assertEqual(engine.resume(workflow, "i", registry).output, 2)


class ExceptionTextsWithANul(DurableCase):
    def test_a_body_failing_with_one_fails_the_instance_on_every_engine(self):
        """No store could keep the text as raised; the failure must still be
        saved and reported, with the NUL written as a repr writes it."""
        def boom(value):
            raise ValueError(f"bad\0byte {value}")

        workflow = build("wf", "a")
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        expected = "ValueError: bad\\x00byte 1"
        result = engine.run(workflow, "durable", 1, {"a": boom})
        self.assertEqual((result.status, result.error), ("failed", expected))
        self.assertEqual(client.status("durable").error, expected)
        handle = PyWorker("w", backend, 0.05).start([(workflow, {"a": boom})])
        try:
            client.submit(workflow, "worker", 1)
            wait_for(lambda: client.status("worker").status == "failed", "the worker failed the instance")
        finally:
            handle.shutdown()
            handle.join()
        self.assertEqual(client.status("worker").error, expected)


class LongInstanceIds(DurableCase):
    def test_every_call_refuses_an_id_longer_than_any_store_keeps(self):
        engine, client = engine_and_client()
        workflow = build("wf", "a", ("wait_for_signal", "s", "go"), "b")
        registry = {"a": lambda v: v, "b": lambda v: v}
        for length in (257, 1_000_000):
            long_id = "i" * length
            for what, call in [
                ("run", lambda: engine.run(workflow, long_id, 1, registry)),
                ("resume", lambda: engine.resume(workflow, long_id, registry)),
                ("submit", lambda: client.submit(workflow, long_id, 1)),
                ("status", lambda: client.status(long_id)),
                ("task result", lambda: client.get_task_result(long_id, "a")),
                ("pause", lambda: engine.pause(long_id)),
                ("cancel", lambda: client.cancel(long_id)),
                ("unpause", lambda: client.unpause(long_id)),
                ("signal", lambda: engine.send_signal(long_id, "go", 1)),
                ("client signal", lambda: client.send_signal(long_id, "go", 1)),
            ]:
                with self.subTest(what, length=length):
                    with self.assertRaises(_tamzel.WorkflowError) as caught:
                        call()
                    self.assertIs(type(caught.exception), _tamzel.WorkflowError)
                    self.assertEqual(str(caught.exception), f"instance_id length {length} exceeds maximum 256 bytes")
        # At the limit every call goes through to the store.
        longest = "\u00e9" * 128
        parked = build("wf", "a", ("delay", "d", 3600.0), "b")
        self.assertTrue(engine.run(parked, longest, 1, registry).is_waiting())
        client.send_signal(longest, "go", 5)
        engine.pause(longest)
        client.cancel(longest)
        self.assertEqual(client.get_task_result(longest, "a"), 1)
        self.assertEqual(client.status(longest).status, "waiting")
        self.assertEqual(engine.resume(parked, longest, registry).status, "cancelled")


if __name__ == "__main__":
    unittest.main()
