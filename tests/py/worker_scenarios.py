"""Generated pooled runs cross-checked against the durable engine: random
workflows of every node kind pooled workers accept (task chains, forks with
multi-task branches, retried and always-failing tasks, delays, signal waits
with and without a timeout), each instance run by two workers and, with the
same input and the same signals, by PyDurableEngine on the same backend. The
final status, output and error of both runs must be equal, and no body may
run more often than its retry policy allows.

Each scenario is deterministic in its seed: the workflows, the inputs, which
bodies fail and how often, and which signals are sent and when. Only the
interleaving of the workers is left to the machine, and the outcome may not
depend on it."""
import collections
import contextlib
import os
import random
import threading
import time
from dataclasses import dataclass, field

from _tamzel import PyDurableEngine, PyFlowBuilder, PyWorker, PyWorkflowClient, get_task_context

from durable_support import quick_retries, wait_for

POLL = 0.002
GIVE_UP = float(os.environ.get("TAMZEL_SCENARIO_GIVE_UP", 60))  # only keeps a broken pool from hanging the suite
ALWAYS = 10**9  # a task that never succeeds
RETRY_CHOICES = [None, 0, 1, 2, 3]


@dataclass
class Task:
    id: str
    fails: int = 0                 # calls that raise before one succeeds
    max_retries: int | None = None  # None: no retry policy

    def calls_allowed(self):
        return 1 + (self.max_retries or 0)


@dataclass
class Fork:
    branches: list                 # lists of Task
    join: Task


@dataclass
class Delay:
    id: str
    seconds: float


@dataclass
class Signal:
    id: str
    name: str
    timeout: float | None


@dataclass
class Workflow:
    name: str
    steps: list
    tasks: dict = field(default_factory=dict)  # id -> Task

    def signals(self):
        return [s for s in self.steps if isinstance(s, Signal)]


class Generator:
    """Random workflows that pooled workers accept: a task first, and never
    two waits in a row."""

    def __init__(self, rng, name):
        self.rng, self.name = rng, name
        self.counter = 0
        self.workflow = Workflow(name, [])

    def fresh(self, kind):
        self.counter += 1
        return f"{self.name}_{kind}{self.counter}"

    def task(self):
        task = Task(self.fresh("t"))
        roll = self.rng.random()
        if roll < 0.25:
            task.max_retries = self.rng.choice(RETRY_CHOICES)
            task.fails = self.rng.randint(1, 3)
        elif roll < 0.3:
            task.max_retries = self.rng.choice(RETRY_CHOICES[:3])
            task.fails = ALWAYS
        self.workflow.tasks[task.id] = task
        return task

    def build(self):
        steps = [self.task()]
        for _ in range(self.rng.randint(0, 6)):
            kinds = ["task"] * 4 + ["fork"] * 3
            if not isinstance(steps[-1], (Delay, Signal)):
                kinds += ["delay"] * 2 + ["signal"] * 3
            kind = self.rng.choice(kinds)
            if kind == "task":
                steps.append(self.task())
            elif kind == "fork":
                branches = [[self.task() for _ in range(self.rng.randint(1, 3))]
                            for _ in range(self.rng.randint(1, 3))]
                steps.append(Fork(branches, self.task()))
            elif kind == "delay":
                steps.append(Delay(self.fresh("d"), self.rng.choice([0.0, 0.001, 0.005])))
            else:
                # Names are shared now and then, so buffered payloads of one
                # name are taken oldest first by successive waits.
                name = self.rng.choice(["go", "approve", self.fresh("n")])
                steps.append(Signal(self.fresh("s"), name, self.rng.choice([None, 3600.0, 0.01])))
        self.workflow.steps = steps
        return self.workflow


def metadata(task):
    return quick_retries(task.max_retries)


def build(workflow):
    builder = PyFlowBuilder(workflow.name)
    for s in workflow.steps:
        if isinstance(s, Task):
            builder.then(s.id, metadata(s))
        elif isinstance(s, Fork):
            builder.add_fork([[(t.id, metadata(t)) for t in b] for b in s.branches], s.join.id, metadata(s.join))
        elif isinstance(s, Delay):
            builder.delay(s.id, s.seconds)
        else:
            builder.wait_for_signal(s.id, s.name, s.timeout)
    return builder.build()


class Recorder:
    """The bodies of one scenario, shared by the workers' and the durable
    runs: each records (instance, task, input) and raises on its first
    `fails` calls per instance. Every output names its task and its input,
    so outputs tell which bodies ran on which values."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []

    def body(self, task):
        def call(value):
            instance = get_task_context().instance_id
            with self.lock:
                self.calls.append((instance, task.id, value))
                n = sum(1 for c in self.calls if c[0] == instance and c[1] == task.id)
            if n <= task.fails:
                raise ValueError(f"{task.id} failing on call {n}")
            return [task.id, value]
        return call

    def registry(self, workflow):
        return {t.id: self.body(t) for t in workflow.tasks.values()}

    def of(self, instance):
        with self.lock:
            return [(task, value) for i, task, value in self.calls if i == instance]


@dataclass
class Instance:
    id: str
    workflow: Workflow
    input: object
    early: list     # (name, payload) sent before the instance starts
    late: list      # (name, payload) sent once it runs


def signal_plan(rng, workflow):
    """Which payloads each signal name gets, and whether before the start or
    while the instance runs. A name either serves every wait of its name,
    or, when each of them times out soon, possibly none; late sends only go
    to names none of whose waits times out soon, so that no outcome depends
    on a race between a late event and a timeout."""
    by_name = collections.defaultdict(list)
    for s in workflow.signals():
        by_name[s.name].append(s)
    early, late = [], []
    for name, waits in by_name.items():
        short = any(w.timeout is not None and w.timeout < 1 for w in waits)
        if all(w.timeout is not None and w.timeout < 1 for w in waits) and rng.random() < 0.5:
            continue  # every wait of this name times out
        payloads = [(name, {"signal": w.id, "n": k}) for k, w in enumerate(waits)]
        (early if short or rng.random() < 0.5 else late).extend(payloads)
    return early, late


def plan(seed, make_id):
    rng = random.Random(seed)
    workflows = [Generator(rng, f"s{seed}w{k}").build() for k in range(rng.randint(1, 3))]
    instances = []
    for workflow in workflows:
        for _ in range(rng.randint(1, 3)):
            early, late = signal_plan(rng, workflow)
            instances.append(Instance(make_id(workflow.name), workflow, rng.randint(0, 99), early, late))
    return workflows, instances


FINISHED = ("completed", "failed", "cancelled")


@contextlib.contextmanager
def slowed_saves(ms=3):
    """Workers started inside pause before each of their saves."""
    os.environ["TAMZEL_TEST_SAVE_DELAY_MS"] = str(ms)
    try:
        yield
    finally:
        del os.environ["TAMZEL_TEST_SAVE_DELAY_MS"]


def durable_outcome(engine, workflow, instance, registry, status):
    """Drives a durable run to its end: waits out delays and timeouts and
    resumes; every signal was sent before the run."""
    for _ in range(2000):
        if status.status in FINISHED:
            return status
        if status.status not in ("waiting", "awaiting_signal"):
            raise AssertionError(f"unexpected durable status {status.status!r}")
        time.sleep(0.002)
        status = engine.resume(workflow, instance, registry)
    raise AssertionError(f"durable run of {instance} never ended")


def run(case, seed, backend, make_id, workers=2):
    """Runs the scenario of `seed` on `backend`, on pooled workers and on
    the durable engine, and compares them with `case`'s assertions."""
    workflows, instances = plan(seed, make_id)
    client = PyWorkflowClient(backend)
    engine = PyDurableEngine(backend)
    recorder = Recorder()
    built = {w.name: build(w) for w in workflows}
    registries = {w.name: recorder.registry(w) for w in workflows}

    # The durable engine first, with every signal buffered up front.
    durable = {}
    for i in instances:
        twin = i.id + "-durable"
        client.submit(built[i.workflow.name], twin, i.input)
        for name, payload in i.early + i.late:
            client.send_signal(twin, name, payload)
        status = engine.resume(built[i.workflow.name], twin, registries[i.workflow.name])
        durable[i.id] = durable_outcome(engine, built[i.workflow.name], twin, registries[i.workflow.name], status)

    for i in instances:
        case.assertEqual(client.submit(built[i.workflow.name], i.id, i.input).status, "in_progress")
        for name, payload in i.early:
            client.send_signal(i.id, name, payload)
    pairs = [(built[w.name], registries[w.name]) for w in workflows]
    handles = [PyWorker(f"s{seed}-worker{k}", backend, POLL).start(pairs) for k in range(workers)]
    try:
        for i in instances:
            for name, payload in i.late:
                client.send_signal(i.id, name, payload)

        def pending():
            return "; ".join(f"{i.id}: {client.status(i.id).status} after {recorder.of(i.id)}, durable "
                             f"{durable[i.id].status}" for i in instances if client.status(i.id).status not in FINISHED)

        wait_for(lambda: all(client.status(i.id).status in FINISHED for i in instances),
                 lambda: f"finished (seed {seed}): {pending()}", limit=GIVE_UP)
    finally:
        for h in handles:
            h.shutdown()
        for h in handles:
            case.assertIsNone(h.join())

    for i in instances:
        with case.subTest(seed=seed, instance=i.id):
            pooled, alone = client.status(i.id), durable[i.id]
            case.assertEqual((pooled.status, pooled.output, pooled.error), (alone.status, alone.output, alone.error),
                             f"seed {seed}: workers and the durable engine differ")
            calls = recorder.of(i.id)
            # The same bodies on the same values, each at most as often as
            # its policy allows (branches may run in another order).
            case.assertEqual(sorted(calls, key=repr), sorted(recorder.of(i.id + "-durable"), key=repr))
            for task_id, n in collections.Counter(t for t, _ in calls).items():
                case.assertLessEqual(n, i.workflow.tasks[task_id].calls_allowed(), task_id)
