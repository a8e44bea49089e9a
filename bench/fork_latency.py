"""How long os.fork() takes in a process whose workers are busy, next to the
same process without workers.

The parent times fork() itself: from just before os.fork() to its return in
the parent; the child calls os._exit(0) at once and is reaped after the
timing. For 0 (the same process with the backlog stored and no worker
started), 1, 2 and 4 workers, FORKS forks (TAMZEL_BENCH_FORKS sets another
number) are timed while the workers drain a backlog of one-task instances
whose body does a little CPU work, so that claims, settles and polls go on
around each fork; the median and the largest are printed, with how many
instances the workers completed meanwhile (a backlog that ran dry would
leave them idle: the line then says so).

On the in-memory store, and on PostgreSQL: the URL in TAMZEL_BENCH_PG_URL,
else a throwaway cluster started here and stopped at the end.
"""
import os
import statistics
import sys
import time
import uuid
import warnings

import _tamzel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from statement_counts import on_a_server  # noqa: E402

FORKS = int(os.environ.get("TAMZEL_BENCH_FORKS", "60"))
WORKERS = (0, 1, 2, 4)
# Between two forks the workers go on undisturbed for a moment.
SPACING = 0.01
BACKLOG = {"in-memory": 3000, "PostgreSQL": 3000}


def workflow(task):
    builder = _tamzel.PyFlowBuilder("forked")
    builder.then(task)
    return builder.build()


def work(value):
    time.sleep(0.001)
    return value


def timed_forks(count):
    """The parent's time in os.fork(), in milliseconds, for `count` forks."""
    samples = []
    with warnings.catch_warnings():
        # fork() beside running threads is what is measured.
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(count):
            time.sleep(SPACING)
            start = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            samples.append((time.perf_counter() - start) * 1000)
            os.waitpid(pid, 0)
    return samples


def completed(client, ids):
    return sum(1 for instance in ids if client.status(instance).is_completed())


def measure(label, make_backend, workers):
    backend = make_backend()
    client = _tamzel.PyWorkflowClient(backend)
    prefix = uuid.uuid4().hex[:8]
    # A task name of its own makes a definition of its own: on PostgreSQL
    # the rounds share a database, and a worker would otherwise take the
    # older backlog an earlier round left.
    task = f"work-{prefix}"
    built = workflow(task)
    ids = [f"{prefix}-{n}" for n in range(BACKLOG[label])]
    for instance in ids:
        client.submit(built, instance, 1)
    handles = [_tamzel.PyWorker(f"{prefix}-w{k}", backend, 0.001).start([(built, {task: work})])
               for k in range(workers)]
    try:
        samples = timed_forks(FORKS)
    finally:
        for handle in handles:
            handle.shutdown()
        for handle in handles:
            handle.join()
    done = completed(client, ids) if workers else 0
    dry = "  (the backlog ran dry)" if workers and done == len(ids) else ""
    print(f"  {workers} busy workers: median {statistics.median(samples):7.2f} ms, "
          f"max {max(samples):7.2f} ms over {FORKS} forks; {done} instances completed meanwhile{dry}")


def report(label, make_backend):
    print(f"{label}: os.fork() in the parent")
    for workers in WORKERS:
        measure(label, make_backend, workers)


def main():
    report("in-memory", _tamzel.PyInMemoryBackend)
    on_a_server(lambda url: report("PostgreSQL", lambda: _tamzel.PyPostgresBackend(url)), "tamzel-bench-fork-")


if __name__ == "__main__":
    main()
