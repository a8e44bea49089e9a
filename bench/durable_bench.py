"""What a durable step costs, next to an in-process one and, on PostgreSQL,
next to one committed single-row INSERT on the same server.

A sequence of trivial Python bodies runs through PyDurableEngine.run, where
every step saves the instance's snapshot, and through PyWorkflowEngine.run,
which stores nothing. On PostgreSQL the bench prints, all measured in one
run on one server:

- one committed single-row INSERT through libpq itself: one round trip and
  one commit, the least any durable step can cost;
- one durable step of sequential workflows of 10, 100 and 1,000 steps, and
  its ratio to the INSERT (the aim: within 1.5 times at 100 steps);
- the statements per step that reach the server, counted by
  pg_stat_statements, by kind;
- one committed INSERT of a step's own history row (the middle one of the
  100-step run) into a copy of the history table: the least a save that
  writes that row can cost;
- a fork of 50 no-op tasks, next to a run of 10 sequential steps.

The server is a throwaway cluster the bench starts with the server's default
durability (each commit waits for its WAL flush, as in production) and
pg_stat_statements loaded; TAMZEL_BENCH_PG_URL names another one instead
(statements are then counted only when it has pg_stat_statements).
Timings are the best of a few repeats, each durable repeat on a fresh
instance.
"""
import itertools
import os
import sys
import time

import _tamzel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pq  # noqa: E402
from statement_counts import StatementCounter, on_a_server  # noqa: E402

STEPS = 2000
# Every step saves the snapshot, results map included. The map's copies share
# their entries, so the short run and the long one should cost about the same
# per step; a gap between them means some per-step work grows with the run.
SHORT_STEPS = 200
PG_STEPS = (10, 100, 1000)
FORK_BRANCHES = 50
INSERTS = 200
REPEATS = 5


def body(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def workflow(steps):
    builder = _tamzel.PyFlowBuilder(f"bench-{steps}")
    for i in range(steps):
        builder.then(f"step_{i}")
    return builder.build(), {f"step_{i}": body for i in range(steps)}


def fork_workflow(branches):
    """One fork of no-op branches and a join that counts them."""
    builder = _tamzel.PyFlowBuilder(f"fork-{branches}")
    builder.add_fork([[(f"branch_{i}", None)] for i in range(branches)], "join")
    registry = {f"branch_{i}": body for i in range(branches)}
    registry["join"] = lambda results: {"n": len(results), "tag": "bench"}
    return builder.build(), registry


def best_of(call, repeats=REPEATS):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


instance_ids = (f"bench-{os.getpid()}-{n}" for n in itertools.count())
started = []  # the instance ids of the runs, latest last


def run_fresh(engine, built, start_value, registry):
    started.append(next(instance_ids))
    return engine.run(built, started[-1], start_value, registry)


def durable_run(engine, built, registry, steps, repeats=REPEATS):
    """Seconds of the best whole run of a fresh instance."""
    start_value = {"n": 0, "tag": "bench"}
    seconds, status = best_of(lambda: run_fresh(engine, built, start_value, registry), repeats)
    if not status.is_completed() or status.output != {"n": steps, "tag": "bench"}:
        sys.exit(f"unexpected status {status!r}")
    return seconds


def durable_per_step(engine, steps, repeats=REPEATS):
    built, registry = workflow(steps)
    return durable_run(engine, built, registry, steps, repeats) / steps * 1e6


def in_memory_figures():
    start_value = {"n": 0, "tag": "bench"}
    built, registry = workflow(STEPS)
    in_process, _ = best_of(lambda: _tamzel.PyWorkflowEngine().run(built, start_value, registry))
    in_process_step = in_process / STEPS * 1e6
    memory = _tamzel.PyDurableEngine(_tamzel.PyInMemoryBackend())
    memory_step = durable_per_step(memory, STEPS)
    memory_short_step = durable_per_step(memory, SHORT_STEPS)

    print(f"durable engine, sequential steps of a trivial body (best of {REPEATS})")
    print(f"  in-process engine         {in_process_step:9.2f} us/step  ({STEPS} steps)")
    print(f"  durable, in-memory        {memory_step:9.2f} us/step  ({STEPS} steps, "
          f"{memory_step / in_process_step:.1f}x)")
    print(f"  durable, in-memory        {memory_short_step:9.2f} us/step  ({SHORT_STEPS} steps, "
          f"{memory_short_step / in_process_step:.1f}x)")


def per_insert_us(insert):
    """Microseconds of one call of `insert`, each its own committed
    statement: the best of a few rounds of INSERTS calls."""

    def inserts():
        for _ in range(INSERTS):
            insert()

    seconds, _ = best_of(inserts)
    return seconds / INSERTS * 1e6


def committed_insert_us(admin):
    if admin.execute("SELECT to_regclass('bench_insert')") == [(None,)]:
        admin.execute("CREATE TABLE bench_insert (id bigserial PRIMARY KEY, payload text)")
    return per_insert_us(lambda: admin.execute("INSERT INTO bench_insert (payload) VALUES ($1)", "step"))


def history_row_insert(admin, instance_id, version):
    """One committed INSERT of the history row that `instance_id` wrote at
    `version`, into a table shaped as the history table (its indexes and
    compression included), through libpq as the INSERT above: what any save
    that writes that row costs at least. Returns (us, the blob's bytes, its
    stored bytes)."""
    if admin.execute("SELECT to_regclass('bench_history')") != [(None,)]:
        admin.execute("DROP TABLE bench_history")
    admin.execute("CREATE TABLE bench_history (LIKE tamzel_workflow_snapshot_history INCLUDING ALL)")
    [(status, task, data, digest, size, stored)] = admin.execute(
        "SELECT status, current_task_id, data, data_hash, length(data), pg_column_size(data) "
        "FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 AND version = $2", instance_id, version)
    versions = itertools.count()
    row = per_insert_us(lambda: admin.execute(
        "INSERT INTO bench_history (instance_id, version, status, current_task_id, data, data_hash) "
        "VALUES ($1, $2, $3, $4, $5, $6)", instance_id, next(versions), status, task, data, digest))
    return row, int(size), int(stored)


def postgres_figures(url):
    try:
        engine = _tamzel.PyDurableEngine(_tamzel.PyPostgresBackend(url, acquire_timeout_secs=5))
    except RuntimeError as error:
        print(f"  durable, PostgreSQL        skipped ({error})")
        return
    with pq.Connection(url) as admin:
        insert = committed_insert_us(admin)
        counter = StatementCounter(url)
        print(f"PostgreSQL, same server and run (best of {REPEATS})")
        print(f"  committed 1-row INSERT    {insert:9.1f} us")
        for steps in PG_STEPS:
            per_step = durable_per_step(engine, steps, REPEATS if steps < 1000 else 2)
            print(f"  durable step              {per_step:9.1f} us/step  ({steps} steps, "
                  f"{per_step / insert:.2f}x the INSERT)")

        built, registry = workflow(100)
        print_statements(counter, "step", 100, "100 steps",
                         lambda: durable_run(engine, built, registry, 100, repeats=1))
        # Every version of the history holds the results map so far (each
        # result's id, its output stored apart), so a step's own history row
        # grows with the run; the middle one has the run's mean size.
        row, size, stored = history_row_insert(admin, started[-1], 51)
        print(f"  its history row alone     {row:9.1f} us  (one committed INSERT of the row of step 50 of 100, "
              f"{size / 1024:.1f} kB, stored in {stored / 1024:.1f} kB; {row / insert:.2f}x the 1-row INSERT)")

        built, registry = fork_workflow(FORK_BRANCHES)
        fork = durable_run(engine, built, registry, FORK_BRANCHES)
        built, registry = workflow(10)
        sequence = durable_run(engine, built, registry, 10)
        print(f"  fork of {FORK_BRANCHES} no-op tasks     {fork * 1e3:9.1f} ms  "
              f"(a run of 10 sequential steps: {sequence * 1e3:.1f} ms, {fork / sequence:.1f}x)")
        built, registry = fork_workflow(FORK_BRANCHES)
        print_statements(counter, "branch", FORK_BRANCHES, f"a fork of {FORK_BRANCHES}",
                         lambda: durable_run(engine, built, registry, FORK_BRANCHES, repeats=1))


def print_statements(counter, unit, units, runs_of, run):
    """The statements one run made per unit of work (`runs_of` names the
    run), with the server's mean time for each kind."""
    if not counter.available:
        print(f"  statements per {unit:6}     not counted (the server has no pg_stat_statements)")
        return
    counter.reset()
    run()
    counter.print_per(unit, units, runs_of)


def main():
    in_memory_figures()
    on_a_server(postgres_figures, "tamzel-bench-", ("max_connections=50",))


if __name__ == "__main__":
    main()
