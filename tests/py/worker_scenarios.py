"""Generated distributed runs: random workflows submitted many times, run by
a pool of PyWorkers on one backend, checked against a model of what pooled
workers do with each node kind.

A worker runs a task chain, a fork's branches one after another and then its
join (each branch taking the output of the one before, the join the output
of the last), parks at delays and signal waits for the store to move on, and
enters a loop body or a child workflow at its first task without ever
leaving it. A delay or signal wait that ends a child workflow has nothing
after it, so the store completes the whole instance there. The
model below follows exactly that; for workflows made only of tasks and delays
it is also checked against the in-process engine, so the model itself cannot
drift from the engine where both apply.

Each scenario is deterministic in its seed: the workflows, the inputs, the
signals, which bodies fail and how often, and how many workers run. Only the
interleaving of the workers is left to the machine, and every invariant holds
for any interleaving."""
import collections
import os
import random
import threading
import time
from dataclasses import dataclass, field

from _tamzel import PyFlowBuilder, PyWorker, PyWorkflowClient, PyWorkflowEngine, get_task_context

from durable_support import quick_retries

POLL = 0.002
GIVE_UP = float(os.environ.get("TAMZEL_SCENARIO_GIVE_UP", 60))  # only keeps a broken pool from hanging the suite


@dataclass
class Task:
    id: str
    fails: int = 0                 # calls that raise before one succeeds
    max_retries: int | None = None  # None: no retry policy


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
class Loop:
    body: Task
    max_iterations: int
    on_max: str


@dataclass
class Child:
    id: str
    steps: list


@dataclass
class Workflow:
    name: str
    steps: list
    tasks: dict = field(default_factory=dict)  # id -> Task, every task of the tree

    def plain(self):
        """Made of tasks and delays only: the in-process engine runs it the
        way a worker does."""
        return all(isinstance(s, (Task, Delay)) for s in self.steps)

    def signals(self):
        found = []

        def walk(steps):
            for s in steps:
                if isinstance(s, Signal):
                    found.append(s)
                elif isinstance(s, Child):
                    walk(s.steps)
        walk(self.steps)
        return found


def ends_in_wait(step):
    """Whether a step ends in a delay or signal wait, a child workflow's
    last step included: what follows it is entered when the wait is over."""
    if isinstance(step, Child):
        return ends_in_wait(step.steps[-1])
    return isinstance(step, (Delay, Signal))


class Generator:
    """Random but valid workflows. Two waits never follow each other (a child
    workflow that ends in one counts as a wait) and no chain starts with one:
    a worker would offer the second wait as a task that no registry holds,
    and that failing task, offered first at every poll, would starve the pool
    (the poll's documented ordering, not a fault)."""

    def __init__(self, rng, name, signals=True, depth=2):
        self.rng, self.name, self.signals, self.depth = rng, name, signals, depth
        self.counter = 0
        self.workflow = Workflow(name, [])

    def fresh(self, kind):
        self.counter += 1
        return f"{self.name}_{kind}{self.counter}"

    def task(self):
        task = Task(self.fresh("t"))
        if self.rng.random() < 0.3:
            task.fails = self.rng.choice([1, 1, 2, 3])
            task.max_retries = self.rng.choice([None, 0, 1, 2, 3, 5])
        self.workflow.tasks[task.id] = task
        return task

    def chain(self, length, depth):
        steps = [self.task()]
        while len(steps) < length:
            kinds = ["task"] * 8 + ["fork"] * 3 + ["loop"]
            if not ends_in_wait(steps[-1]):
                kinds += ["delay"] * 3 + (["signal"] * 3 if self.signals else [])
            if depth > 0:
                kinds += ["child"]
            kind = self.rng.choice(kinds)
            if kind == "task":
                steps.append(self.task())
            elif kind == "fork":
                branches = [[self.task() for _ in range(self.rng.randint(1, 3))]
                            for _ in range(self.rng.randint(1, 3))]
                steps.append(Fork(branches, self.task()))
            elif kind == "delay":
                steps.append(Delay(self.fresh("d"), self.rng.choice([0.0, 0.001, 0.005])))
            elif kind == "signal":
                # Names are shared now and then, so buffered payloads of one
                # name are taken oldest first by successive waits.
                name = self.rng.choice(["go", "approve", self.fresh("n")])
                steps.append(Signal(self.fresh("s"), name, self.rng.choice([None, 3600.0])))
            elif kind == "loop":
                steps.append(Loop(self.task(), self.rng.randint(1, 3), self.rng.choice(["fail", "exit_with_last"])))
            else:
                steps.append(Child(self.fresh("c"), self.chain(self.rng.randint(1, 3), depth - 1)))
        return steps

    def build(self):
        self.workflow.steps = self.chain(self.rng.randint(1, 8), self.depth)
        return self.workflow


def metadata(task):
    return quick_retries(task.max_retries)


def fill(builder, steps):
    for s in steps:
        if isinstance(s, Task):
            builder.then(s.id, metadata(s))
        elif isinstance(s, Fork):
            builder.add_fork([[(t.id, metadata(t)) for t in b] for b in s.branches], s.join.id, metadata(s.join))
        elif isinstance(s, Delay):
            builder.delay(s.id, s.seconds)
        elif isinstance(s, Signal):
            builder.wait_for_signal(s.id, s.name, s.timeout)
        elif isinstance(s, Loop):
            builder.add_loop(s.body.id, metadata(s.body), s.max_iterations, s.on_max)
        else:
            child = PyFlowBuilder(s.id)
            fill(child, s.steps)
            builder.add_child_workflow(s.id, child)
    return builder


def build(workflow):
    return fill(PyFlowBuilder(workflow.name), workflow.steps).build()


def output(task_id, value):
    """What every body answers: its own id and its input, so an output
    tells which bodies ran in which order on which values."""
    return [task_id, value]


@dataclass
class Expected:
    calls: list                    # (task id, input) of each logical execution, in order
    completed: bool
    output: object = None


def expect(workflow, value, payloads):
    """What pooled workers make of one instance. `payloads` maps a signal
    name to the payloads sent under it, oldest first."""
    queues = {name: collections.deque(p) for name, p in payloads.items()}
    calls = []

    def run(task, value):
        calls.append((task.id, value))
        return output(task.id, value)

    # Answers ("end", value) when the chain ran to its end, ("done", value)
    # when a wait without successor completed the instance, ("stuck", None)
    # when the worker stays where it is.
    def chain(steps, value):
        for i, s in enumerate(steps):
            last = i == len(steps) - 1
            if isinstance(s, Task):
                value = run(s, value)
            elif isinstance(s, Fork):
                for branch in s.branches:
                    for task in branch:
                        value = run(task, value)
                value = run(s.join, value)
            elif isinstance(s, Delay):
                if last:
                    return "done", value
            elif isinstance(s, Signal):
                queue = queues.get(s.name)
                if not queue:
                    return "stuck", None
                value = queue.popleft()
                if last:
                    return "done", value
            elif isinstance(s, Loop):
                run(s.body, value)
                return "stuck", None
            else:
                # A child ending in a park goes on with what follows it; one
                # ending in a task is never left, which only the workflow's
                # very end (nothing after it at any level) gets away with.
                how, value = chain(s.steps, value)
                if how == "stuck" or (how == "end" and not last):
                    return "stuck", None
                if last:
                    return how, value
        return "end", value

    how, value = chain(workflow.steps, value)
    return Expected(calls, how != "stuck", value if how != "stuck" else None)


class Recorder:
    """The bodies of one scenario: each records (instance, task, input) and
    raises on its first `fails` calls per instance."""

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
            return output(task.id, value)
        return call

    def registry(self, workflow):
        return {t.id: self.body(t) for t in workflow.tasks.values()}

    def count(self):
        with self.lock:
            return len(self.calls)


def in_process_output(workflow, value):
    registry = {t.id: (lambda tid: lambda v: output(tid, v))(t.id) for t in workflow.tasks.values()}
    return PyWorkflowEngine().run(build(workflow), value, registry)


@dataclass
class Instance:
    id: str
    workflow: Workflow
    input: object
    payloads: dict
    expected: Expected


def plan(seed, make_id):
    """The scenario of a seed: workflows, instances with their inputs and
    signals, the number of workers, and which signals go before the start."""
    rng = random.Random(seed)
    workflows = [Generator(rng, f"s{seed}w{k}").build() for k in range(rng.randint(1, 3))]
    instances = []
    for workflow in workflows:
        for _ in range(rng.randint(1, 4)):
            value = rng.randint(0, 99)
            payloads = collections.defaultdict(list)
            for k, s in enumerate(workflow.signals()):
                payloads[s.name].append({"signal": s.id, "n": k})
            instances.append(Instance(make_id(workflow.name), workflow, value, dict(payloads),
                                      expect(workflow, value, payloads)))
    early = [rng.random() < 0.5 for _ in instances]
    return workflows, instances, rng.randint(2, 4), early


def wait_for(predicate, describe):
    give_up = time.monotonic() + GIVE_UP
    while not predicate():
        if time.monotonic() > give_up:
            raise AssertionError(f"never {describe()}")
        time.sleep(0.005)


def run(case, seed, backend, make_id):
    """Runs the scenario of `seed` on `backend` and checks every invariant
    with `case`'s assertions."""
    workflows, instances, workers, early = plan(seed, make_id)
    client = PyWorkflowClient(backend)
    recorder = Recorder()
    built = {w.name: build(w) for w in workflows}

    for workflow in workflows:
        if workflow.plain():
            for i in instances:
                if i.workflow is workflow:
                    case.assertEqual(in_process_output(workflow, i.input), i.expected.output,
                                     f"seed {seed}: the model differs from the in-process engine")

    def send(instance):
        for name, payloads in instance.payloads.items():
            for p in payloads:
                client.send_signal(instance.id, name, p)

    for i, first in zip(instances, early):
        case.assertEqual(client.submit(built[i.workflow.name], i.id, i.input).status, "in_progress")
        if first:
            send(i)
    pairs = [(built[w.name], recorder.registry(w)) for w in workflows]
    handles = [PyWorker(f"s{seed}-worker{k}", backend, POLL).start(pairs) for k in range(workers)]
    try:
        for i, first in zip(instances, early):
            if not first:
                send(i)
        expected_calls = sum(len(i.expected.calls) + sum(i.workflow.tasks[t].fails for t, _ in i.expected.calls)
                             for i in instances)

        def settled():
            return recorder.count() >= expected_calls and all(
                client.status(i.id).status == "completed" for i in instances if i.expected.completed)

        def pending():
            ran = collections.Counter(c[0] for c in recorder.calls)
            return (f"settled (seed {seed}): {recorder.count()} of {expected_calls} calls; " + "; ".join(
                f"{i.id}: {client.status(i.id).status}, {ran[i.id]} calls "
                f"{[c[1] for c in recorder.calls if c[0] == i.id]}, model {i.expected.completed} "
                f"{[t for t, _ in i.expected.calls]}"
                for i in instances if ran[i.id] != len(i.expected.calls) + sum(
                    i.workflow.tasks[t].fails for t, _ in i.expected.calls)
                or (i.expected.completed and client.status(i.id).status != "completed")))

        wait_for(settled, pending)
    finally:
        for h in handles:
            h.shutdown()
        for h in handles:
            case.assertIsNone(h.join())

    by_instance = collections.defaultdict(list)
    for instance_id, task_id, value in recorder.calls:
        by_instance[instance_id].append((task_id, value))
    for i in instances:
        with case.subTest(seed=seed, instance=i.id):
            # Each logical execution is one successful call preceded by its
            # failing ones, all with the same input, and nothing runs twice.
            want = [c for task_id, value in i.expected.calls
                    for c in [(task_id, value)] * (i.workflow.tasks[task_id].fails + 1)]
            case.assertEqual(sorted(by_instance[i.id], key=repr), sorted(want, key=repr))
            case.assertEqual(by_instance[i.id], want, "bodies ran out of order")
            status = client.status(i.id)
            if i.expected.completed:
                case.assertEqual((status.status, status.output), ("completed", i.expected.output))
            else:
                case.assertEqual(status.status, "in_progress")
