"""Generated workflows for the crash-recovery suites, and the child process
that runs them until it is killed.

A scenario is a pure function of its seed: the same seed gives the same
workflow and the same task bodies, in the parent (which runs the in-process
engine for the expected outcome) and in every child process. Bodies are pure
functions of (node, input), so a body that runs twice gives the same value
twice, and each call is appended to a log file (one JSON line, flushed before
the body returns) so the parent can count calls across processes that were
killed with SIGKILL.

Run as a script it is that child:
    crash_scenarios.py engine|worker URL SEED INSTANCE LOG KILL_AT KILL_MODE RESUME TTL
KILL_AT is the 1-based number of the body call (counted in this process) at
which the process kills itself, 0 for never. KILL_MODE "inflight" kills after
the call was logged (its result is never saved), "between" kills when the call
starts (the previous call's result has been saved)."""
import hashlib
import json
import os
import random
import signal
import sys
import time

from _tamzel import PyFlowBuilder

KEY_CHOICES = ("k0", "k1", "k2")


def digest(*parts):
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:12]


def recording_task(record):
    """A maker of plain bodies: each records its call, then answers a digest
    of its name and input."""
    def task(name):
        def body(value):
            record(name, value)
            return digest(name, value)
        return body
    return task


class Scenario:
    """A random valid workflow of tasks, forks with a join, keyed branches
    with and without default, loops under both limit policies, zero delays
    and child workflows, nested in each other."""

    def __init__(self, seed, max_depth=2, worker=False):
        # Worker scenarios are chains of tasks and delays that start with a
        # task: a worker has no rule for leaving a keyed branch, a loop or a
        # child workflow, hands a join the last branch's output rather than
        # the join input, and cannot start at a delay.
        self.worker = worker
        self.seed = seed
        self.rng = random.Random(seed)
        self.counter = 0
        self.loops = {}
        builder = PyFlowBuilder(f"crash{seed}")
        self._chain(builder, max_depth, self.rng.randint(2, 5), top=True)
        self.workflow = builder.build()
        self.input = {"seed": seed}

    def _name(self, kind):
        self.counter += 1
        return f"{kind}{self.counter}"

    def _chain(self, builder, depth, length, top=False):
        for _ in range(length):
            roll = self.rng.random() if depth > 0 else 0.0
            if self.worker and (roll >= 0.55 or self.counter == 0):
                roll = 0.0
            if not top and 0.67 <= roll < 0.79:
                # A child builder numbers its keyed branches from zero again,
                # and a parent whose own branch_0 came first refuses the
                # repeated id at build: keyed branches stay in the top-level
                # workflow. (A child's loops are renumbered after the
                # parent's, so loops may nest anywhere.)
                roll = 0.0
            if roll < 0.45:
                builder.then(self._name("t"))
            elif roll < 0.55:
                builder.delay(self._name("d"), 0.0)
            elif roll < 0.67:
                branches = [[(self._name("f"), None) for _ in range(self.rng.randint(1, 2))]
                            for _ in range(self.rng.randint(1, 3))]
                builder.add_fork(branches, self._name("j"))
            elif roll < 0.79:
                keys = self.rng.sample(KEY_CHOICES, self.rng.randint(1, 3))
                branches = [(key, [(self._name("b"), None) for _ in range(self.rng.randint(1, 2))])
                            for key in keys]
                default = [(self._name("x"), None)] if self.rng.random() < 0.6 else None
                builder.add_branch(branches, default)
            elif roll < 0.9:
                body = self._name("l")
                limit = self.rng.randint(1, 3)
                policy = self.rng.choice(["exit_with_last", "exit_with_last", "fail"])
                # The body stops at once or runs into the limit.
                self.loops[body] = self.rng.choice(["done", "again"])
                builder.add_loop(body, None, limit, policy)
            else:
                child = PyFlowBuilder(self._name("w"))
                self._chain(child, depth - 1, self.rng.randint(1, 3))
                builder.add_child_workflow(self._name("c"), child)

    def registry(self, record):
        """Bodies for every node; `record(name, value)` sees each call first."""
        scenario = self

        def task(name):
            def body(value):
                record(name, value)
                if name in scenario.loops:
                    # The value handed on depends on the input, so a loop
                    # resumed with the wrong value for its next iteration
                    # ends with another output.
                    return {"_loop": scenario.loops[name], "value": digest(name, value)}
                return digest(name, value)
            return body

        def key_fn(value):
            record("key_fn", value)
            return KEY_CHOICES[int(digest("key", value), 16) % len(KEY_CHOICES)]

        registry = {f"branch_{i}::key_fn": key_fn for i in range(64)}
        for i in range(1, self.counter + 1):
            for kind in "tfjblxw":
                registry[f"{kind}{i}"] = task(f"{kind}{i}")
        return registry


class EveryKind:
    """One fixed workflow with a node of every kind the recovery paths know:
    a fork whose branches hold several tasks, a keyed branch with a chain of
    two, a loop whose body counts on from its input, a child workflow, and a
    signal wait whose event is sent before the run. Same interface as
    Scenario."""

    SEED = -1

    def __init__(self):
        self.seed = self.SEED
        builder = PyFlowBuilder("every-kind")
        builder.then("t1")
        builder.add_fork([[("f1", None), ("f2", None), ("f3", None)], [("f4", None), ("f5", None)]], "j1")
        self.branch = builder.add_branch([(key, [(f"b{key}", None), (f"x{key}", None)]) for key in KEY_CHOICES])
        builder.add_loop("count", None, 5, "fail")
        child = PyFlowBuilder("child")
        child.then("c1")
        child.then("c2")
        builder.add_child_workflow("w1", child)
        builder.wait_for_signal("s1", "go")
        builder.then("t2")
        self.workflow = builder.build()
        self.input = {"seed": self.seed}
        self.events = [("go", {"event": 1})]

    def registry(self, record):
        task = recording_task(record)

        def count(value):
            record("count", value)
            n = value.get("n", 0) if isinstance(value, dict) else 0
            return {"_loop": "again" if n < 2 else "done", "value": {"n": n + 1, "from": digest(value)}}

        def key_fn(value):
            record("key_fn", value)
            return KEY_CHOICES[int(digest("key", value), 16) % len(KEY_CHOICES)]

        registry = {name: task(name) for name in ("t1", "f1", "f2", "f3", "f4", "f5", "j1", "c1", "c2", "t2")}
        registry.update({f"{kind}{key}": task(f"{kind}{key}") for kind in "bx" for key in KEY_CHOICES})
        registry["count"] = count
        registry[self.branch + "::key_fn"] = key_fn
        # The in-process engine has no signal waits: its stand-in hands on
        # the event the durable run is sent.
        registry["s1"] = lambda value: self.events[0][1]
        return registry

    def in_process_workflow(self):
        builder = PyFlowBuilder("every-kind")
        builder.then("t1")
        builder.add_fork([[("f1", None), ("f2", None), ("f3", None)], [("f4", None), ("f5", None)]], "j1")
        builder.add_branch([(key, [(f"b{key}", None), (f"x{key}", None)]) for key in KEY_CHOICES])
        builder.add_loop("count", None, 5, "fail")
        child = PyFlowBuilder("child")
        child.then("c1")
        child.then("c2")
        builder.add_child_workflow("w1", child)
        builder.then("s1")
        builder.then("t2")
        return builder.build()


class RetriedInBranch:
    """A task that always fails, retried three times, inside a fork branch
    (seed -2) or a keyed branch's chosen chain (seed -3). Same interface as
    Scenario."""

    FORK, KEYED = -2, -3
    MAX_RETRIES = 3

    def __init__(self, seed):
        from _tamzel import PyRetryPolicy, PyTaskMetadata
        self.seed = seed
        retried = PyTaskMetadata(retries=PyRetryPolicy(max_retries=self.MAX_RETRIES, initial_delay_secs=0.001,
                                                       backoff_multiplier=1.0))
        builder = PyFlowBuilder(f"retried{-seed}")
        builder.then("t1")
        if seed == self.FORK:
            builder.add_fork([[("f1", None)], [("r1", retried), ("f2", None)]], "j1")
        else:
            self.branch = builder.add_branch([(KEY_CHOICES[0], [("r1", retried), ("f2", None)])])
        builder.then("t2")
        self.workflow = builder.build()
        self.input = {"seed": seed}

    def registry(self, record):
        task = recording_task(record)

        def failing(value):
            record("r1", value)
            raise ValueError("always fails")

        def key_fn(value):
            record("key_fn", value)
            return KEY_CHOICES[0]

        registry = {name: task(name) for name in ("t1", "f1", "f2", "j1", "t2")}
        registry["r1"] = failing
        if self.seed == self.KEYED:
            registry[self.branch + "::key_fn"] = key_fn
        return registry


def scenario_of(seed, worker=False):
    if seed == EveryKind.SEED:
        return EveryKind()
    if seed in (RetriedInBranch.FORK, RetriedInBranch.KEYED):
        return RetriedInBranch(seed)
    return Scenario(seed, worker=worker)


def expected(scenario):
    """(outcome, calls) of the in-process engine: ("completed", output) or
    ("failed", error text), and the list of (name, input) calls."""
    from _tamzel import PyWorkflowEngine, WorkflowError
    calls = []
    registry = scenario.registry(lambda name, value: calls.append((name, value)))
    workflow = scenario.in_process_workflow() if hasattr(scenario, "in_process_workflow") else scenario.workflow
    try:
        outcome = ("completed", PyWorkflowEngine().run(workflow, scenario.input, registry))
    except WorkflowError as error:
        # The in-process engine adds the body's traceback, which a durable
        # status leaves out.
        outcome = ("failed", str(error).split("\n\nTraceback (most recent call last):", 1)[0])
    return outcome, calls


def read_calls(path, instance):
    """The (name, input) calls logged for `instance`; a torn last line (the
    process died inside the write) is not a call the parent can rely on."""
    calls = []
    if not os.path.exists(path):
        return calls
    with open(path) as f:
        for line in f:
            try:
                who, name, value = json.loads(line)
            except ValueError:
                continue
            if who == instance:
                calls.append((name, value))
    return calls


def child(mode, url, seed, instance, log_path, kill_at, kill_mode, resume, ttl):
    from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient
    scenario = scenario_of(seed, worker=mode == "worker")
    count = [0]
    log = open(log_path, "a")

    def record(name, value):
        count[0] += 1
        if count[0] == kill_at and kill_mode == "between":
            os.kill(os.getpid(), signal.SIGKILL)
        log.write(json.dumps([instance, name, value]) + "\n")
        log.flush()
        if count[0] == kill_at and kill_mode == "inflight":
            os.kill(os.getpid(), signal.SIGKILL)

    registry = scenario.registry(record)
    backend = PyPostgresBackend(url, max_connections=3)
    if mode == "engine":
        engine = PyDurableEngine(backend)
        if not resume:
            for name, payload in getattr(scenario, "events", []):
                engine.send_signal(instance, name, payload)
        if resume:
            status = engine.resume(scenario.workflow, instance, registry)
        else:
            status = engine.run(scenario.workflow, instance, scenario.input, registry)
        print(json.dumps([status.status, status.output, status.error]))
        return
    client = PyWorkflowClient(backend)
    if not resume:
        client.submit(scenario.workflow, instance, scenario.input)
    handle = PyWorker(f"crash-{os.getpid()}", backend, 0.05, ttl).start([(scenario.workflow, registry)])
    try:
        while client.status(instance).status not in ("completed", "failed", "cancelled"):
            time.sleep(0.01)
    finally:
        handle.shutdown()
        handle.join()
    status = client.status(instance)
    print(json.dumps([status.status, status.output, status.error]))


if __name__ == "__main__":
    mode, url, seed, instance, log_path, kill_at, kill_mode, resume, ttl = sys.argv[1:]
    child(mode, url, int(seed), instance, log_path, int(kill_at), kill_mode, resume == "1", float(ttl))
