"""Workers and durable runs while the server's NOTIFY queue is full.

Opt-in, and never part of `make test` or `make bench`: it fills a real
queue, which takes about a minute and 8 GB of disk in a throwaway cluster
(under the system temp folder). Run it by hand against the built module:

    PYTHONPATH=build/python python3.13 bench/full_notify_queue.py

A session that listens stays in an open transaction, so the queue's tail
never moves; another session sends 8 kB notifications until the server
refuses them ("too many notifications in the NOTIFY queue"). Then a worker
serves a burst of submitted instances and durable runs run, in a child
process whose console is read back: every instance must complete, none fail,
with one WARN line about the queue. Last, the listener moves on, the queue
drains, and one more run shows announcements going through again.

TAMZEL_BENCH_PG_URL names another server instead of a throwaway one (its
queue is filled too: never point it at a server that others use).
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pq  # noqa: E402

sys.path.insert(0, HERE)
from statement_counts import on_a_server  # noqa: E402

PAYLOAD = 7900  # below the server's 8000-byte limit for one payload
PER_TRANSACTION = 10_000
INSTANCES = 20
DURABLE_RUNS = 5

# The workload, in a child process so that its console can be read back.
WORKLOAD = r"""
import os, sys, threading, time
os.environ["NO_COLOR"] = "1"
import _tamzel
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorker, PyWorkflowClient
_tamzel.init_tracing()
url, instances, durable_runs, tag = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def flow(name, last):
    builder = PyFlowBuilder(name)
    builder.then("a")
    builder.then(last)
    return builder.build()

bodies = {"a": lambda v: v + 1, "b": lambda v: v * 2, "c": lambda v: v * 3}
backend = PyPostgresBackend(url, max_connections=4)
client = PyWorkflowClient(backend)
# Of different shapes: the worker, which serves only the first, never takes
# up a durable run's instance.
served, durable = flow("served", "b"), flow("durable-" + tag, "c")
started = time.monotonic()
handle = PyWorker("full-queue-" + tag, backend, 0.5).start([(served, bodies)])
ids = [f"{tag}-served-{n}" for n in range(instances)]
for instance in ids:
    client.submit(served, instance, 1)
durable_secs = []
for n in range(durable_runs):
    run_from = time.monotonic()
    status = PyDurableEngine(backend).run(durable, f"{tag}-durable-{n}", 1, bodies)
    durable_secs.append(time.monotonic() - run_from)
    assert status.status == "completed", status.status
while not all(client.status(i).is_completed() for i in ids):
    failed = [i for i in ids if client.status(i).status == "failed"]
    assert not failed, failed
    if time.monotonic() - started > 120:
        raise SystemExit("the served instances never completed")
    time.sleep(0.01)
served_secs = time.monotonic() - started
handle.shutdown()
handle.join()
print(f"FIGURES durable_run_secs_max={max(durable_secs):.3f} served_all_secs={served_secs:.3f}", flush=True)
"""


def usage(session):
    return float(session.execute("SELECT pg_notification_queue_usage()")[0][0])


def fill(url):
    """Fills the queue; the listener holding it back, and the seconds taken."""
    listener = pq.Connection(url)
    listener.execute("LISTEN full_queue_bench")
    listener.execute("BEGIN")
    listener.execute("SELECT 1")
    sender = pq.Connection(url)
    started = time.monotonic()
    batch = 0
    while True:
        try:
            sender.execute(
                "SELECT count(pg_notify('full_queue_bench', $1 || i::text || repeat('x', $2::int))) "
                "FROM generate_series(1, $3::int) i", str(batch), str(PAYLOAD), str(PER_TRANSACTION))
        except pq.Error as error:
            if "54000" not in str(error) and "NOTIFY queue" not in str(error):
                raise
            print(f"  queue full after {time.monotonic() - started:.1f} s "
                  f"(usage {usage(sender):.3f}): {error}")
            break
        batch += 1
        if batch % 10 == 0:
            print(f"  {batch * PER_TRANSACTION} notifications queued, usage {usage(sender):.3f}", flush=True)
    sender.close()
    return listener, time.monotonic() - started


def workload(url, tag):
    env = {**os.environ, "NO_COLOR": "1"}
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", WORKLOAD, url, str(INSTANCES), str(DURABLE_RUNS), tag],
                          capture_output=True, text=True, env=env, timeout=600)
    took = time.monotonic() - started
    lines = done.stdout.splitlines()
    if done.returncode != 0:
        print("\n".join(lines[-20:]))
        print(done.stderr[-2000:])
        raise SystemExit(f"the {tag} workload failed")
    queue_lines = [line for line in lines if "tamzel_postgres::wakeup" in line]
    figures = [line for line in lines if line.startswith("FIGURES")]
    failed = [line for line in lines if " ERROR " in line]
    print(f"  {tag}: {INSTANCES} served instances and {DURABLE_RUNS} durable runs completed "
          f"in {took:.2f} s ({figures[0][8:] if figures else 'no figures'})")
    print(f"  {tag}: ERROR lines: {len(failed)}")
    for line in queue_lines:
        print(f"  {tag}: {line}")
    return queue_lines


def figures(url):
    print(f"filling the NOTIFY queue ({PAYLOAD} bytes a notification, {PER_TRANSACTION} a transaction)")
    listener, secs = fill(url)
    try:
        print("with the queue full:")
        full = workload(url, "full")
    finally:
        listener.execute("COMMIT")
        listener.execute("UNLISTEN *")
    drain = pq.Connection(url)
    started = time.monotonic()
    while usage(drain) > 0.0:
        if time.monotonic() - started > 300:
            break
        time.sleep(0.5)
    print(f"queue drained in {time.monotonic() - started:.1f} s; once more:")
    again = workload(url, "drained")
    warns = [line for line in full if " WARN " in line]
    print(f"summary: fill {secs:.1f} s; WARN lines while full: {len(warns)}; "
          f"queue lines once drained: {len(again)}")


if __name__ == "__main__":
    if not on_a_server(figures, "tamzel-full-queue-"):
        sys.exit(0)
