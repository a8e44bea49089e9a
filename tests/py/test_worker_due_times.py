"""Workers wake for the moments instances wait for, not at their next poll
tick. An idle worker whose tick is far off starts the task after a 0.3 s
delay, the retry of a task 0.3 s after it failed and the task after a
signal wait that timed out after 0.3 s when each comes due, never before; a
due time reached through another worker's work wakes the worker that may
run what follows; and a worker started after work was stored takes it at
once. A worker that waited for its tick would not run them within the
test."""
import threading
import time
import unittest

from _tamzel import PyRetryPolicy, PyTaskMetadata, PyWorker, PyWorkflowClient, get_task_context
from durable_support import DurableCase, build, new_backend, node_hex, start_listening, wait_for

WAIT = 0.3
# A poll interval whose first tick lies beyond the end of the test (the
# first tick falls within the first interval, at a point fixed by the
# worker's id: for the ids below, many minutes away). A task these workers
# run was found by a wake-up at a due time, an announcement or the look a
# worker takes when it starts, never by a tick; no wait is timed.
HOUR = 3600.0


class Bodies:
    """Task bodies that note when each run of a task started and ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.runs = []  # (instance id, task, start, end)

    def body(self, task, fail_first=False, during=None):
        def run(value):
            start = time.monotonic()
            instance = get_task_context().instance_id
            if during:
                during()
            with self.lock:
                first = not any(i == instance and k == task for i, k, _, _ in self.runs)
                self.runs.append((instance, task, start, time.monotonic()))
            if fail_first and first:
                raise RuntimeError("first attempt fails")
            return value
        return run

    def run_of(self, instance, task, nth=0):
        with self.lock:
            return [(s, e) for i, k, s, e in self.runs if (i, k) == (instance, task)][nth]


def tagged(*tags):
    return PyTaskMetadata(tags=list(tags))


class DueTimes(DurableCase):
    def start_worker(self, backend, pairs, tags=None, worker_id="worker-1"):
        """A started worker whose tick does not come within the test,
        listening for announcements before anything is submitted to it."""
        return start_listening(self, backend, lambda: PyWorker(worker_id, backend, HOUR, tags=tags).start(pairs))

    def completed(self, client, instance):
        wait_for(lambda: client.status(instance).status == "completed", f"{instance} completed", limit=60)

    def test_an_instance_waiting_for_a_time_moves_on_when_it_comes(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        bodies = Bodies()
        retried = PyTaskMetadata(retries=PyRetryPolicy(max_retries=1, initial_delay_secs=WAIT, backoff_multiplier=1.0))
        # (case, workflow, registry, the run that ends the wait, the run that follows it)
        cases = [
            ("delay", build("delayed", "a", ("delay", "pause", WAIT), "b"),
             {"a": bodies.body("a"), "b": bodies.body("b")}, ("a", 0), ("b", 0)),
            ("retry", build("retried", ("then", "a", retried)),
             {"a": bodies.body("a", fail_first=True)}, ("a", 0), ("a", 1)),
            ("signal timeout", build("unsignalled", "a", ("wait_for_signal", "wait", "go", WAIT), "b"),
             {"a": bodies.body("a"), "b": bodies.body("b")}, ("a", 0), ("b", 0)),
        ]
        warm = build("warm", "w")
        self.start_worker(backend, [(warm, {"w": lambda v: v})] + [(wf, registry) for _, wf, registry, _, _ in cases])
        # The first submit of a process prepares its statements; measured
        # waits come after it.
        client.submit(warm, "warm", 0)
        self.completed(client, "warm")
        for n, (case, workflow, _, before, after) in enumerate(cases):
            with self.subTest(case=case):
                client.submit(workflow, case, n)
                self.completed(client, case)
                waited = bodies.run_of(case, *after)[0] - bodies.run_of(case, *before)[1]
                self.assertGreaterEqual(waited, WAIT)

    def test_a_workflow_that_ends_with_a_delay_completes_when_the_delay_ends(self):
        # As on the durable engine: the instance waits at its last delay and
        # completes with the value the delay passed on once it is over.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        bodies = Bodies()
        short = build("ends_shortly", "a", ("delay", "pause", WAIT))
        long = build("ends_much_later", "a", ("delay", "pause", 3600.0))
        registry = {"a": lambda value: value + ["a"]}
        self.start_worker(backend, [(short, {"a": bodies.body("a")}), (long, registry)])

        client.submit(long, "later", [])
        wait_for(lambda: client.status("later").status in ("waiting", "completed"), "later past its task")
        status = client.status("later")
        self.assertEqual((status.status, status.delay_id), ("waiting", node_hex("pause")))

        client.submit(short, "shortly", ["x"])
        self.completed(client, "shortly")
        self.assertEqual(client.status("shortly").output, ["x"])
        self.assertGreaterEqual(time.monotonic() - bodies.run_of("shortly", "a")[1], WAIT)

    def test_a_due_time_reached_by_another_workers_work_wakes_the_worker_that_runs_what_follows(self):
        # The first worker parks the instance at its delay and goes on with
        # a task that holds it; only the second may run the task after the
        # delay, and nothing but the due time wakes it.
        backend = new_backend()
        client = PyWorkflowClient(backend)
        bodies = Bodies()
        gate = threading.Event()
        handed = build("handed", ("then", "a", tagged("first")), ("delay", "pause", WAIT),
                       ("then", "b", tagged("second")))
        hold = build("hold", ("then", "hold", tagged("first")))

        def hold_body(value):
            bodies.body("hold")(value)
            gate.wait(60)
            return value

        self.start_worker(backend, [(handed, {"a": bodies.body("a", during=lambda: client.submit(hold, "held", 9)),
                                              "b": bodies.body("b")}),
                                    (hold, {"hold": hold_body})], tags=["first"], worker_id="worker-1")
        self.start_worker(backend, [(handed, {"b": bodies.body("b")})], tags=["second"], worker_id="worker-2")
        self.addCleanup(gate.set)  # runs before the workers are joined
        client.submit(handed, "handed", 1)
        self.completed(client, "handed")
        waited = bodies.run_of("handed", "b")[0] - bodies.run_of("handed", "a")[1]
        self.assertGreaterEqual(waited, WAIT)
        self.assertEqual(client.status("held").status, "in_progress", "the first worker was busy all along")

    def test_a_worker_takes_work_stored_before_it_started_at_once(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = build("stored", "a")
        for n in range(3):
            client.submit(workflow, f"stored{n}", n)
        bodies = Bodies()
        handle = PyWorker("worker-1", backend, HOUR).start([(workflow, {"a": bodies.body("a")})])
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        for n in range(3):
            self.completed(client, f"stored{n}")


if __name__ == "__main__":
    unittest.main()
