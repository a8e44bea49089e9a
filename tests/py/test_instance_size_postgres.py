"""Every read of an instance (a status, a load, a worker's claim or poll)
gives back its blob and all the outputs its task rows hold in one row, which
PostgreSQL builds within 1 GB. A save that would take an instance past that
is refused like a value too large for one statement: a task's output fails
its task, an input or a signal's payload is refused by the call that brings
it. Nothing of it is stored, the instance stays readable, and workers go on.

A value once stored never keeps its instance from moving on: a task's output
is checked with the copies the moves after it keep (the delays after it, the
node whose chain it ends, the engine's fork positions), a payload with what
the nodes after its wait keep, and a move that cannot be stored after all (a
payload its wait takes, a state stored under a looser limit) fails the
instance with the refusal, while workers serve the others.

The suite runs under a small limit (TAMZEL_TEST_READ_LIMIT), so a few values
of some kilobytes pass it. A read counts each output with its task id and
array headers, and a new result once more as a snapshot writes it out
(four bytes for each x), should it end the run."""
import json
import os
import re
import subprocess
import sys
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorker, PyWorkflowClient
from durable_support import DurableCase, build, database_url, quick_retries, sql, wait_for

# Parks an instance at a delay under a looser limit than the suite's, as a
# store written before a stricter count, or with another limit, leaves it.
PARK_UNDER_A_LOOSER_LIMIT = """
import sys
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend
url, size, instances = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
builder = PyFlowBuilder("ends_after_a_delay")
builder.then("t")
builder.delay("d", 0.05)
engine = PyDurableEngine(PyPostgresBackend(url, max_connections=2))
for instance in instances:
    status = engine.run(builder.build(), instance, size, {"t": lambda n: {"n": n, "pad": "x" * n}})
    assert status.status == "waiting", status.status
"""

# Pauses an instance at a signal wait, the last node, and sends its payload
# while it is paused, under a looser limit than the suite's.
PAUSE_AT_A_WAIT_UNDER_A_LOOSER_LIMIT = """
import sys
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorkflowClient
url, size, instance = sys.argv[1], int(sys.argv[2]), sys.argv[3]
builder = PyFlowBuilder("ends_at_a_wait")
builder.then("t")
builder.wait_for_signal("s", "go")
backend = PyPostgresBackend(url, max_connections=2)
engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
registry = {"t": lambda v: v}
assert engine.run(builder.build(), instance, 1, registry).is_awaiting_signal()
client.pause(instance)
assert engine.resume(builder.build(), instance, registry).status == "paused"
client.send_signal(instance, "go", "y" * size)
"""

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
        self.url = database_url()
        self.backend = PyPostgresBackend(self.url, max_connections=4)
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

    def start_worker(self, *workflows):
        """A worker of these (workflow, registry) pairs and of one more
        definition, whose instances show that it goes on serving others."""
        other = build("other", "other_task")
        handle = PyWorker("w", self.backend, 0.005).start(list(workflows) + [(other, {"other_task": lambda v: v})])
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        return other

    def finished(self, instance):
        wait_for(lambda: self.client.status(instance).status in ("completed", "failed"), f"{instance} finished")
        return self.client.status(instance)

    def under_a_looser_limit(self, script, *args):
        """Runs `script` with the url and `args`, in a process whose store
        keeps four times the suite's limit."""
        subprocess.run([sys.executable, "-c", script, self.url, *map(str, args)], check=True,
                       env={**os.environ, "TAMZEL_TEST_READ_LIMIT": str(4 * LIMIT)})

    def assert_serves_others(self, other, instance):
        self.client.submit(other, instance, "still served")
        self.assertEqual(self.finished(instance).output, "still served")

    def test_an_output_is_refused_where_the_delays_after_it_could_not_keep_their_copies(self):
        """A 9 kB output before a delay that ends the run: the delay keeps a
        copy, and the completion writes it out, which the limit does not
        take; a count without the copy would store it and then leave the
        instance at the delay for good. The task fails with the refusal;
        7 kB goes through the delay to the end."""
        builder = PyFlowBuilder("ends_after_a_delay")
        builder.then("t", quick_retries(1))
        builder.delay("d", 0.05)
        workflow = builder.build()
        registry = {"t": padded}

        def engine_runs(instance, n):
            status = self.engine.run(workflow, instance, n, registry)
            if status.is_waiting():
                wait_for(lambda: self.engine.resume(workflow, instance, registry).status != "waiting", "resumed")
            return self.client.status(instance)

        def worker_runs(instance, n):
            self.client.submit(workflow, instance, n)
            return self.finished(instance)

        # The engine's runs come first: a worker takes any instance of the
        # definitions it serves.
        for engine, runs in [("engine", engine_runs), ("worker", worker_runs)]:
            with self.subTest(engine):
                if runs is worker_runs:
                    other = self.start_worker((workflow, registry))
                status = runs(f"{engine}-large", 9000)
                self.assertEqual(status.status, "failed")
                self.assert_refusal(status.error, "the output of task 't'", f"{engine}-large")
                self.assertIsNone(self.client.get_task_result(f"{engine}-large", "t"))
                self.assert_readable(f"{engine}-large")
                small = runs(f"{engine}-small", 7000)
                self.assertEqual((small.status, small.output), ("completed", padded(7000)))
                self.assert_readable(f"{engine}-small")
        self.assert_serves_others(other, "other")

    def run_on_the_engine(self, workflow, instance, value, registry):
        """Runs an instance on the engine and resumes it past its delays, to
        where it stops for good."""
        status = self.engine.run(workflow, instance, value, registry)
        if status.is_waiting():
            wait_for(lambda: self.engine.resume(workflow, instance, registry).status != "waiting", "resumed")
        return self.client.status(instance)

    def test_an_output_that_ends_a_chain_is_refused_at_its_task_where_the_records_after_it_could_not_be_kept(self):
        """A task ending a loop's body, a keyed branch's chain or a child
        workflow, and a delay after that node: its output is kept by the
        task, by the node's own record (the loop's result, the branch's
        envelope, the child's result) and by the delay, and written out at
        the end. 9 kB fails the task with the refusal, not the instance
        later at the delay; 6 kB goes through to the end."""
        def done(value):
            return {"_loop": "done", "value": padded(value)}

        def loop(builder):
            builder.add_loop("t", None, 2)
            return {"t": done}

        def keyed(builder):
            branch = builder.add_branch([("k", [("t", None)])])
            return {"t": padded, f"{branch}::key_fn": lambda value: "k"}

        def child(builder):
            inner = PyFlowBuilder("inner")
            inner.then("t")
            builder.add_child_workflow("c", inner)
            return {"t": padded}

        for kind, holding in [("loop", loop), ("keyed", keyed), ("child", child)]:
            with self.subTest(kind):
                builder = PyFlowBuilder(f"{kind}_then_a_delay")
                registry = holding(builder)
                builder.delay("d", 0.01)
                workflow = builder.build()
                large = self.run_on_the_engine(workflow, f"{kind}-large", 9000, registry)
                self.assertEqual(large.status, "failed")
                self.assert_refusal(large.error, "the output of task 't'", f"{kind}-large")
                self.assertIsNone(self.client.get_task_result(f"{kind}-large", "t"))
                self.assert_readable(f"{kind}-large")
                small = self.run_on_the_engine(workflow, f"{kind}-small", 6000, registry)
                self.assertEqual(small.status, "completed")
                self.assert_readable(f"{kind}-small")

    def test_a_payload_that_ends_a_wait_at_once_is_refused_by_its_sender_where_the_copies_after_it_could_not_be_kept(
            self):
        """A payload sent to an instance parked at its wait ends the wait in
        the store. A delay after the wait keeps a copy, and so does a child
        workflow that the wait ends: 9 kB is refused by send_signal, naming
        the signal, and nothing of it is stored; 5 kB goes through to the
        end."""
        def wait_then_a_delay(builder):
            builder.wait_for_signal("s", "go")

        def child_ending_with_the_wait(builder):
            inner = PyFlowBuilder("inner")
            inner.wait_for_signal("s", "go")
            builder.add_child_workflow("c", inner)

        registry = {"t": lambda value: value}
        for kind, waiting in [("wait", wait_then_a_delay), ("child", child_ending_with_the_wait)]:
            with self.subTest(kind):
                builder = PyFlowBuilder(f"{kind}_then_a_delay")
                builder.then("t")
                waiting(builder)
                builder.delay("d", 0.01)
                workflow = builder.build()
                self.assertTrue(self.engine.run(workflow, kind, 1, registry).is_awaiting_signal())
                with self.assertRaises(_tamzel.BackendError) as caught:
                    self.client.send_signal(kind, "go", "y" * 9000)
                self.assert_refusal(str(caught.exception), "the payload of signal 'go'", kind)
                self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1", kind),
                                 [("0",)])
                self.assertTrue(self.client.status(kind).is_awaiting_signal())
                self.client.send_signal(kind, "go", "y" * 5000)
                wait_for(lambda: self.engine.resume(workflow, kind, registry).status != "waiting", "resumed")
                self.assertEqual(self.client.status(kind).output, "y" * 5000)
                self.assert_readable(kind)

    def test_a_fork_branch_output_is_refused_at_its_task_where_the_join_could_not_hold_it(self):
        """Two branches of 4.5 kB each. The engine moves to the join with
        both outputs written out in its position, beside the branches' task
        rows and records: the second branch's task fails with the refusal,
        not the move to the join. A worker keeps only the rows: the same
        instance completes there, and 7 kB fails the second task on a
        worker too."""
        builder = PyFlowBuilder("fork")
        builder.add_fork([[("a", None)], [("b", None)]], "j")
        workflow = builder.build()
        registry = {"a": padded, "b": padded, "j": lambda branches: len(branches)}
        engine = self.engine.run(workflow, "engine", 4500, registry)
        self.assertEqual(engine.status, "failed")
        self.assert_refusal(engine.error, "the output of task 'b'", "engine")
        self.assertIsNone(self.client.get_task_result("engine", "b"))
        self.assert_readable("engine")
        self.assertEqual(self.run_on_the_engine(workflow, "engine-small", 3000, registry).status, "completed")
        self.assert_readable("engine-small")

        other = self.start_worker((workflow, registry))
        self.client.submit(workflow, "worker", 4500)
        self.assertEqual(self.finished("worker").status, "completed")
        self.assert_readable("worker")
        self.client.submit(workflow, "worker-large", 7000)
        large = self.finished("worker-large")
        self.assertEqual(large.status, "failed")
        self.assert_refusal(large.error, "the output of task 'b'", "worker-large")
        self.assert_readable("worker-large")
        self.assert_serves_others(other, "other")

    def test_a_payload_sent_early_fails_its_instance_where_its_wait_cannot_take_it(self):
        """A 5 kB payload sent while the first of ten tasks runs fits beside
        what the instance holds then; the ten 3 kB outputs each fit too. At
        the wait, the last node, taking the payload would write it out as
        the output: the instance fails with a refusal that names the signal,
        the payload stays buffered, and a worker goes on with others; with a
        timeout on the wait as without."""
        tasks = [f"t{i}" for i in range(1, 11)]

        def sending_early(instance):
            def first(value):
                self.client.send_signal(instance, "go", "y" * 5000)
                return padded(3000)
            return {task: (first if task == "t1" else lambda v: padded(3000)) for task in tasks}

        # The engine's runs come first: a worker takes any instance of the
        # definitions it serves.
        cases = [(timeout, engine) for engine in ("engine", "worker") for timeout in (None, 0.05)]
        workflows = {timeout: build(f"early_{timeout}", *tasks, ("wait_for_signal", "s", "go", timeout))
                     for timeout in (None, 0.05)}
        for timeout, engine in cases:
            instance = f"{engine}-{timeout}"
            with self.subTest(engine=engine, timeout=timeout):
                if engine == "worker" and timeout is None:
                    other = self.start_worker(*[(workflows[t], sending_early(f"worker-{t}")) for t in workflows])
                if engine == "engine":
                    status = self.engine.run(workflows[timeout], instance, 1, sending_early(instance))
                else:
                    self.client.submit(workflows[timeout], instance, 1)
                    status = self.finished(instance)
                self.assertEqual(status.status, "failed")
                self.assertEqual(self.assert_refusal(status.error, "the payload of signal 'go'", instance),
                                 len(json.dumps("y" * 5000)))
                self.assertEqual(self.client.get_task_result(instance, "t10"), padded(3000))
                self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1",
                                     instance), [("1",)])
                self.assert_readable(instance)
        self.assert_serves_others(other, "other")

    def test_a_parked_instance_a_move_cannot_be_stored_for_fails_and_workers_go_on(self):
        """Instances parked at a delay under a looser limit (a store written
        by another count): moving them past the delay is refused. A resume
        and a worker's poll each fail theirs with the refusal, and the
        worker goes on serving others instead of failing every poll."""
        self.under_a_looser_limit(PARK_UNDER_A_LOOSER_LIMIT, 9000, "by-resume", "by-poll")
        builder = PyFlowBuilder("ends_after_a_delay")
        builder.then("t")
        builder.delay("d", 0.05)
        workflow, registry = builder.build(), {"t": padded}
        wait_for(lambda: self.engine.resume(workflow, "by-resume", registry).status != "waiting", "resumed")
        other = self.start_worker((workflow, registry))
        for instance in ("by-resume", "by-poll"):
            status = self.finished(instance)
            self.assertEqual(status.status, "failed", instance)
            self.assertEqual(self.assert_refusal(status.error, "the output", instance), len(json.dumps(padded(9000))))
            self.assert_readable(instance)
        self.assert_serves_others(other, "other")

    def test_an_unpause_at_a_wait_whose_buffered_payload_cannot_be_taken_fails_the_instance(self):
        """Paused at the wait that ends the run, with a 15 kB payload sent
        meanwhile under a looser limit: the unpause takes the payload, which
        the completion would write out past the limit. The instance fails
        with a refusal that names the signal, and the payload stays
        buffered."""
        self.under_a_looser_limit(PAUSE_AT_A_WAIT_UNDER_A_LOOSER_LIMIT, 15000, "paused")
        self.client.unpause("paused")
        status = self.client.status("paused")
        self.assertEqual(status.status, "failed")
        self.assertEqual(self.assert_refusal(status.error, "the payload of signal 'go'", "paused"),
                         len(json.dumps("y" * 15000)))
        self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1", "paused"),
                         [("1",)])
        self.assert_readable("paused")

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
