"""Durable runs through a storm of ended sessions.

Four threads call PyDurableEngine.run on one engine over PostgreSQL, each
run a chain of a few tasks, while another session ends every session of the
engine's role (pg_terminate_backend) every 150 to 250 ms, as a failover or a
pooler that drops its clients does. The bodies take a little time each, so
that the sessions end under every kind of call a run makes: its first look,
its create, its request looks and its saves.

A run that the store failed for good raises BackendError; the others answer
their instance's status. The bench prints how many runs raised (those whose
instance is not stored at all afterwards, and the others), how many bodies
ran more than once for their instance, how many runs answered an output
other than the one their input gives, and how many sessions were ended.
Each body counts its calls per instance in this process, so a body run
twice shows whatever became of its run.

The server is a throwaway cluster the bench starts (TAMZEL_BENCH_PG_URL
names another one instead; the storm ends every other session of that
URL's role).
"""
import collections
import os
import random
import sys
import threading
import time

import _tamzel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pq  # noqa: E402

sys.path.insert(0, HERE)
from statement_counts import on_a_server  # noqa: E402

THREADS = 4
RUNS_PER_THREAD = 50
TASKS = ("fetch", "parse", "check", "store")
BODY_SECS = 0.04
# How often the storm ends every session of the role, at random within.
STORM_EVERY = (0.150, 0.250)


class Bodies:
    """Task bodies that append their name to the value and count their calls
    per (instance, task)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = collections.Counter()

    def registry(self):
        return {name: self.body(name) for name in TASKS}

    def body(self, name):
        def run(value):
            instance = _tamzel.get_task_context().instance_id
            with self.lock:
                self.calls[(instance, name)] += 1
            time.sleep(BODY_SECS)
            return f"{value}>{name}"
        return run


def workflow():
    builder = _tamzel.PyFlowBuilder("session-storm")
    for name in TASKS:
        builder.then(name)
    return builder.build()


def storm(url, stop, ended):
    """Ends every other session of the role until `stop` is set."""
    with pq.Connection(url) as admin:
        while not stop.wait(random.uniform(*STORM_EVERY)):
            rows = admin.execute(
                "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                "WHERE usename = current_user AND pid <> pg_backend_pid()")
            ended[0] += int(rows[0][0])


def instance_stored(url, instance):
    with pq.Connection(url) as admin:
        rows = admin.execute("SELECT count(*) FROM tamzel_workflow_snapshots WHERE instance_id = $1", instance)
    return int(rows[0][0]) > 0


def trial(url):
    backend = _tamzel.PyPostgresBackend(url)
    engine = _tamzel.PyDurableEngine(backend)
    flow = workflow()
    bodies = Bodies()
    registry = bodies.registry()
    # The tables are made before the storm starts.
    engine.run(flow, "warm-up", "w", registry)

    outcomes = {}  # instance -> ("output", text) or ("raised", seconds into the call, text)
    lock = threading.Lock()

    def runs(thread):
        for n in range(RUNS_PER_THREAD):
            instance = f"storm-{thread}-{n}"
            start = time.perf_counter()
            try:
                status = engine.run(flow, instance, instance, registry)
                outcome = ("output", status.output)
            except Exception as error:  # noqa: BLE001 - every failure is a figure here
                outcome = ("raised", time.perf_counter() - start, f"{type(error).__name__}: {error}")
            with lock:
                outcomes[instance] = outcome

    stop = threading.Event()
    ended = [0]
    stormer = threading.Thread(target=storm, args=(url, stop, ended))
    stormer.start()
    began = time.perf_counter()
    threads = [threading.Thread(target=runs, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lasted = time.perf_counter() - began
    stop.set()
    stormer.join()

    raised = {i: o for i, o in outcomes.items() if o[0] == "raised"}
    not_stored = sum(1 for i in raised if not instance_stored(url, i))
    twice = sum(1 for (i, _), calls in bodies.calls.items() if i != "warm-up" and calls > 1)
    wrong = sum(1 for i, o in outcomes.items() if o[0] == "output" and o[1] != i + "".join(f">{t}" for t in TASKS))
    total = THREADS * RUNS_PER_THREAD
    print(f"durable runs through ended sessions ({THREADS} threads, {total} runs of {len(TASKS)} tasks, "
          f"every session of the role ended every {STORM_EVERY[0] * 1e3:.0f}-{STORM_EVERY[1] * 1e3:.0f} ms)")
    print(f"  storm lasted              {lasted:9.1f} s   ({ended[0]} sessions ended)")
    print(f"  runs that raised          {len(raised):9d}     of {total}")
    print(f"    instance not stored     {not_stored:9d}")
    print(f"    instance stored         {len(raised) - not_stored:9d}")
    print(f"  bodies run twice          {twice:9d}")
    print(f"  wrong outputs             {wrong:9d}")
    if raised:
        seconds = sorted(o[1] for o in raised.values())
        print(f"  raised after              {seconds[0]:9.2f} s   to {seconds[-1]:.2f} s into the call")
        for text, count in collections.Counter(o[2] for o in raised.values()).most_common(3):
            print(f"    {count:4d}x {text[:100]}")


def main():
    on_a_server(trial, "tamzel-storm-", settings=())


if __name__ == "__main__":
    main()
