"""A value PostgreSQL could not take in one statement (a workflow's input, a
task's output, a signal's payload) is refused before anything is sent, by a
text naming its size and the limit: nothing of it is stored, and the
backend goes on. The suite runs under a small limit
(TAMZEL_TEST_STATEMENT_LIMIT), so the values over it stay small. Every
value here is a JSON string of x characters: each character adds one byte
to the value, four to a snapshot that writes it out as decimal numbers
("120,"), and five to a result, carried both ways at once. The refusal says
what the statement would carry, from which each test finds the longest
value that fits, and then tries it and one character more."""
import math
import os
import re
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyInMemoryBackend, PyPostgresBackend, PyWorker, PyWorkflowClient
from durable_support import DurableCase, build, database_url, quick_retries, sql, wait_for

LIMIT = int(os.environ["TAMZEL_TEST_STATEMENT_LIMIT"])
REFUSAL = re.compile(r"Serialization error: (?P<what>.+) of instance '(?P<instance>[^']*)' \((?P<size>\d+) bytes\) "
                     r"is too large to store(?: beside (?P<beside>.+) \(\d+ bytes\))?: saving it takes a statement "
                     r"of (?P<carried>\d+) bytes, over PostgreSQL's limit of (?P<limit>\d+) bytes for one statement")
IN_SNAPSHOT, AS_RESULT = 4, 5


def xs(n):
    return "x" * n


def refusal(text):
    match = REFUSAL.fullmatch(text)
    if match is None:
        raise AssertionError(f"not a refusal naming size and limit: {text!r}")
    return match


def largest_fitting(text, n, per_character):
    """The longest string of x that fits where `xs(n)` was refused with `text`."""
    return n - math.ceil((int(refusal(text)["carried"]) - LIMIT) / per_character)


class OversizeValues(DurableCase):
    def setUp(self):
        self.backend = PyPostgresBackend(database_url(), max_connections=4)
        self.engine, self.client = PyDurableEngine(self.backend), PyWorkflowClient(self.backend)

    def assert_refusal(self, text, what, instance, value):
        match = refusal(text)
        self.assertEqual((match["what"], match["instance"], int(match["size"]), int(match["limit"])),
                         (what, instance, len(value) + 2, LIMIT))
        self.assertGreater(int(match["carried"]), LIMIT)

    def assert_refused(self, caught, what, instance, value):
        self.assertIs(type(caught.exception), _tamzel.BackendError)
        self.assert_refusal(str(caught.exception), what, instance, value)

    def assert_not_stored(self, instance):
        with self.assertRaisesRegex(_tamzel.BackendError, f"^Snapshot not found: {instance}$"):
            self.client.status(instance)
        for table in ("tamzel_workflow_snapshot_history", "tamzel_workflow_tasks"):
            self.assertEqual(sql(f"SELECT count(*) FROM {table} WHERE instance_id = $1", instance), [("0",)])

    def test_run_and_submit_refuse_an_input_one_character_too_long(self):
        # A task whose output is short: a result as long as the input would
        # not fit beside it.
        workflow = build("wf", "a")
        registry = {"a": len}
        # Ids of one length: each snapshot has the same overhead.
        with self.assertRaises(_tamzel.BackendError) as caught:
            self.engine.run(workflow, "probe", xs(LIMIT), registry)
        fitting = largest_fitting(str(caught.exception), LIMIT, IN_SNAPSHOT)
        self.assertTrue(self.engine.run(workflow, "stays", "x", registry).is_completed())
        replacing = PyDurableEngine(self.backend, "terminate_existing")
        replacing_client = PyWorkflowClient(self.backend, "terminate_existing")
        for what, call, instances in [
            ("run", lambda instance, value: self.engine.run(workflow, instance, value, registry), ["fresh"]),
            ("submit", lambda instance, value: self.client.submit(workflow, instance, value), ["fresh"]),
            ("run replacing", lambda instance, value: replacing.run(workflow, instance, value, registry),
             ["fresh", "stays"]),
            ("submit replacing", lambda instance, value: replacing_client.submit(workflow, instance, value),
             ["fresh", "stays"]),
        ]:
            with self.subTest(what):
                for instance in instances:
                    with self.assertRaises(_tamzel.BackendError) as caught:
                        call(instance, xs(fitting + 1))
                    self.assert_refused(caught, "the input", instance, xs(fitting + 1))
                self.assert_not_stored("fresh")
                # Not even replacing costs the instance stored under the id.
                self.assertEqual(self.client.status("stays").output, 1)
        # The longest input is taken. A run then needs room for the records it
        # adds as it goes, which the probe's snapshot did not hold yet.
        self.assertEqual(self.client.submit(workflow, "fresh", xs(fitting)).status, "in_progress")
        self.assertEqual(replacing_client.submit(workflow, "stays", xs(fitting)).status, "in_progress")
        self.assertEqual(self.engine.run(workflow, "other", xs(fitting - 100), registry).output, fitting - 100)

    def test_send_signal_refuses_a_payload_one_character_too_long_buffering_nothing(self):
        workflow = build("wf", "a", ("wait_for_signal", "s", "go"), "b")
        registry = {"a": lambda value: value, "b": len}
        self.assertTrue(self.engine.run(workflow, "waits", "x", registry).is_awaiting_signal())
        # Buffered for an id that has no instance, the payload stands alone:
        # n characters carried both ways take 5n + 9 bytes. To a waiting
        # instance it goes beside its snapshot, so one that fits alone is
        # still refused there.
        fitting = {}
        for instance, probe in [("waits", (LIMIT - 9) // AS_RESULT), ("nobody", LIMIT)]:
            with self.subTest(instance):
                with self.assertRaises(_tamzel.BackendError) as caught:
                    self.engine.send_signal(instance, "go", xs(probe))
                fitting[instance] = largest_fitting(str(caught.exception), probe, AS_RESULT)
                for sender in (self.engine, self.client):
                    with self.assertRaises(_tamzel.BackendError) as caught:
                        sender.send_signal(instance, "go", xs(fitting[instance] + 1))
                    self.assert_refused(caught, "the payload of signal 'go'", instance, xs(fitting[instance] + 1))
                self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events"), [("0",)])
                self.client.send_signal(instance, "go", xs(fitting[instance]))
        self.assertEqual(self.engine.resume(workflow, "waits", registry).output, fitting["waits"])
        self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = 'nobody'"), [("1",)])

    def test_an_output_one_character_too_long_fails_its_task_on_the_engine_and_on_a_worker(self):
        """Like an output json.dumps refuses: retried under the task's policy,
        then the instance fails with the refusal, and no output is stored."""
        calls = []

        # The length as a text of one width: every input has the same size.
        def make(width):
            calls.append(int(width))
            return xs(int(width))

        registry = {"make": make, "after": len}

        def engine_runs(workflow, instance, n):
            return self.engine.run(workflow, instance, f"{n:08}", registry)

        def worker_runs(workflow, instance, n):
            self.client.submit(workflow, instance, f"{n:08}")
            handle = PyWorker("w", self.backend, 0.005).start([(workflow, registry)])
            try:
                wait_for(lambda: self.client.status(instance).status in ("completed", "failed"), "finished")
            finally:
                handle.shutdown()
                handle.join()
            return self.client.status(instance)

        once = build("once", "make", "after")
        retried = build("retried", ("then", "make", quick_retries(2)), "after")
        # Ids of one length too.
        for engine, runs in [("engine", engine_runs), ("worker", worker_runs)]:
            with self.subTest(engine):
                probe = runs(once, f"{engine}-probe", LIMIT)
                fitting = largest_fitting(probe.error, LIMIT, AS_RESULT)
                calls.clear()
                failed = runs(retried, f"{engine}-fails", fitting + 1)
                self.assertEqual((failed.status, calls), ("failed", [fitting + 1] * 3))
                self.assert_refusal(failed.error, "the output of task 'make'", f"{engine}-fails", xs(fitting + 1))
                self.assertIsNone(self.client.get_task_result(f"{engine}-fails", "make"))
                done = runs(once, f"{engine}-works", fitting)
                self.assertEqual((done.status, done.output), ("completed", fitting))
                self.assertEqual(self.client.get_task_result(f"{engine}-works", "make"), xs(fitting))

    def test_a_worker_finishes_an_instance_whose_two_last_versions_exceed_one_statement(self):
        # The worker writes an instance's last version in progress and its
        # finished one in one statement where it can: with an input this
        # long, the two would carry it twice, past the limit.
        workflow = build("wf", "a")
        value = xs(LIMIT // 8 * 5 // IN_SNAPSHOT)
        self.client.submit(workflow, "long-input", value)
        handle = PyWorker("w", self.backend, 0.005).start([(workflow, {"a": lambda v: len(v)})])
        try:
            wait_for(lambda: self.client.status("long-input").status != "in_progress", "finished")
        finally:
            handle.shutdown()
            handle.join()
        status = self.client.status("long-input")
        self.assertEqual((status.status, status.output), ("completed", len(value)))
        self.assertEqual(self.client.get_task_result("long-input", "a"), len(value))

    def test_the_in_memory_store_keeps_what_postgresql_refuses(self):
        backend = PyInMemoryBackend()
        engine = PyDurableEngine(backend)
        big = xs(4 * LIMIT)
        workflow = build("wf", "a", ("wait_for_signal", "s", "go"), "b")
        self.assertTrue(engine.run(workflow, "i", big, {"a": lambda v: v + v, "b": lambda v: v}).is_awaiting_signal())
        engine.send_signal("i", "go", big)
        self.assertEqual(engine.resume(workflow, "i", {"a": lambda v: v, "b": lambda v: v + "!"}).output, big + "!")
        self.assertEqual(PyWorkflowClient(backend).get_task_result("i", "a"), big + big)


if __name__ == "__main__":
    unittest.main()
