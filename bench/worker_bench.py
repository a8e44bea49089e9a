"""How fast pooled workers drain a burst of one-task instances.

For 1, 2, 4 and 8 workers, on the in-memory store and on PostgreSQL, a client
submits a burst of one-task instances (10,000 by default; TAMZEL_BENCH_BURST
sets another number) before the workers start; the figure is tasks per
second from the workers' start until the last instance is completed. Next to
it stands the durable engine's in-process rate for the same workflow on the
same backend: PyDurableEngine.run of one instance after another on one
thread. The workers poll every 100 microseconds, so the figures measure the work
per task rather than the poll tick.

PostgreSQL: the URL in TAMZEL_BENCH_PG_URL, else the test cluster's URL file
named by TAMZEL_TEST_PG_URL_FILE, else a throwaway cluster started here (as
the tests start theirs) and stopped at the end.
"""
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


def drain_rate(make_backend, workers, label):
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    built = workflow()
    prefix = f"{label}-{workers}-{uuid.uuid4().hex[:8]}"
    ids = [f"{prefix}-{n}" for n in range(BURST)]
    for instance in ids:
        client.submit(built, instance, 1)
    counter = Counter()
    start = time.perf_counter()
    handles = [_tamzel.PyWorker(f"{prefix}-w{k}", backend, POLL).start([(built, {"work": counter.body})])
               for k in range(workers)]
    try:
        while counter.n < BURST:
            time.sleep(0.01)
        pending = list(ids)
        while pending:
            if client.status(pending[-1]).status == "completed":
                pending.pop()
            else:
                time.sleep(0.002)
        seconds = time.perf_counter() - start
    finally:
        for h in handles:
            h.shutdown()
        for h in handles:
            h.join()
    if counter.n != BURST:
        sys.exit(f"{label}: {counter.n} bodies ran for {BURST} instances")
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
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
    import pg_cluster
    state = tempfile.mkdtemp(prefix="tamzel-bench-pg-")
    try:
        pg_cluster.start(state)
    except Exception as e:  # no server binaries here: the PostgreSQL lines are skipped
        print(f"PostgreSQL: no server to measure on ({e})")
        return None
    stack.append(lambda: pg_cluster.stop(state))
    with open(os.path.join(state, "url")) as f:
        return f.read().strip()


def report(label, make_backend):
    durable = durable_rate(make_backend, label)
    print(f"{label}: durable engine in process {durable:9.0f} tasks/s (one thread, {DURABLE_RUNS} instances)")
    for workers in WORKERS:
        rate = drain_rate(make_backend, workers, label)
        print(f"{label}: {workers} worker(s)            {rate:9.0f} tasks/s ({BURST} one-task instances), "
              f"{rate / durable:.2f} x the durable engine")


def main():
    memory = _tamzel.PyInMemoryBackend
    report("in-memory", lambda: memory())
    stack = []
    try:
        url = postgres_url(stack)
        if url:
            report("PostgreSQL", lambda: _tamzel.PyPostgresBackend(url, max_connections=4))
    finally:
        for undo in reversed(stack):
            undo()


if __name__ == "__main__":
    main()
