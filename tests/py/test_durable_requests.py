"""pause, cancel, unpause and send_signal of PyDurableEngine and
PyWorkflowClient: one store write each, with the same outcome through
either class, refused by the instance's state with the store's texts."""
import threading
import time
import unittest

import _tamzel
from _tamzel import PyDurableEngine, PyWorker, PyWorkflowClient
from durable_support import (ON_POSTGRES, DurableCase, build, database_url, new_backend, node_hex, only_on, recording,
                             sql, wait_for)
from log_support import run_fresh

WORKFLOW = build("wf", "a", ("delay", "d", 3600.0), "b")
REGISTRY = {"a": lambda v: v + 1, "b": lambda v: v}
NOT_PAUSED = 'Cannot pause workflow in state: Workflow is not paused (current state: "{}")'

METHOD_DOCS = {
    # method: (text signature, engine text, client text)
    "pause": ("($self, instance_id, reason=None, paused_by=None)", "Request pausing of a running workflow.",
              "Request pausing of a workflow instance."),
    "cancel": ("($self, instance_id, reason=None, cancelled_by=None)",
               "Request cancellation of a running workflow.", "Request cancellation of a workflow instance."),
    "unpause": ("($self, instance_id)", "Unpause a paused workflow so it can be resumed.",
                "Unpause a paused workflow instance."),
    "send_signal": ("($self, instance_id, signal_name, payload)",
                    "Send an external signal (event) to a workflow instance.\n\n"
                    "The payload is buffered per (`instance_id`, `signal_name`) in FIFO order.\n"
                    "The next time the workflow resumes and reaches the matching\n"
                    "`wait_for_signal` node, it will consume the oldest buffered event.",
                    "Send an external signal (event) to a workflow instance."),
}


class Surface(DurableCase):
    def test_signatures_and_docstrings(self):
        for name, (signature, engine_doc, client_doc) in METHOD_DOCS.items():
            for cls, doc in [(PyDurableEngine, engine_doc), (PyWorkflowClient, client_doc)]:
                with self.subTest(cls=cls.__name__, method=name):
                    method = getattr(cls, name)
                    self.assertEqual(method.__text_signature__, signature)
                    self.assertEqual(method.__doc__, doc)

    def test_arguments_are_checked_before_anything_is_written(self):
        backend = new_backend()
        engine = PyDurableEngine(backend)
        engine.run(WORKFLOW, "i", 1, REGISTRY)
        for call, named in [
            (lambda: engine.pause(1), "instance_id"),
            (lambda: engine.pause("i", reason=2), "reason"),
            (lambda: engine.cancel("i", None, cancelled_by=3), "cancelled_by"),
            (lambda: engine.unpause(None), "instance_id"),
            (lambda: engine.send_signal("i", b"go", 1), "signal_name"),
            (lambda: engine.send_signal("i", "go"), "payload"),
        ]:
            with self.subTest(named=named), self.assertRaisesRegex(TypeError, named):
                call()
        self.assertTrue(engine.resume(WORKFLOW, "i", REGISTRY).is_waiting())


class ByState(DurableCase):
    """Each state made the way a user would reach it, then asked through both classes."""

    def setUp(self):
        self.backend = new_backend()
        self.engine = PyDurableEngine(self.backend)
        self.objects = {"engine": self.engine, "client": PyWorkflowClient(self.backend)}

    def make(self, state, instance):
        if state == "completed":
            self.engine.run(build("wf", "a"), instance, 1, REGISTRY)
        elif state == "failed":
            self.engine.run(build("wf", "a"), instance, 1, {})
        else:
            self.engine.run(WORKFLOW, instance, 1, REGISTRY)
            requests = {"paused": self.engine.pause, "cancelled": self.engine.cancel}
            if state in requests:
                requests[state](instance)
                self.assertEqual(self.engine.resume(WORKFLOW, instance, REGISTRY).status, state)

    def outcome(self, call):
        try:
            call()
            return None
        except _tamzel.WorkflowError as error:
            self.assertIs(type(error), _tamzel.BackendError)
            return str(error)

    def test_pause_and_cancel_by_state(self):
        table = [
            # state, cancel, pause
            ("in_progress", None, None),
            # A cancel of a paused instance cancels it at once: the pause after it is refused.
            ("paused", None, "Cannot pause workflow in state: Cancelled"),
            ("cancelled", None, "Cannot pause workflow in state: Cancelled"),
            ("completed", "Cannot cancel workflow in state: Completed", "Cannot pause workflow in state: Completed"),
            ("failed", "Cannot cancel workflow in state: Failed", "Cannot pause workflow in state: Failed"),
        ]
        for name, target in self.objects.items():
            for state, cancel, pause in table:
                with self.subTest(via=name, state=state):
                    instance = f"{name}-{state}"
                    self.make(state, instance)
                    self.assertEqual(self.outcome(lambda: target.cancel(instance, "why", "who")), cancel)
                    self.assertEqual(self.outcome(lambda: target.pause(instance, "why", "who")), pause)
            with self.subTest(via=name, state="no instance"):
                for call in (target.cancel, target.pause, target.unpause):
                    self.assertEqual(self.outcome(lambda: call("ghost")), "Snapshot not found: ghost")

    def test_unpause_by_state(self):
        for name, target in self.objects.items():
            for state, expected in [
                ("in_progress", NOT_PAUSED.format("InProgress")),
                ("completed", NOT_PAUSED.format("Completed")),
                ("failed", NOT_PAUSED.format("Failed")),
                ("cancelled", NOT_PAUSED.format("Cancelled")),
                ("paused", None),
            ]:
                with self.subTest(via=name, state=state):
                    instance = f"{name}-{state}"
                    self.make(state, instance)
                    self.assertEqual(self.outcome(lambda: target.unpause(instance)), expected)

    def test_an_unpaused_instance_stands_where_it_was_paused(self):
        self.make("paused", "i")
        self.objects["client"].unpause("i")
        status = self.objects["client"].status("i")
        self.assertEqual((status.status, status.delay_id), ("waiting", node_hex("d")))

    def test_a_cancel_of_a_paused_instance_cancels_it_at_once(self):
        # Nobody runs a paused instance: a cancel left for its unpause would
        # leave it paused for good, with the cancel acknowledged.
        for name, target in self.objects.items():
            with self.subTest(via=name):
                instance = f"{name}-i"
                self.make("paused", instance)
                target.cancel(instance, "stop", "ops")
                status = self.objects["client"].status(instance)
                self.assertEqual((status.status, status.reason, status.cancelled_by), ("cancelled", "stop", "ops"))
                self.assertEqual(self.outcome(lambda: target.unpause(instance)), NOT_PAUSED.format("Cancelled"))
        if ON_POSTGRES:
            self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_signals"), [("0",)])


class Requests(DurableCase):
    def test_the_latest_request_of_a_kind_wins_and_absent_details_stay_absent(self):
        engine = PyDurableEngine(new_backend())
        for instance, calls, expected in [
            ("twice", [("first", "a"), ("second", "b")], ("second", "b")),
            ("bare", [(None, None)], (None, None)),
        ]:
            with self.subTest(instance):
                engine.run(WORKFLOW, instance, 1, REGISTRY)
                for reason, by in calls:
                    engine.pause(instance, reason, by)
                status = engine.resume(WORKFLOW, instance, REGISTRY)
                self.assertEqual((status.status, status.reason, status.paused_by), ("paused",) + expected)

    def test_a_request_for_what_already_holds_acts_on_nothing_later(self):
        # Accepted and kept nowhere: a second pause does not pause the
        # instance again once it is unpaused, and a second cancel leaves no
        # request behind.
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        engine.run(workflow, "i", 1, REGISTRY)
        engine.pause("i", "first")
        self.assertTrue(engine.resume(workflow, "i", REGISTRY).is_paused())
        self.assertIsNone(client.pause("i", "second"))
        engine.unpause("i")
        status = engine.resume(workflow, "i", REGISTRY)
        self.assertEqual((status.status, status.output), ("completed", 2))

        engine.run(workflow, "c", 1, REGISTRY)
        engine.cancel("c", "first")
        self.assertEqual(engine.resume(workflow, "c", REGISTRY).status, "cancelled")
        self.assertIsNone(client.cancel("c", "second"))
        if ON_POSTGRES:
            self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_signals"), [("0",)])

    def test_a_pause_pending_when_an_unpause_is_refused_still_applies(self):
        engine = PyDurableEngine(new_backend())
        workflow = build("wf", "a", ("delay", "d", 0.0), "b")
        engine.run(workflow, "i", 1, REGISTRY)
        engine.pause("i", "hold")
        with self.assertRaises(_tamzel.BackendError) as refused:
            engine.unpause("i")
        self.assertEqual(str(refused.exception), NOT_PAUSED.format("InProgress"))
        status = engine.resume(workflow, "i", REGISTRY)
        self.assertEqual((status.status, status.reason), ("paused", "hold"))

    def test_a_pending_request_is_not_applied_by_storing_it(self):
        backend = new_backend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        engine.run(WORKFLOW, "i", 1, REGISTRY)
        client.pause("i")
        client.cancel("i")
        self.assertEqual(client.status("i").status, "waiting")


# A run of four steps on PostgreSQL (database URL) in a fresh interpreter,
# printing the store's operations as its debug events; the step PAUSING
# holds its body until a client (with a runtime of its own) has stored a
# pause.
GUARD_SCRIPT = r'''
import threading
import _tamzel
_tamzel.init_tracing()
backend = _tamzel.PyPostgresBackend(URL, max_connections=4)
engine, client = _tamzel.PyDurableEngine(backend), _tamzel.PyWorkflowClient(backend)
builder = _tamzel.PyFlowBuilder("wf")
for name in "abcd":
    builder.then(name)

def body(name):
    def run(value):
        print("-- body", name, flush=True)
        if name == PAUSING:
            pauser = threading.Thread(target=client.pause, args=("i", "hold"))
            pauser.start()
            pauser.join()
        return value + name
    return run

status = engine.run(builder.build(), "i", "", {name: body(name) for name in "abcd"})
print("-- status", status.status, status.output, flush=True)
'''
STORE_EVENTS = {"checking for cancel and pause signals": "probe", "saving snapshot": "save"}


@only_on("postgres", "the PostgreSQL store tells whether a request waits as it saves")
class GuardOnPostgres(DurableCase):
    """A step's save tells whether a request waits, so the task after it
    needs no probe of its own: a run probes once, before its first body. A
    request stored while a body runs is still seen by that body's save and
    stops the run before the next body."""

    def operations(self, pausing_step):
        log = "tamzel_postgres::signal_store=debug,tamzel_postgres::snapshot_store=debug"
        script = f"URL = {database_url()!r}\nPAUSING = {pausing_step!r}\n" + GUARD_SCRIPT
        output = run_fresh(script, {"NO_COLOR": "1", "TAMZEL_LOG": log})
        seen = []
        for line in output.splitlines():
            if line.startswith("-- "):
                seen.append(line[3:])
            else:
                # An event inside a span is printed after the span's name.
                seen.extend(name for text, name in STORE_EVENTS.items() if line.endswith(f": {text}"))
        return seen

    def test_one_probe_per_run_and_a_request_made_during_a_body_stops_the_next(self):
        create = ["save"]  # the instance's first row
        cases = [
            # The last save is the completed state's.
            (None, ["probe", "body a", "save", "body b", "save", "body c", "save", "body d", "save", "save",
                    "status completed abcd"]),
            ("b", ["probe", "body a", "save", "body b", "save", "probe", "status paused None"]),
        ]
        for pausing_step, expected in cases:
            with self.subTest(pausing_step=pausing_step):
                self.assertEqual(self.operations(pausing_step), create + expected)


class Signals(DurableCase):
    def setUp(self):
        backend = self.engine_backend = new_backend()
        self.engine, self.client = PyDurableEngine(backend), PyWorkflowClient(backend)
        self.workflow = build("wf", "a", ("wait_for_signal", "s1", "go"), ("wait_for_signal", "s2", "go"), "b")
        self.seen = []
        self.registry = {"a": lambda v: v, "b": lambda v: self.seen.append(v) or v}

    def test_events_reach_the_waits_in_the_order_sent_through_either_class(self):
        self.engine.run(self.workflow, "i", 1, self.registry)
        self.engine.send_signal("i", "go", {"first": 1})
        self.client.send_signal("i", "go", None)
        self.engine.send_signal("i", "other", "ignored")
        status = self.engine.resume(self.workflow, "i", self.registry)
        self.assertEqual(status.output, None)
        self.assertEqual(self.client.get_task_result("i", "s1"), {"first": 1})
        self.assertEqual(self.client.get_task_result("i", "s2"), None)
        self.assertEqual(self.seen, [None])

    def test_an_event_for_an_instance_not_yet_there_is_kept_for_it(self):
        self.engine.send_signal("early", "go", "one")
        self.client.send_signal("early", "go", "two")
        self.assertEqual(self.engine.run(self.workflow, "early", 1, self.registry).output, "two")

    def test_an_event_sent_while_paused_at_its_wait_ends_the_wait_once_unpaused(self):
        """Sent while the instance is paused at its wait, the event is
        buffered; after the unpause a worker carries the instance on with it,
        though the wait has no timeout that would make a poll look at it."""
        workflow = build("waits", "a", ("wait_for_signal", "s", "go"), "b")
        self.assertTrue(self.engine.run(workflow, "i", 1, self.registry).is_awaiting_signal())
        self.client.pause("i")
        self.assertEqual(self.engine.resume(workflow, "i", self.registry).status, "paused")
        self.client.send_signal("i", "go", "sent while paused")
        self.client.unpause("i")
        handle = PyWorker("w", self.engine_backend, 0.005).start([(workflow, self.registry)])
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        wait_for(lambda: self.client.status("i").status == "completed", "completed")
        self.assertEqual(self.client.status("i").output, "sent while paused")
        self.assertEqual(self.seen, ["sent while paused"])

    def test_a_payload_json_refuses_is_raised_and_nothing_is_buffered(self):
        self.engine.run(self.workflow, "i", 1, self.registry)
        for target in (self.engine, self.client):
            with self.subTest(type(target).__name__), self.assertRaisesRegex(TypeError, "not JSON serializable"):
                target.send_signal("i", "go", {1, 2})
        self.assertTrue(self.engine.resume(self.workflow, "i", self.registry).is_awaiting_signal())


class Concurrency(DurableCase):
    """Eight threads, each with a client of its own, send requests to one
    instance while it runs; the run is resumed whenever it stops, until it
    ends. No request may fail for any reason but the instance's state, and
    the end must agree with what was asked: cancelled exactly when a cancel
    was accepted, every task run once and in order, no event lost."""

    THREADS = 8
    STEPS = 24
    # Refusals a request may meet while others change the instance.
    REFUSALS = ("Cannot pause workflow in state: Cancelled", NOT_PAUSED.format("InProgress"),
                NOT_PAUSED.format("Cancelled"))

    def test_requests_from_eight_threads_while_the_instance_runs(self):
        backend = new_backend()
        engine = PyDurableEngine(backend)
        clients = [PyWorkflowClient(backend) for _ in range(self.THREADS)]
        names = [f"t{i}" for i in range(self.STEPS)]
        # The instance cannot end before every thread is done: only the
        # driver sends the signal its last node waits for.
        workflow = build("wf", *names, ("wait_for_signal", "s", "go"))
        for round_ in range(4):
            with self.subTest(round=round_):
                self.run_round(engine, clients, workflow, names, f"i{round_}", cancelling=round_ >= 2)

    def run_round(self, engine, clients, workflow, names, instance, cancelling):
        calls = []

        def step(name):
            record = recording(calls, name)

            def body(value):
                time.sleep(0.001)
                return record(value)
            return body

        registry = {name: step(name) for name in names}
        unexpected, cancels, noise = [], [], []
        lock = threading.Lock()
        started = threading.Barrier(self.THREADS + 1)

        def requester(n, client):
            ops = ["pause", "signal", "unpause", "pause", "unpause", "signal"] * 3
            if cancelling and n < 2:
                ops.insert(8 + n, "cancel")
            started.wait()
            for k, op in enumerate(ops):
                try:
                    if op == "pause":
                        client.pause(instance, f"p{n}.{k}", f"thread {n}")
                    elif op == "unpause":
                        client.unpause(instance)
                    elif op == "cancel":
                        client.cancel(instance, f"c{n}.{k}", f"thread {n}")
                        with lock:
                            cancels.append((f"c{n}.{k}", f"thread {n}"))
                    else:
                        client.send_signal(instance, "noise", [n, k])
                        with lock:
                            noise.append([n, k])
                except Exception as error:  # anything but a refusal by state is a fault
                    if not (isinstance(error, _tamzel.BackendError) and str(error) in self.REFUSALS):
                        with lock:
                            unexpected.append(f"{op}: {type(error).__name__}: {error}")

        threads = [threading.Thread(target=requester, args=(n, c)) for n, c in enumerate(clients)]
        for thread in threads:
            thread.start()
        engine.run(build("wf", "t0"), f"{instance}-warm", 0, registry)  # connections ready before the race
        clients[0].submit(workflow, instance, 0)
        started.wait()
        status = engine.resume(workflow, instance, registry)
        while status.status not in ("completed", "cancelled", "failed"):
            if not any(thread.is_alive() for thread in threads) and status.is_awaiting_signal():
                engine.send_signal(instance, "go", "last")
            if status.is_paused():
                try:
                    engine.unpause(instance)
                except _tamzel.BackendError as error:
                    self.assertIn(str(error), self.REFUSALS)
                time.sleep(0.001)
            status = engine.resume(workflow, instance, registry)
        for thread in threads:
            thread.join()

        self.assertEqual(unexpected, [])
        self.assertEqual(status.status, "cancelled" if cancels else "completed")
        if cancels:
            self.assertIn((status.reason, status.cancelled_by), cancels)
        else:
            self.assertEqual(status.output, "last")
        # Each task at most once, in order; all of them unless cancelled.
        ran = [name for name, _ in calls[1:]]
        self.assertEqual(ran, names[:len(ran)] if cancels else names)
        if ON_POSTGRES:
            buffered = sql("SELECT payload FROM tamzel_workflow_events WHERE instance_id = $1 AND signal_name = 'noise'",
                           instance)
            self.assertEqual(len(buffered), len(noise))
            if not cancels:
                self.assertEqual(sql("SELECT kind FROM tamzel_workflow_signals WHERE instance_id = $1", instance), [])


if __name__ == "__main__":
    unittest.main()
