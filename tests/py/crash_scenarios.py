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
            if not top and 0.67 <= roll < 0.9:
                # A child builder numbers its branches and loops from zero
                # again, and equal node ids share one stored result: keyed
                # branches and loops stay in the top-level workflow.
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
                if name in scenario.loops:
                    # A loop resumed between iterations hands its body the
                    # walk's input (the values passed between iterations are
                    # not saved), so a body's decision and value never depend
                    # on its input, and its calls are counted without it.
                    record(name, "*")
                    return {"_loop": scenario.loops[name], "value": digest(name)}
                record(name, value)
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


def expected(scenario):
    """(outcome, calls) of the in-process engine: ("completed", output) or
    ("failed", error text), and the list of (name, input) calls."""
    from _tamzel import PyWorkflowEngine, WorkflowError
    calls = []
    registry = scenario.registry(lambda name, value: calls.append((name, value)))
    try:
        outcome = ("completed", PyWorkflowEngine().run(scenario.workflow, scenario.input, registry))
    except WorkflowError as error:
        outcome = ("failed", str(error))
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
    scenario = Scenario(seed, worker=mode == "worker")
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
