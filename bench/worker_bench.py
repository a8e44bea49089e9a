"""How fast pooled workers drain a burst of one-task instances.

For 1, 2, 4 and 8 workers, on the in-memory store and on PostgreSQL, a client
submits a burst of one-task instances (10,000 by default; TAMZEL_BENCH_BURST
sets another number) before the workers start; the figure is tasks per
second from the workers' start until the last instance is completed. Next to
it stands the durable engine's in-process rate for the same workflow on the
same backend: PyDurableEngine.run of one instance after another on one
thread. The workers poll every 100 microseconds, so the figures measure the work
per task rather than the poll tick.

Then the wake-up figures:

- submit-to-start latency, p50 and p99 over 200 submits, one at a time, to an
  idle started worker with the default poll interval (30 s), so that only
  wake-ups make it prompt (both backends); the first few submits of the fresh
  process, which also prepare statements, are printed apart;
- on PostgreSQL, the drain rate of 20,000 pre-submitted one-task instances
  by 8 workers (TAMZEL_BENCH_DRAIN sets another number), with the table
  analysed after the submits, counted from the first body start to the last
  completion (these workers poll every 0.1 s, see DRAIN_POLL), with the
  statements one task cost by kind when the server has pg_stat_statements;
- on PostgreSQL, the server time of one worker poll with 100,000 ready
  in-progress instances stored (TAMZEL_BENCH_BACKLOG sets another number),
  from pg_stat_statements, the table vacuumed after the drain as autovacuum
  would.

PostgreSQL: the URL in TAMZEL_BENCH_PG_URL, else the test cluster's URL file
named by TAMZEL_TEST_PG_URL_FILE, else a throwaway cluster started here (as
the tests start theirs, with pg_stat_statements loaded) and stopped at the
end.
"""
import contextlib
import os
import sys
import tempfile
import threading
import time
import uuid

import _tamzel

BURST = int(os.environ.get("TAMZEL_BENCH_BURST", "10000"))
WORKERS = (1, 2, 4, 8)
POLL = 0.0001
DURABLE_RUNS = min(BURST, 2000)
LATENCY_SUBMITS = 200
# The first submits to a fresh process's worker also prepare the statements
# of the path on each pooled connection as it is first used (10-30 ms, once
# per statement and connection; the pool has four): they are summed up on
# their own, not counted in the percentiles.
WARM_UP = 20
DRAIN = int(os.environ.get("TAMZEL_BENCH_DRAIN", "20000"))
DRAIN_WORKERS = 8
# Work stored before a worker starts announces nothing to it: each worker
# finds it at its first tick, which falls at a jittered point of its
# interval (up to 30 s by default). A short interval brings all eight in at
# once; a worker that keeps finding work polls again at once, not at ticks.
DRAIN_POLL = 0.1
BACKLOG = int(os.environ.get("TAMZEL_BENCH_BACKLOG", "100000"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pq  # noqa: E402
from statement_counts import StatementCounter, start_cluster  # noqa: E402


def workflow():
    builder = _tamzel.PyFlowBuilder("burst")
    builder.then("work")
    return builder.build()


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = 0

    def body(self, value):
        with self.lock:
            self.n += 1
        return value + 1


def submit_burst(client, built, prefix, count):
    """Submits `count` instances of `built`; answers their ids."""
    ids = [f"{prefix}-{n}" for n in range(count)]
    for instance in ids:
        client.submit(built, instance, 1)
    return ids


@contextlib.contextmanager
def workers_running(backend, prefix, poll, count, built, body):
    """`count` started workers running `body`, stopped and joined on exit."""
    handles = [_tamzel.PyWorker(f"{prefix}-w{k}", backend, poll).start([(built, {"work": body})])
               for k in range(count)]
    try:
        yield
    finally:
        for h in handles:
            h.shutdown()
        for h in handles:
            h.join()


def check_bodies(label, ran, instances):
    """A body run twice (a task claimed again after another worker ran it),
    or never, fails the benchmark."""
    if ran != instances:
        sys.exit(f"{label}: {ran} bodies ran for {instances} instances")


def drain_rate(make_backend, workers, label, url=None):
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    prefix = f"{label}-{workers}-{uuid.uuid4().hex[:8]}"
    ids = submit_burst(client, built, prefix, BURST)
    if url:
        analyze(url)
    counter = Counter()
    start = time.perf_counter()
    with workers_running(backend, prefix, POLL, workers, built, counter.body):
        while counter.n < BURST:
            time.sleep(0.01)
        pending = list(ids)
        while pending:
            if client.status(pending[-1]).status == "completed":
                pending.pop()
            else:
                time.sleep(0.002)
        seconds = time.perf_counter() - start
    check_bodies(label, counter.n, BURST)
    return BURST / seconds


def durable_rate(make_backend, label):
    engine = _tamzel.PyDurableEngine(make_backend())
    built = workflow()
    registry = {"work": lambda v: v + 1}
    prefix = f"{label}-durable-{uuid.uuid4().hex[:8]}"
    start = time.perf_counter()
    for n in range(DURABLE_RUNS):
        status = engine.run(built, f"{prefix}-{n}", 1, registry)
        if not status.is_completed():
            sys.exit(f"{label}: unexpected durable status {status!r}")
    return DURABLE_RUNS / (time.perf_counter() - start)


def postgres_url(stack):
    url = os.environ.get("TAMZEL_BENCH_PG_URL")
    path = os.environ.get("TAMZEL_TEST_PG_URL_FILE")
    if not url and path and os.path.exists(path):
        with open(path) as f:
            url = f.read().strip()
    if url:
        return url
    import pg_cluster
    state = tempfile.mkdtemp(prefix="tamzel-bench-pg-")
    try:
        start_cluster(state, pg_cluster.TEST_SETTINGS)
    except Exception as e:  # no server binaries here: the PostgreSQL lines are skipped
        print(f"PostgreSQL: no server to measure on ({e})")
        return None
    stack.append(lambda: pg_cluster.stop(state))
    with open(os.path.join(state, "url")) as f:
        return f.read().strip()


def analyze(url):
    """A table that grew from nothing a moment ago has no statistics yet, and
    the planner would sort every ready row instead of reading the polling
    index; autovacuum's analyze gets there within its minute."""
    with pq.Connection(url) as admin:
        admin.execute("ANALYZE tamzel_workflow_snapshots")


def vacuum(url):
    """What autovacuum does to a table after a burst of updates: the drain
    before leaves 20,000 dead versions whose entries sit at the front of the
    polling index, which a live table would not keep for long."""
    with pq.Connection(url) as admin:
        admin.execute("VACUUM ANALYZE tamzel_workflow_snapshots")


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def listening_sessions(url):
    with pq.Connection(url) as admin:
        return int(admin.execute("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'")[0][0])


def submit_to_start(make_backend, label, url=None):
    """Milliseconds from submit() returning to the body's start, for
    LATENCY_SUBMITS instances submitted one at a time to an idle worker."""
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    started = threading.Event()
    at = []

    def body(value):
        at.append(time.perf_counter())
        started.set()
        return value

    prefix = f"{label}-latency-{uuid.uuid4().hex[:8]}"
    handle = _tamzel.PyWorker(f"{prefix}-w", backend).start([(built, {"work": body})])
    try:
        if url:
            give_up = time.monotonic() + 10
            while listening_sessions(url) == 0 and time.monotonic() < give_up:
                time.sleep(0.01)
        latencies = []
        for n in range(WARM_UP + LATENCY_SUBMITS):
            started.clear()
            client.submit(built, f"{prefix}-{n}", n)
            submitted = time.perf_counter()
            if not started.wait(60):
                sys.exit(f"{label}: instance {n} never started")
            latencies.append((at[-1] - submitted) * 1e3)
            # Idle again before the next submit: the last one has finished.
            while client.status(f"{prefix}-{n}").status != "completed":
                time.sleep(0.0005)
    finally:
        handle.shutdown()
        handle.join()
    first, measured = latencies[:WARM_UP], latencies[WARM_UP:]
    return percentile(measured, 0.5), percentile(measured, 0.99), first


def report_latency(label, make_backend, url=None):
    p50, p99, first = submit_to_start(make_backend, label, url)
    print(f"{label}: submit to start, idle worker, 30 s poll interval: p50 {p50:.2f} ms, p99 {p99:.2f} ms "
          f"({LATENCY_SUBMITS} submits after {WARM_UP} of a fresh process, which took {first[0]:.2f} ms at first, "
          f"at most {max(first[1:]):.2f} ms after; target p50 <= 2 ms, p99 <= 5 ms)")



def drain(url):
    """Instances per second of DRAIN_WORKERS workers draining DRAIN
    pre-submitted one-task instances, from the first body start to the last
    completion; and the statements it took."""
    backend = _tamzel.PyPostgresBackend(url, max_connections=2 * DRAIN_WORKERS)
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    prefix = f"drain-{uuid.uuid4().hex[:8]}"
    ids = submit_burst(client, built, prefix, DRAIN)
    analyze(url)
    counter = Counter()
    first = []

    def body(value):
        if not first:
            first.append(time.perf_counter())
        return counter.body(value)

    statements = StatementCounter(url)
    start = time.perf_counter()
    with workers_running(backend, prefix, DRAIN_POLL, DRAIN_WORKERS, built, body):
        while counter.n < DRAIN:
            time.sleep(0.005)
        while client.status(ids[-1]).status != "completed" or client.status(ids[0]).status != "completed":
            time.sleep(0.001)
        end = time.perf_counter()
    check_bodies("PostgreSQL drain", counter.n, DRAIN)
    rate = DRAIN / (end - first[0])
    print(f"PostgreSQL: drain of {DRAIN} pre-submitted one-task instances by {DRAIN_WORKERS} workers, "
          f"{DRAIN_POLL} s poll interval: {rate:.0f} instances/s from the first body start (target >= 4,500); "
          f"first start {first[0] - start:.1f} s after the workers started")
    if statements.available:
        statements.print_per("task", DRAIN, "the drain", width=80, least=0.005)


def one_poll(url):
    """Server time of one worker poll with BACKLOG ready in-progress
    instances stored. The backlog is copied in SQL from one submitted
    instance; the worker's body holds the first task it claims, so that the
    worker polls once."""
    statements = StatementCounter(url)
    if not statements.available:
        print("PostgreSQL: one poll: not measured (the server has no pg_stat_statements)")
        return
    backend = _tamzel.PyPostgresBackend(url, max_connections=4)
    client = _tamzel.PyWorkflowClient(backend)
    builder = _tamzel.PyFlowBuilder("backlog")
    builder.then("held")
    built = builder.build()
    prefix = f"backlog-{uuid.uuid4().hex[:8]}"
    client.submit(built, f"{prefix}-seed", 0)
    with pq.Connection(url) as admin:
        admin.execute(
            "INSERT INTO tamzel_workflow_snapshots (instance_id, status, definition_hash, current_task_id, "
            "completed_task_count, position_kind, task_priority, task_tags, data_hash, history_version, updated_at) "
            "SELECT $1 || '-' || g, status, definition_hash, current_task_id, completed_task_count, position_kind, "
            "task_priority, task_tags, data_hash, history_version, updated_at "
            "FROM tamzel_workflow_snapshots, generate_series(1, $2::int) g WHERE instance_id = $1 || '-seed'",
            prefix, BACKLOG)
        admin.execute(
            "INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, current_task_id, data, "
            "data_hash) SELECT $1 || '-' || g, version, status, current_task_id, data, data_hash "
            "FROM tamzel_workflow_snapshot_history, generate_series(1, $2::int) g WHERE instance_id = $1 || '-seed'",
            prefix, BACKLOG)
    vacuum(url)
    gate = threading.Event()
    held = threading.Event()

    def body(value):
        held.set()
        gate.wait(60)
        return value

    statements.reset()
    handle = _tamzel.PyWorker(f"{prefix}-w", backend, 0.001).start([(built, {"held": body})])
    try:
        held.wait(60)
        counts = statements.counts()
    finally:
        gate.set()
        handle.shutdown()
        handle.join()
    polls = [(calls, mean) for query, (calls, mean) in counts.items() if "FOR UPDATE OF s SKIP LOCKED" in query]
    if not polls:
        print("PostgreSQL: one poll: no polling statement seen")
        return
    calls, mean = polls[0]
    print(f"PostgreSQL: one poll with {BACKLOG} ready in-progress instances: {mean / 1e3:.2f} ms server time "
          f"(pg_stat_statements, mean of {calls}; target < 5 ms)")


def report(label, make_backend, url=None):
    durable = durable_rate(make_backend, label)
    print(f"{label}: durable engine in process {durable:9.0f} tasks/s (one thread, {DURABLE_RUNS} instances)")
    for workers in WORKERS:
        rate = drain_rate(make_backend, workers, label, url)
        print(f"{label}: {workers} worker(s)            {rate:9.0f} tasks/s ({BURST} one-task instances), "
              f"{rate / durable:.2f} x the durable engine")


def main():
    memory = _tamzel.PyInMemoryBackend
    only = os.environ.get("TAMZEL_BENCH_ONLY", "")  # "wakeup": the wake-up figures alone
    if only != "wakeup":
        report("in-memory", lambda: memory())
    report_latency("in-memory", lambda: memory())
    stack = []
    try:
        url = postgres_url(stack)
        if url:
            make = lambda: _tamzel.PyPostgresBackend(url, max_connections=4)  # noqa: E731
            if only != "wakeup":
                report("PostgreSQL", make, url)
            report_latency("PostgreSQL", make, url)
            drain(url)
            one_poll(url)
    finally:
        for undo in reversed(stack):
            undo()


if __name__ == "__main__":
    main()
