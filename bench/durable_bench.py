"""What a durable step costs next to an in-process one.

A long sequence of trivial Python bodies runs through PyDurableEngine.run on
the in-memory backend, where every step saves the instance's snapshot, and
through PyWorkflowEngine.run, which stores nothing. With a PostgreSQL URL in
TAMZEL_BENCH_PG_URL (or the test cluster's URL file named by
TAMZEL_TEST_PG_URL_FILE) the durable run is measured on PostgreSQL too;
without one, or when the server cannot back an engine, that line is skipped.
Best of a few repeats, each durable repeat on a fresh instance.
"""
import itertools
import os
import sys
import time

import _tamzel

STEPS = 2000
# Every step saves the snapshot, results map included. The map's copies share
# their entries, so the short run and the long one should cost about the same
# per step; a gap between them means some per-step work grows with the run.
SHORT_STEPS = 200
PG_STEPS = 200
REPEATS = 5


def body(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def workflow(steps):
    builder = _tamzel.PyFlowBuilder(f"bench-{steps}")
    for i in range(steps):
        builder.then(f"step_{i}")
    return builder.build(), {f"step_{i}": body for i in range(steps)}


def best_of(call):
    best = float("inf")
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def durable_per_step(engine, steps, start_value, label):
    built, registry = workflow(steps)
    ids = (f"{label}-{os.getpid()}-{time.time_ns()}-{n}" for n in itertools.count())
    seconds, status = best_of(lambda: engine.run(built, next(ids), start_value, registry))
    if not status.is_completed() or status.output != {"n": steps, "tag": "bench"}:
        sys.exit(f"{label}: unexpected status {status!r}")
    return seconds / steps * 1e6


def postgres_url():
    url = os.environ.get("TAMZEL_BENCH_PG_URL")
    path = os.environ.get("TAMZEL_TEST_PG_URL_FILE")
    if not url and path and os.path.exists(path):
        with open(path) as f:
            url = f.read().strip()
    return url


def postgres_engine(url):
    try:
        return _tamzel.PyDurableEngine(_tamzel.PyPostgresBackend(url, acquire_timeout_secs=5))
    except RuntimeError as error:
        return str(error)


def main():
    start_value = {"n": 0, "tag": "bench"}
    built, registry = workflow(STEPS)
    in_process, _ = best_of(lambda: _tamzel.PyWorkflowEngine().run(built, start_value, registry))
    in_process_step = in_process / STEPS * 1e6
    memory = _tamzel.PyDurableEngine(_tamzel.PyInMemoryBackend())
    memory_step = durable_per_step(memory, STEPS, start_value, "memory")
    memory_short_step = durable_per_step(memory, SHORT_STEPS, start_value, "memory-short")

    print(f"durable engine, sequential steps of a trivial body (best of {REPEATS})")
    print(f"  in-process engine         {in_process_step:9.2f} us/step  ({STEPS} steps)")
    print(f"  durable, in-memory        {memory_step:9.2f} us/step  ({STEPS} steps, "
          f"{memory_step / in_process_step:.1f}x)")
    print(f"  durable, in-memory        {memory_short_step:9.2f} us/step  ({SHORT_STEPS} steps, "
          f"{memory_short_step / in_process_step:.1f}x)")

    url = postgres_url()
    if not url:
        print("  durable, PostgreSQL        skipped (no server: set TAMZEL_BENCH_PG_URL)")
        return
    engine = postgres_engine(url)
    if isinstance(engine, str):
        print(f"  durable, PostgreSQL        skipped ({engine})")
        return
    pg_step = durable_per_step(engine, PG_STEPS, start_value, "postgres")
    print(f"  durable, PostgreSQL       {pg_step:9.2f} us/step  ({PG_STEPS} steps, "
          f"{pg_step / in_process_step:.1f}x)")


if __name__ == "__main__":
    main()
