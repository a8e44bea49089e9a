"""How fast pooled workers drain a burst of one-task instances, and how
promptly they wake.

For 1, 2, 4 and 8 workers, on the in-memory store and on PostgreSQL, a client
submits a burst of one-task instances (10,000 by default; TAMZEL_BENCH_BURST
sets another number) before the workers start; the figure is tasks per
second from the workers' start until the last instance is completed. Next to
it stands the durable engine's in-process rate for the same workflow on the
same backend: PyDurableEngine.run of one instance after another on one
thread. The workers poll every 100 microseconds, so the figures measure the work
per task rather than the poll tick.

Then the wake-up figures, on both backends, each worker with the default
poll interval (30 s), so that only wake-ups make it prompt:

- submit-to-start latency, p50 and p99 over 200 submits, one at a time, to an
  idle started worker; the first few submits of the fresh process, which
  also prepare statements, are printed apart;
- due-time latency, for a delay, a retry and a signal wait's timeout (each
  of DUE_WAIT): from the due time, as the store keeps it, to the start of
  the body that follows, p50 and p99 over 200 instances run one at a time
  by an idle worker (on the in-memory store a retry's due time is taken as
  the failed body's end plus the wait, which the stored one follows by the
  few microseconds the settle takes);
- start-up latency: one instance stored, then a worker started; from
  start() returning to the body's start, p50 and p99 over 100 starts, with
  how long start() itself took (it returns once the worker has made its
  first look for work; on PostgreSQL it also connects the worker's own
  store).

Then, on PostgreSQL, the drains of 20,000 pre-submitted one-task instances
(TAMZEL_BENCH_DRAIN sets another number), each in a database of its own with
autovacuum off for the instances table: by 8 workers in one process and by 8
processes of one worker each, once right after the submissions (no ANALYZE:
the statistics a burst meets) and once after an ANALYZE beside it; counted
from the first body start to the last completion, each with the poll's mean
server time and the statements one task cost (pg_stat_statements); and the
server time of one worker poll with 100,000 ready in-progress instances
stored (TAMZEL_BENCH_BACKLOG sets another number), the table vacuumed after
the drain as autovacuum would.

TAMZEL_BENCH_ONLY selects a part: "wakeup" the wake-up figures alone,
"drain" the PostgreSQL drains and the one-poll figure alone.

PostgreSQL: the URL in TAMZEL_BENCH_PG_URL, else a throwaway cluster started
here with the server's default durability (fsync and synchronous_commit on,
as users run PostgreSQL; pg_stat_statements loaded) and stopped at the end.
The server's durability settings are printed before its figures. With
TAMZEL_BENCH_BESIDE=test the drains are also run, and printed beside, on a
second throwaway cluster with the test suites' settings (fsync,
synchronous_commit and full_page_writes off), which no user runs.
"""
import contextlib
import datetime
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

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
DUE_WAIT = 0.05
DUE_SAMPLES = 200
STARTS = 100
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


def drain_rate(make_backend, workers, label):
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    prefix = f"{label}-{workers}-{uuid.uuid4().hex[:8]}"
    ids = submit_burst(client, built, prefix, BURST)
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


# Enough sessions for the drains' eight processes; durability as shipped.
USER_SETTINGS = ("max_connections=200",)


def postgres_url(stack, settings=USER_SETTINGS, use_given=True):
    url = os.environ.get("TAMZEL_BENCH_PG_URL") if use_given else None
    if url:
        return url
    import pg_cluster
    state = tempfile.mkdtemp(prefix="tamzel-bench-pg-")
    try:
        start_cluster(state, settings)
    except Exception as e:  # no server binaries here: the PostgreSQL lines are skipped
        print(f"PostgreSQL: no server to measure on ({e})")
        return None
    stack.append(lambda: pg_cluster.stop(state))
    with open(os.path.join(state, "url")) as f:
        return f.read().strip()


def analyze(url):
    """What autovacuum's analyze does within its minute."""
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


def durability(url):
    with pq.Connection(url) as admin:
        return ", ".join(f"{name}={admin.execute(f'SHOW {name}')[0][0]}"
                         for name in ("fsync", "synchronous_commit", "full_page_writes"))


def listening_sessions(url):
    with pq.Connection(url) as admin:
        return int(admin.execute("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'")[0][0])


def timed_body():
    """A body that notes when each call starts (perf_counter, into `at`) and
    sets `started`; returns (body, started, at)."""
    started = threading.Event()
    at = []

    def body(value):
        at.append(time.perf_counter())
        started.set()
        return value

    return body, started, at


def submit_to_start(make_backend, label, url=None):
    """Milliseconds from submit() returning to the body's start, for
    LATENCY_SUBMITS instances submitted one at a time to an idle worker."""
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    body, started, at = timed_body()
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



def epoch_of(rfc3339):
    """Seconds since the epoch of an RFC 3339 UTC text with up to nine
    fraction digits (datetime reads six)."""
    whole, _, fraction = rfc3339.removesuffix("+00:00").removesuffix("Z").partition(".")
    seconds = datetime.datetime.fromisoformat(whole + "+00:00").timestamp()
    return seconds + (int(fraction) / 10 ** len(fraction) if fraction else 0.0)


def started_worker(backend, worker_id, pairs, url=None):
    """A started worker with the default poll interval, listening before it
    is handed work (on PostgreSQL)."""
    before = listening_sessions(url) if url else 0
    handle = _tamzel.PyWorker(worker_id, backend).start(pairs)
    if url:
        give_up = time.monotonic() + 10
        while listening_sessions(url) == before and time.monotonic() < give_up:
            time.sleep(0.01)
    return handle


def due_latency(make_backend, label, url=None):
    """Milliseconds from each wait's due time to the start of the body
    after it, by kind of wait; DUE_SAMPLES instances of each, one at a
    time, after WARM_UP of each not counted."""
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    ends, starts = {}, {}
    follow_up = threading.Event()

    def body(task, fail_first=False):
        def run(value):
            now = time.time()
            instance = _tamzel.get_task_context().instance_id
            if (instance, task) in ends:  # the retry
                starts[instance] = now
                follow_up.set()
                return value
            ends[(instance, task)] = time.time()
            if task == "b":
                starts[instance] = now
                follow_up.set()
            if fail_first:
                raise RuntimeError("first attempt fails")
            return value
        return run

    def built(name, *steps):
        builder = _tamzel.PyFlowBuilder(name)
        for method, *args in steps:
            getattr(builder, method)(*args)
        return builder.build()

    retried = _tamzel.PyTaskMetadata(retries=_tamzel.PyRetryPolicy(max_retries=1, initial_delay_secs=DUE_WAIT,
                                                                    backoff_multiplier=1.0))
    kinds = {
        "delay": built("due-delay", ("then", "a"), ("delay", "d", DUE_WAIT), ("then", "b")),
        "retry": built("due-retry", ("then", "a", retried)),
        "signal timeout": built("due-signal", ("then", "a"), ("wait_for_signal", "w", "go", DUE_WAIT), ("then", "b")),
    }
    registries = {"delay": {"a": body("a"), "b": body("b")}, "retry": {"a": body("a", fail_first=True)},
                  "signal timeout": {"a": body("a"), "b": body("b")}}
    prefix = f"{label}-due-{uuid.uuid4().hex[:8]}"
    handle = started_worker(backend, f"{prefix}-w", [(kinds[k], registries[k]) for k in kinds], url)
    admin = pq.Connection(url) if url else None
    if admin:
        # The observer's own first read of the table is slow on a fresh
        # session; made here, it cannot outlast a retry's wait and miss it.
        admin.execute("SELECT retry_at FROM tamzel_workflow_snapshots WHERE instance_id = $1", prefix)
    figures = {}
    try:
        for kind, workflow in kinds.items():
            latencies = []
            for n in range(WARM_UP + DUE_SAMPLES):
                instance = f"{prefix}-{kind.replace(' ', '-')}-{n}"
                follow_up.clear()
                client.submit(workflow, instance, n)
                due = None
                while due is None and not follow_up.is_set():
                    if kind == "retry":
                        if url:
                            rows = admin.execute("SELECT extract(epoch FROM retry_at)::float8 "
                                                 "FROM tamzel_workflow_snapshots WHERE instance_id = $1", instance)
                            due = float(rows[0][0]) if rows and rows[0][0] else None
                        elif (instance, "a") in ends:
                            due = ends[(instance, "a")] + DUE_WAIT
                    else:
                        status = client.status(instance)
                        if status.wake_at:
                            due = epoch_of(status.wake_at)
                    if due is None:
                        time.sleep(0.001)
                if not follow_up.wait(60):
                    sys.exit(f"{label}: {kind} {n} never went on")
                if due is None:
                    sys.exit(f"{label}: {kind} {n} went on before its due time was read")
                latencies.append((starts[instance] - due) * 1e3)
                while client.status(instance).status != "completed":
                    time.sleep(0.0005)
            figures[kind] = latencies[WARM_UP:]
    finally:
        if admin:
            admin.close()
        handle.shutdown()
        handle.join()
    return figures


def report_due_latency(label, make_backend, url=None):
    for kind, latencies in due_latency(make_backend, label, url).items():
        print(f"{label}: due time to start, {kind} of {DUE_WAIT * 1e3:.0f} ms, idle worker, 30 s poll interval: "
              f"p50 {percentile(latencies, 0.5):.2f} ms, p99 {percentile(latencies, 0.99):.2f} ms "
              f"(earliest {min(latencies):.2f} ms; {DUE_SAMPLES} instances; target p50 <= 2 ms, p99 <= 10 ms)")


def report_startup_latency(label, make_backend):
    """Milliseconds from start() returning to the first body's start, with
    one instance stored before the start; STARTS starts after WARM_UP."""
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    prefix = f"{label}-start-{uuid.uuid4().hex[:8]}"
    after_return, start_calls = [], []
    for n in range(WARM_UP + STARTS):
        client.submit(built, f"{prefix}-{n}", n)
        body, started, at = timed_body()
        called = time.perf_counter()
        handle = _tamzel.PyWorker(f"{prefix}-w{n}", backend).start([(built, {"work": body})])
        returned = time.perf_counter()
        try:
            if not started.wait(60):
                sys.exit(f"{label}: start {n} found nothing")
        finally:
            handle.shutdown()
            handle.join()
        if n >= WARM_UP:
            after_return.append((at[0] - returned) * 1e3)
            start_calls.append((returned - called) * 1e3)
    print(f"{label}: start to first body, backlog stored before, 30 s poll interval: p50 "
          f"{percentile(after_return, 0.5):.2f} ms, p99 {percentile(after_return, 0.99):.2f} ms after start() "
          f"returned (start() itself: p50 {percentile(start_calls, 0.5):.2f} ms, p99 "
          f"{percentile(start_calls, 0.99):.2f} ms; {STARTS} starts; target p50 <= 2 ms, p99 <= 10 ms)")


@contextlib.contextmanager
def fresh_database(url):
    """A database of its own on the cluster of `url`: its name and URL."""
    name = f"bench_{uuid.uuid4().hex[:12]}"
    with pq.Connection(url) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    try:
        yield name, urlunsplit(urlsplit(url)._replace(path=f"/{name}"))
    finally:
        with pq.Connection(url) as admin:
            admin.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def drain_in_process(backend, built, ids):
    """8 workers of this process drain `ids`; answers the first body start
    and the last completion (wall clock)."""
    counter = Counter()
    first = []

    def body(value):
        if not first:
            first.append(time.time())
        return counter.body(value)

    prefix = f"drain-{uuid.uuid4().hex[:8]}"
    client = _tamzel.PyWorkflowClient(backend)
    with workers_running(backend, prefix, 30.0, DRAIN_WORKERS, built, body):
        while counter.n < len(ids):
            time.sleep(0.005)
        while client.status(ids[-1]).status != "completed" or client.status(ids[0]).status != "completed":
            time.sleep(0.001)
        end = time.time()
    check_bodies("PostgreSQL drain", counter.n, len(ids))
    return first[0], end


def drain_in_processes(url, count):
    """DRAIN_WORKERS processes of one worker each drain the `count` stored
    instances; answers the first body start and the moment no stored
    instance was left unfinished (wall clock)."""
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--drain-worker", url, f"p{k}"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for k in range(DRAIN_WORKERS)]
    # Every process connected before any worker starts, so that the drain
    # is one of all of them rather than of the first ones to be ready.
    for child in children:
        if child.stdout.readline().strip() != "ready":
            sys.exit("a drain process did not get ready")
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    try:
        # A light look every 10 ms: the drain is not to share the server with
        # a count of the whole table.
        with pq.Connection(url) as admin:
            while admin.execute("SELECT EXISTS (SELECT 1 FROM tamzel_workflow_snapshots "
                                "WHERE status <> 'Completed')")[0][0] == "t":
                time.sleep(0.01)
            end = time.time()
    finally:
        results = []
        for child in children:
            out, _ = child.communicate("stop\n", timeout=120)
            results.append(json.loads(out.strip().splitlines()[-1]))
    check_bodies("PostgreSQL drain in processes", sum(r["count"] for r in results), count)
    return min(r["first"] for r in results if r["first"]), end


def drain_worker_process(url, worker_id):
    """One worker, started when told on standard input and draining until
    told to stop there; prints its first body start (wall clock) and the
    bodies it ran."""
    backend = _tamzel.PyPostgresBackend(url, max_connections=4)
    stats = {"first": None, "count": 0}
    built = workflow()
    print("ready", flush=True)
    sys.stdin.readline()

    def body(value):
        if stats["first"] is None:
            stats["first"] = time.time()
        stats["count"] += 1
        return value + 1

    handle = _tamzel.PyWorker(worker_id, backend).start([(built, {"work": body})])
    sys.stdin.readline()
    handle.shutdown()
    handle.join()
    print(json.dumps(stats), flush=True)


def poll_server_time(statements):
    """The worker poll's calls and mean server time (us) since the reset."""
    polls = [(calls, mean) for query, (calls, mean) in statements.counts().items()
             if "FOR UPDATE OF s SKIP LOCKED" in query]
    if not polls:
        return 0, 0.0
    calls = sum(c for c, _ in polls)
    return calls, sum(c * m for c, m in polls) / calls


def drain_once(url, processes, analyzed):
    """One drain of DRAIN pre-submitted instances in a fresh database:
    instances per second, the poll's calls and mean server time, and the
    statement counter of the drain."""
    with fresh_database(url) as (name, db_url):
        backend = _tamzel.PyPostgresBackend(db_url, max_connections=2 * DRAIN_WORKERS)
        with pq.Connection(db_url) as admin:
            admin.execute("ALTER TABLE tamzel_workflow_snapshots SET (autovacuum_enabled = off)")
        built = workflow()
        ids = submit_burst(_tamzel.PyWorkflowClient(backend), built, f"drain-{uuid.uuid4().hex[:8]}", DRAIN)
        if analyzed:
            analyze(db_url)
        statements = StatementCounter(url, name)
        if statements.available:
            statements.reset()
        if processes:
            first, end = drain_in_processes(db_url, DRAIN)
        else:
            first, end = drain_in_process(backend, built, ids)
        calls, mean = poll_server_time(statements) if statements.available else (0, 0.0)
        rate = DRAIN / (end - first)
        if statements.available and not processes and not analyzed:
            statements.print_per("task", DRAIN, "the drain of a fresh burst by one process", width=80, least=0.005)
        del backend
    return rate, calls, mean


def drains(url, where=""):
    """The drains of a fresh burst and of the same after an ANALYZE, by one
    process and by DRAIN_WORKERS processes."""
    for processes, who, target in ((False, f"{DRAIN_WORKERS} workers in one process", 4500),
                                   (True, f"{DRAIN_WORKERS} processes of one worker", 4000)):
        rates = {}
        for analyzed in (False, True):
            rate, calls, mean = drain_once(url, processes, analyzed)
            rates[analyzed] = rate
            state = "after an ANALYZE" if analyzed else "fresh burst, no ANALYZE"
            poll = f"poll {mean / 1e3:.3f} ms mean server time over {calls} polls" if calls else "poll not measured"
            print(f"PostgreSQL{where}: drain of {DRAIN} pre-submitted one-task instances by {who}, {state}: "
                  f"{rate:.0f} instances/s from the first body start (target >= {target:,}); {poll}")
        print(f"PostgreSQL{where}: {who}: fresh burst drains at {rates[False] / rates[True]:.2f} x the analyzed drain "
              f"(target >= 0.7)")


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


def report(label, make_backend):
    durable = durable_rate(make_backend, label)
    print(f"{label}: durable engine in process {durable:9.0f} tasks/s (one thread, {DURABLE_RUNS} instances)")
    for workers in WORKERS:
        rate = drain_rate(make_backend, workers, label)
        print(f"{label}: {workers} worker(s)            {rate:9.0f} tasks/s ({BURST} one-task instances), "
              f"{rate / durable:.2f} x the durable engine")


def main():
    memory = _tamzel.PyInMemoryBackend
    only = os.environ.get("TAMZEL_BENCH_ONLY", "")  # "wakeup" or "drain": that part alone
    if not only:
        report("in-memory", lambda: memory())
    if only in ("", "wakeup"):
        report_latency("in-memory", lambda: memory())
        report_due_latency("in-memory", lambda: memory())
        report_startup_latency("in-memory", lambda: memory())
    stack = []
    try:
        url = postgres_url(stack)
        if url:
            print(f"PostgreSQL server: {durability(url)}")
            make = lambda: _tamzel.PyPostgresBackend(url, max_connections=4)  # noqa: E731
            if not only:
                report("PostgreSQL", make)
            if only in ("", "wakeup"):
                report_latency("PostgreSQL", make, url)
                report_due_latency("PostgreSQL", make, url)
                report_startup_latency("PostgreSQL", make)
            if only in ("", "drain"):
                drains(url)
                one_poll(url)
        if os.environ.get("TAMZEL_BENCH_BESIDE") == "test" and only in ("", "drain"):
            import pg_cluster
            beside = postgres_url(stack, pg_cluster.TEST_SETTINGS, use_given=False)
            if beside:
                drains(beside, f" (beside: {durability(beside)})")
    finally:
        for undo in reversed(stack):
            undo()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--drain-worker"]:
        drain_worker_process(*sys.argv[2:4])
    else:
        main()
