"""Every read of an instance (a status, a load, a worker's claim or poll)
gives back its blob and all the outputs its task rows hold in one row, which
PostgreSQL builds within 1 GB. A save that would take an instance past that
is refused like a value too large for one statement: a task's output fails
its task, an input or a signal's payload is refused by the call that brings
it. Nothing of it is stored, the instance stays readable, and workers go on.

The suite runs under a small limit (TAMZEL_TEST_READ_LIMIT), so a few values
of some kilobytes pass it. A read counts each output with its task id and
array headers, and a new result once more as a snapshot writes it out
(four bytes for each x), should it end the run."""
import json
import os
import re
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorker, PyWorkflowClient
from durable_support import DurableCase, build, database_url, quick_retries, sql, wait_for

LIMIT = int(os.environ["TAMZEL_TEST_READ_LIMIT"])
REFUSAL = re.compile(r"Serialization error: (?P<what>.+) of instance '(?P<instance>[^']*)' \((?P<size>\d+) bytes\) "
                     r"is too large to store(?: beside .+ \(\d+ bytes\))?: the instance would hold (?P<held>\d+) "
                     r"bytes, over PostgreSQL's limit of (?P<limit>\d+) bytes for one read")
# What a read of an instance gives back, from what is stored: the blob of its
# current version, and each completed output with its task id (36 bytes)
# and its array element header, padded to four bytes.
STORED_READ = """
SELECT (SELECT octet_length(h.data) FROM tamzel_workflow_snapshot_history h
        JOIN tamzel_workflow_snapshots s ON s.instance_id = h.instance_id AND s.history_version = h.version
        WHERE h.instance_id = $1)
     + COALESCE((SELECT sum(36 + (4 + octet_length(output) + 3) / 4 * 4) FROM tamzel_workflow_tasks
                 WHERE instance_id = $1 AND status = 'completed' AND output IS NOT NULL), 0)"""


def padded(value):
    """A task's output of some kilobytes: the number it was made from and as
    many x."""
    n = value if isinstance(value, int) else value["n"]
    return {"n": n, "pad": "x" * n}


class InstanceSize(DurableCase):
    def setUp(self):
        self.backend = PyPostgresBackend(database_url(), max_connections=4)
        self.engine, self.client = PyDurableEngine(self.backend), PyWorkflowClient(self.backend)

    def assert_refusal(self, text, what, instance):
        match = REFUSAL.fullmatch(text or "")
        self.assertIsNotNone(match, f"not a refusal naming the sizes and the limit: {text!r}")
        self.assertEqual((match["what"], match["instance"], int(match["limit"])), (what, instance, LIMIT))
        self.assertGreater(int(match["held"]), LIMIT)
        return int(match["size"])

    def assert_readable(self, instance):
        """Everything stored of the instance fits in one read, which works."""
        self.assertLessEqual(int(sql(STORED_READ, instance)[0][0]), LIMIT)
        self.client.status(instance)

    def stored_outputs(self, instance):
        return int(sql("SELECT count(*) FROM tamzel_workflow_tasks WHERE instance_id = $1 AND output IS NOT NULL",
                       instance)[0][0])

    def test_an_output_that_would_pass_the_limit_fails_its_task_on_the_engine_and_on_a_worker(self):
        """Twelve outputs of 4 kB: the first several fit, the next is retried
        under its policy, then fails the instance with the refusal."""
        tasks = [f"t{i:02}" for i in range(12)]
        workflow = build("outputs", *[("then", task, quick_retries(1)) for task in tasks])
        calls = []

        def body(value):
            calls.append(value)
            return padded(value)

        registry = {task: body for task in tasks}

        def engine_runs(instance, n):
            return self.engine.run(workflow, instance, n, registry)

        def worker_runs(instance, n):
            self.client.submit(workflow, instance, n)
            wait_for(lambda: self.client.status(instance).status in ("completed", "failed"), "finished")
            return self.client.status(instance)

        for engine, runs in [("engine", engine_runs), ("worker", worker_runs)]:
            with self.subTest(engine):
                if runs is worker_runs:
                    handle = PyWorker("w", self.backend, 0.005).start([(workflow, registry)])
                    self.addCleanup(handle.join)
                    self.addCleanup(handle.shutdown)
                calls.clear()
                status = runs(f"{engine}-large", 4000)
                self.assertEqual(status.status, "failed")
                stored = self.stored_outputs(f"{engine}-large")
                refused = tasks[stored]
                self.assertGreaterEqual(stored, 3)
                size = self.assert_refusal(status.error, f"the output of task '{refused}'", f"{engine}-large")
                self.assertEqual(size, len(json.dumps(padded(4000))))
                self.assertEqual(len(calls), stored + 2, "the refused task ran twice")
                self.assertIsNone(self.client.get_task_result(f"{engine}-large", refused))
                self.assertEqual(self.client.get_task_result(f"{engine}-large", tasks[stored - 1]), padded(4000))
                self.assert_readable(f"{engine}-large")
                # The same definition with small values goes on to run.
                small = runs(f"{engine}-small", 10)
                self.assertEqual((small.status, small.output), ("completed", padded(10)))

    def test_a_loop_counts_the_outputs_its_body_left_behind(self):
        """Ten iterations of a body with a 6 kB output. Each iteration's output
        takes the place of the one before; the last one stays stored after
        the loop, beside the loop's last value and its output, and the task
        after the loop finds no room for 7 kB more. A count of the results
        the snapshot lists, without what the loop left, would let it pass."""
        builder = PyFlowBuilder("loop")
        builder.add_loop("page", None, 20)
        builder.then("after")
        pages = []

        def page(value):
            i = 0 if value is None else value["i"]
            pages.append(i)
            return {"_loop": "again" if i < 9 else "done", "value": {"i": i + 1, "pad": "x" * 6000}}

        status = self.engine.run(builder.build(), "loop", None, {"page": page, "after": lambda v: "x" * 7000})
        self.assertEqual(pages, list(range(10)))
        self.assertEqual(status.status, "failed")
        self.assert_refusal(status.error, "the output of task 'after'", "loop")
        self.assertIsNone(self.client.get_task_result("loop", "after"))
        self.assert_readable("loop")

    def test_run_submit_and_send_signal_refuse_a_value_the_instance_could_not_be_read_back_with(self):
        workflow = build("wf", "a", ("wait_for_signal", "s", "go"), "b")
        registry = {"a": padded, "b": lambda v: len(v)}
        # An input is written out in the blob, four bytes for each x.
        long_input = "x" * (LIMIT // 4)
        for what, call in [
            ("run", lambda: self.engine.run(workflow, "long", long_input, registry)),
            ("submit", lambda: self.client.submit(workflow, "long", long_input)),
        ]:
            with self.subTest(what):
                with self.assertRaises(_tamzel.BackendError) as caught:
                    call()
                self.assertEqual(self.assert_refusal(str(caught.exception), "the input", "long"), len(long_input) + 2)
                with self.assertRaisesRegex(_tamzel.BackendError, "^Snapshot not found: long$"):
                    self.client.status("long")

        self.assertTrue(self.engine.run(workflow, "waits", 4000, registry).is_awaiting_signal())
        # Alone, 9.5 kB would fit: beside the 4 kB output the instance holds,
        # it does not.
        for sender in (self.engine, self.client):
            with self.assertRaises(_tamzel.BackendError) as caught:
                sender.send_signal("waits", "go", "x" * 9500)
            self.assert_refusal(str(caught.exception), "the payload of signal 'go'", "waits")
        self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events"), [("0",)])
        self.assert_readable("waits")
        self.client.send_signal("waits", "go", "x" * 4000)
        self.assertEqual(self.engine.resume(workflow, "waits", registry).output, 4000)


if __name__ == "__main__":
    unittest.main()
