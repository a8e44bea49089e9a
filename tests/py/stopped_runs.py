"""Durable runs stopped where the engine leaves them, taken up by a worker.

A PyDurableEngine run that stops (a body raises KeyboardInterrupt, which
the engine treats as a stop, not a failure) leaves its instance in progress
as last saved: at a task, at a fork's join with the branches' outputs, or
parked at a delay or a signal wait. A worker serving the workflow must take
each of them up and end it as `resume` ends a twin instance stopped at the
same place, running no body whose result was saved (a finished branch
included) again."""
import collections

from _tamzel import PyDurableEngine, PyFlowBuilder, PyWorker, PyWorkflowClient, get_task_context

from durable_support import wait_for


def forked():
    """a -> fork[[b1], [b2]] -> c (the join) -> d"""
    builder = PyFlowBuilder("stopped-fork")
    builder.then("a")
    builder.add_fork([[("b1", None)], [("b2", None)]], "c")
    builder.then("d")
    return builder.build()


def delayed():
    builder = PyFlowBuilder("stopped-delay")
    builder.then("a")
    builder.delay("pause", 0.2)
    builder.then("e")
    return builder.build()


def signalled():
    builder = PyFlowBuilder("stopped-signal")
    builder.then("a")
    builder.wait_for_signal("wait", "go", None)
    builder.then("e")
    return builder.build()


FORKED, DELAYED, SIGNALLED = forked(), delayed(), signalled()

# Where the durable run stops: inside a body (it raises KeyboardInterrupt on
# its first call), or, with no body named, at its own park.
CASES = [
    # (name, workflow, body the run stops in, signal payload to send)
    ("in a", FORKED, "a", None),
    ("in b1", FORKED, "b1", None),
    ("in b2, b1 finished", FORKED, "b2", None),
    ("in the join c, both branches finished", FORKED, "c", None),
    ("in d", FORKED, "d", None),
    ("parked at a delay", DELAYED, None, None),
    ("parked at a signal wait", SIGNALLED, None, 5),
]
WORKFLOWS = [(FORKED, ("a", "b1", "b2", "c", "d")), (DELAYED, ("a", "e")), (SIGNALLED, ("a", "e"))]


def bodies_of(workflow):
    return next(names for known, names in WORKFLOWS if known is workflow)


class Bodies:
    """The bodies of every workflow above, counting their calls per instance;
    a body stops the run (KeyboardInterrupt) at the first call for an
    instance it was told to stop."""

    def __init__(self):
        self.calls = collections.Counter()
        self.stops = set()

    def body(self, name, compute):
        def run(value):
            instance = get_task_context().instance_id
            self.calls[(instance, name)] += 1
            if (instance, name) in self.stops:
                self.stops.discard((instance, name))
                raise KeyboardInterrupt
            return compute(value)
        return run

    def registry(self):
        return {
            "a": self.body("a", lambda v: v + 1),
            "b1": self.body("b1", lambda v: v * 10),
            "b2": self.body("b2", lambda v: v + 100),
            "c": self.body("c", lambda joined: [joined["b1"], joined["b2"]]),
            "d": self.body("d", lambda v: {"d": v}),
            "e": self.body("e", lambda v: ["e", v]),
        }

    def of(self, instance, workflow):
        return {name: self.calls[(instance, name)] for name in bodies_of(workflow)}


def stop(engine, client, bodies, workflow, instance, stopped_in, payload):
    """Runs `instance` durably until it stops where the case says."""
    registry = bodies.registry()
    if stopped_in is None:
        status = engine.run(workflow, instance, 1, registry).status
        assert status in ("waiting", "awaiting_signal"), status
        if payload is not None:
            client.send_signal(instance, "go", payload)
        return
    bodies.stops.add((instance, stopped_in))
    try:
        engine.run(workflow, instance, 1, registry)
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError(f"the run of {instance} was not stopped in {stopped_in}")
    assert client.status(instance).status == "in_progress"


def resumed(engine, bodies, workflow, instance):
    """What `resume` makes of a stopped twin, once its park (if any) is over."""
    outcome = []

    def ended():
        status = engine.resume(workflow, instance, bodies.registry())
        outcome[:] = [status]
        return status.status not in ("waiting", "awaiting_signal")

    wait_for(ended, "resumed past its park")
    return outcome[0].status, outcome[0].output


def run(test, backend, make_id):
    """Every case on one backend: each instance is stopped, its twin
    stopped alike and resumed, then one worker serving the workflows takes
    up the stopped instances."""
    engine = PyDurableEngine(backend)
    client = PyWorkflowClient(backend)
    bodies = Bodies()
    stopped = []
    for name, workflow, stopped_in, payload in CASES:
        instance, twin = make_id("stopped"), make_id("twin")
        stop(engine, client, bodies, workflow, instance, stopped_in, payload)
        stop(engine, client, bodies, workflow, twin, stopped_in, payload)
        stopped.append((name, workflow, stopped_in, instance, resumed(engine, bodies, workflow, twin)))

    registry = bodies.registry()
    handle = PyWorker("taker", backend, poll_interval_secs=1.0).start(
        [(workflow, registry) for workflow, _ in WORKFLOWS])
    try:
        for name, workflow, stopped_in, instance, (want_status, want_output) in stopped:
            with test.subTest(name):
                wait_for(lambda: client.status(instance).status not in ("in_progress", "waiting", "awaiting_signal"),
                         lambda: f"taken up to its end: {client.status(instance).status}, calls "
                                 f"{bodies.of(instance, workflow)}")
                status = client.status(instance)
                test.assertEqual((status.status, status.output), (want_status, want_output))
                # Each body ran once, the one the run stopped in once more;
                # a finished branch never again.
                want_calls = {body: 1 + (body == stopped_in) for body in bodies_of(workflow)}
                test.assertEqual(bodies.of(instance, workflow), want_calls)
    finally:
        handle.shutdown()
        test.assertIsNone(handle.join())
