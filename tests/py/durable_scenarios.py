"""Generated durable scenarios: random but valid workflows built from every
node kind, driven through PyDurableEngine on the in-memory backend with
parks, signals, pause/cancel requests and flaky bodies, and checked against
the in-process engine run of the same workflow.

Used by test_durable_scenarios (a fixed set of seeds) and runnable by hand to
explore more seeds: `python3.13 durable_scenarios.py FIRST COUNT`."""
import hashlib
import json
import random
import sys
import threading
import time

from _tamzel import BackendError, PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyWorkflowClient, PyWorkflowEngine

from durable_support import quick_retries

NO_MATCH = "no-such-key"


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:10]


class Flaky(Exception):
    pass


# ---------------------------------------------------------------------------
# Generation. A step is a tuple:
#   ("task", id, retry)                 retry: None or (max_retries, failures)
#   ("fork", [[task, ...], ...], join)  tasks and join are ("task", id, retry)
#   ("branch", id, [(key, [task, ...])], default [task, ...] or None)
#   ("loop", id, body, max, policy, target)
#   ("delay", id, seconds)
#   ("signal", id, name, timeout, payload)
#   ("child", id, [step, ...])
# ---------------------------------------------------------------------------
class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = 0
        self.used = set()
        self.signal_names = []

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def task(self, flaky_ok=True):
        retry = None
        if flaky_ok and self.rng.random() < 0.2:
            max_retries = self.rng.randint(0, 3)
            retry = (max_retries, self.rng.choice(range(0, 5)))
        return ("task", self.fresh("t"), retry)

    def chain(self, low=1, high=2):
        return [self.task() for _ in range(self.rng.randint(low, high))]

    def steps(self, depth, counters):
        """counters: the builder's own branch/loop counters, which decide the
        generated ids; an id already used elsewhere would share its results."""
        out = []
        for _ in range(self.rng.randint(1, 5 if depth == 0 else 3)):
            kinds = ["task", "task", "fork", "branch", "loop", "delay", "signal"]
            if depth < 2:
                kinds.append("child")
            kind = self.rng.choice(kinds)
            if kind == "task":
                out.append(self.task())
            elif kind == "fork":
                branches = [self.chain() for _ in range(self.rng.randint(1, 3))]
                out.append(("fork", branches, self.task()))
            elif kind == "branch":
                branch_id = f"branch_{counters['branch']}"
                if branch_id in self.used:
                    out.append(self.task())
                    continue
                counters["branch"] += 1
                self.used.add(branch_id)
                keys = [(f"k{n}", self.chain()) for n in range(self.rng.randint(1, 3))]
                default = self.chain() if self.rng.random() < 0.5 else None
                out.append(("branch", branch_id, keys, default))
            elif kind == "loop":
                loop_id = f"loop_{counters['loop']}"
                if loop_id in self.used:
                    out.append(self.task())
                    continue
                counters["loop"] += 1
                self.used.add(loop_id)
                maximum = self.rng.randint(1, 4)
                policy = self.rng.choice(["fail", "exit_with_last"])
                target = self.rng.randint(1, maximum + 1)
                out.append(("loop", loop_id, self.task(), maximum, policy, target))
            elif kind == "delay":
                out.append(("delay", self.fresh("d"), self.rng.choice([0.0, 0.0, 0.01, 0.03])))
            elif kind == "signal":
                if self.signal_names and self.rng.random() < 0.3:
                    name = self.rng.choice(self.signal_names)
                else:
                    name = self.fresh("sig")
                    self.signal_names.append(name)
                signal_id = self.fresh("s")
                if self.rng.random() < 0.15:
                    # Never sent: it times out, and the next task gets None.
                    out.append(("signal", signal_id, self.fresh("silent"), 0.0, None))
                    continue
                timeout = self.rng.choice([None, 3600.0])
                out.append(("signal", signal_id, name, timeout, {"payload": signal_id}))
            else:
                out.append(("child", self.fresh("c"), self.steps(depth + 1, {"branch": 0, "loop": 0})))
        return out


def walk(steps):
    """Every step, children included, in definition order."""
    for step in steps:
        yield step
        if step[0] == "child":
            yield from walk(step[2])


def metadata(retry):
    return quick_retries(None if retry is None else retry[0])


def build(name, steps, signals_as_tasks):
    builder = PyFlowBuilder(name)
    for step in steps:
        kind = step[0]
        if kind == "task":
            builder.then(step[1], metadata(step[2]))
        elif kind == "fork":
            branches = [[(t[1], metadata(t[2])) for t in chain] for chain in step[1]]
            builder.add_fork(branches, step[2][1], metadata(step[2][2]))
        elif kind == "branch":
            keyed = [(key, [(t[1], metadata(t[2])) for t in chain]) for key, chain in step[2]]
            default = None if step[3] is None else [(t[1], metadata(t[2])) for t in step[3]]
            assert builder.add_branch(keyed, default) == step[1]
        elif kind == "loop":
            body = step[2]
            assert builder.add_loop(body[1], metadata(body[2]), step[3], step[4]) == step[1]
        elif kind == "delay":
            builder.delay(step[1], step[2])
        elif kind == "signal":
            if signals_as_tasks:
                builder.then(step[1])
            else:
                builder.wait_for_signal(step[1], step[2], step[3])
        else:
            builder.add_child_workflow(step[1], build(step[1], step[2], signals_as_tasks)[1])
    return builder.build(), builder


# ---------------------------------------------------------------------------
# Bodies. One Bodies object serves one whole run (all its resumes), so its
# counters see every call the engine makes for the instance.
# ---------------------------------------------------------------------------
class Bodies:
    def __init__(self, steps, trigger=None, engine=None, instance=None):
        self.calls = {}          # task id -> successful calls
        self.attempts = {}       # task id -> all calls, failed ones included
        self.failing = {}        # task id -> failures since its last success
        self.outputs = {}        # task id -> its last output
        self.loop_first = {}     # loop body id -> digest of the first iteration's input
        self.trigger = trigger   # (task id, "pause" | "cancel"), fired from another thread on its first call
        self.engine, self.instance = engine, instance
        self.signal_hook = None  # sends the signals still to send, set by the driver
        self.registry = {}
        for step in walk(steps):
            kind = step[0]
            if kind == "task":
                self.add_task(step)
            elif kind == "fork":
                for chain in step[1]:
                    for task in chain:
                        self.add_task(task)
                self.add_task(step[2])
            elif kind == "branch":
                for _, chain in step[2]:
                    for task in chain:
                        self.add_task(task)
                for task in step[3] or []:
                    self.add_task(task)
                keys = [key for key, _ in step[2]] + ([NO_MATCH] if step[3] is not None else [])
                self.registry[f"{step[1]}::key_fn"] = self.key_fn(keys)
            elif kind == "loop":
                self.add_task(step[2], loop=(step[5],))
            elif kind == "signal":
                # Only the in-process form calls it: there the wait is a task
                # handing on the payload the durable run is sent (None for a
                # wait that times out).
                self.registry[step[1]] = lambda value, p=step[4]: p

    def key_fn(self, keys):
        return lambda value: keys[int(digest(value), 16) % len(keys)]

    def add_task(self, task, loop=None):
        task_id, retry = task[1], task[2]
        if loop is None:
            body = lambda value, t=task_id: {"t": t, "h": digest(value)}
        else:
            target = loop[0]

            def body(value, t=task_id):
                # Decides by its own call count, and reads its input only in
                # the first iteration: a loop resumed between iterations hands
                # the walk's input to the next one, as its values are not kept.
                n = self.calls.get(t, 0)
                if n == 0:
                    self.loop_first[t] = digest(value)
                out = {"t": t, "n": n, "first": self.loop_first.get(t)}
                return {"_loop": "again" if n + 1 < target else "done", "value": out}
        self.registry[task_id] = self.wrap(task_id, retry, body)

    def wrap(self, task_id, retry, body):
        def call(value):
            attempt = self.attempts.get(task_id, 0)
            self.attempts[task_id] = attempt + 1
            if self.trigger is not None and self.trigger[0] == task_id and attempt == 0:
                self.fire(self.trigger[1])
            # Each execution (each loop iteration too) fails its first attempts.
            failed = self.failing.get(task_id, 0)
            if retry is not None and failed < retry[1]:
                self.failing[task_id] = failed + 1
                raise Flaky(f"attempt {failed + 1}")
            self.failing[task_id] = 0
            out = body(value)
            self.calls[task_id] = self.calls.get(task_id, 0) + 1
            self.outputs[task_id] = out
            return out
        return call

    def fire(self, kind):
        # A request from another thread while the body runs, as an operator
        # would place it; the engine refuses such calls from the body itself.
        errors = []

        def send():
            try:
                if kind == "signal":
                    self.signal_hook()
                else:
                    getattr(self.engine, kind)(self.instance, f"{kind} reason", "fuzzer")
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        thread = threading.Thread(target=send)
        thread.start()
        thread.join()
        if errors:
            raise AssertionError(f"{kind} from another thread failed: {errors[0]!r}")


# ---------------------------------------------------------------------------
# One scenario.
# ---------------------------------------------------------------------------
class Scenario:
    def __init__(self, seed):
        self.seed = seed
        gen = Generator(seed)
        rng = gen.rng
        self.steps = gen.steps(0, {"branch": 0, "loop": 0})
        self.input = {"seed": seed}
        self.rng = rng
        task_ids = [t for t in self.all_task_ids()]
        self.trigger = None
        if rng.random() < 0.3 and task_ids:
            self.trigger = (rng.choice(task_ids), rng.choice(["pause", "pause", "cancel", "signal"]))
        self.between = rng.random() < 0.4      # requests placed between resumes
        self.start_by_submit = rng.random() < 0.3
        self.signals = [(s[2], s[4]) for s in walk(self.steps) if s[0] == "signal" and s[4] is not None]

    def all_task_ids(self):
        for step in walk(self.steps):
            if step[0] == "task":
                yield step[1]
            elif step[0] == "fork":
                yield from (t[1] for chain in step[1] for t in chain)
                yield step[2][1]
            elif step[0] == "branch":
                yield from (t[1] for _, chain in step[2] for t in chain)
                yield from (t[1] for t in step[3] or [])
            elif step[0] == "loop":
                yield step[2][1]

    def plain_task_ids(self):
        """Tasks whose stored result is their output once the run is over:
        every task but loop bodies (cleared after each iteration)."""
        for step in walk(self.steps):
            if step[0] == "task":
                yield step[1]
            elif step[0] == "fork":
                yield from (t[1] for chain in step[1] for t in chain)
                yield step[2][1]
            elif step[0] == "branch":
                yield from (t[1] for _, chain in step[2] for t in chain)
                yield from (t[1] for t in step[3] or [])

    def expected(self):
        workflow, _ = build("wf", self.steps, signals_as_tasks=True)
        bodies = Bodies(self.steps)
        try:
            output = PyWorkflowEngine().run(workflow, self.input, bodies.registry)
            outcome = ("completed", output)
        except Exception as error:  # noqa: BLE001 - any failure is an outcome
            outcome = ("failed", str(error).split("\n")[0])
        return outcome, bodies.calls, bodies.attempts

    def drive(self):
        """Runs the durable instance to its end; returns (final status, bodies, log)."""
        backend = PyInMemoryBackend()
        engine, client = PyDurableEngine(backend), PyWorkflowClient(backend)
        workflow, _ = build("wf", self.steps, signals_as_tasks=False)
        instance = f"inst-{self.seed}"
        bodies = Bodies(self.steps, self.trigger, engine, instance)
        rng = self.rng
        pending = list(self.signals)
        log = []

        def send_some(up_to_name=None):
            while pending:
                name, payload = pending[0]
                if up_to_name is None and rng.random() < 0.5:
                    return
                pending.pop(0)
                engine.send_signal(instance, name, payload)
                log.append(("signal", name, payload))
                if up_to_name is not None and name == up_to_name:
                    return

        bodies.signal_hook = lambda: send_some(None if rng.random() < 0.5 else pending[0][0] if pending else None)

        if self.start_by_submit:
            client.submit(workflow, instance, self.input)
            send_some()
            status = engine.resume(workflow, instance, bodies.registry)
        else:
            status = engine.run(workflow, instance, self.input, bodies.registry)
        log.append(("status", status.status))
        cancelled_between = False
        for _ in range(300):
            if status.status in ("completed", "failed", "cancelled"):
                break
            if status.status == "paused":
                send_some()
                if self.between and rng.random() < 0.2:
                    engine.cancel(instance, "while paused", "fuzzer")
                    log.append(("cancel",))
                    cancelled_between = True
                else:
                    engine.unpause(instance)
                    log.append(("unpause",))
            elif status.status == "awaiting_signal":
                if status.signal_name.startswith("silent"):
                    time.sleep(0.002)
                elif not any(name == status.signal_name for name, _ in pending):
                    raise AssertionError(f"parked on {status.signal_name!r} whose events were all sent: {log}")
                else:
                    send_some(status.signal_name)
            elif status.status == "waiting":
                send_some()
                time.sleep(0.005)
            else:
                raise AssertionError(f"unexpected status {status.status!r}")
            if self.between and rng.random() < 0.25:
                kind = rng.choice(["pause", "pause", "cancel"])
                try:
                    getattr(engine, kind)(instance, "between", "fuzzer")
                except BackendError as refused:
                    # An unpause ends the wait its instance was paused at with a
                    # signal sent meanwhile, and that may end the run: a request
                    # for a finished instance is refused, like any.
                    if client.status(instance).status not in ("completed", "failed", "cancelled"):
                        raise
                    log.append((kind, str(refused)))
                else:
                    log.append((kind,))
                    cancelled_between |= kind == "cancel"
            status = engine.resume(workflow, instance, bodies.registry)
            log.append(("status", status.status))
        else:
            raise AssertionError(f"instance never ended: {log}")
        stored = client.status(instance)
        if (stored.status, stored.output) != (status.status, status.output):
            raise AssertionError(f"stored status {stored.status} {stored.output!r} differs from "
                                 f"{status.status} {status.output!r}")
        calls_before = dict(bodies.attempts)
        again = engine.resume(workflow, instance, bodies.registry)
        if (again.status, again.output, again.error) != (status.status, status.output, status.error):
            raise AssertionError(f"a finished instance answered {again.status} {again.output!r} on resume; {log}")
        if bodies.attempts != calls_before:
            raise AssertionError(f"a finished instance ran bodies on resume; {log}")
        if status.status == "completed":
            for task_id in self.plain_task_ids():
                if task_id in bodies.outputs:
                    saved = client.get_task_result(instance, task_id)
                    if saved != bodies.outputs[task_id]:
                        raise AssertionError(f"{task_id} saved {saved!r}, returned {bodies.outputs[task_id]!r}; "
                                             f"seed {self.seed}: {self.steps!r} {log}")
        return status, bodies, log, cancelled_between

    def check(self):
        outcome, calls, attempts = self.expected()
        status, bodies, log, cancelled_between = self.drive()
        where = f"seed {self.seed}: {self.steps!r}\ntrigger {self.trigger}, log {log}"
        cancelled = cancelled_between or (self.trigger is not None and self.trigger[1] == "cancel")
        for task_id, count in bodies.calls.items():
            if count > calls.get(task_id, 0):
                raise AssertionError(f"{task_id} ran {count} times, expected {calls.get(task_id, 0)}; {where}")
        if status.status == "cancelled":
            if not cancelled:
                raise AssertionError(f"cancelled without a request; {where}")
            return
        if outcome[0] == "completed":
            if (status.status, status.output) != outcome:
                raise AssertionError(f"got {status.status} {status.output!r} error={status.error!r}, "
                                     f"expected {outcome!r}; {where}")
            if bodies.calls != calls:
                raise AssertionError(f"calls {bodies.calls}, expected {calls}; {where}")
            if bodies.attempts != attempts:
                raise AssertionError(f"attempts {bodies.attempts}, expected {attempts}; {where}")
        else:
            if status.status != "failed":
                raise AssertionError(f"got {status.status} {status.output!r}, expected {outcome!r}; {where}")
            if status.error != outcome[1]:
                raise AssertionError(f"error {status.error!r}, expected {outcome[1]!r}; {where}")


def main(first, count):
    failures = 0
    for seed in range(first, first + count):
        try:
            Scenario(seed).check()
        except AssertionError as error:
            failures += 1
            print(f"FAIL {error}\n")
        except Exception as error:  # noqa: BLE001 - exploration report
            failures += 1
            print(f"ERROR seed {seed}: {error!r}\n")
    print(f"{failures} of {count} failed")


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
