"""What storing large values on PostgreSQL takes: for values of several
sizes, each way a value reaches the store, under the default settings and
with `statement_timeout_secs` raised, the time of the call, the client's
peak memory, the longest any one statement of the call ran on the server
(what a `statement_timeout_secs` must leave room for), and whether the value
was stored (else the error).

The ways:

- submit:  `PyWorkflowClient.submit` of a one-task workflow with the value
           as input;
- run:     `PyDurableEngine.run` of that workflow with the value as input
           (its body returns a small number);
- output:  `PyDurableEngine.run` of that workflow whose body returns the
           value;
- signal:  `PyWorkflowClient.send_signal` with the value as payload.

A value is a JSON string of random letters from d to z: every letter is a
byte the stored forms write out as a three-digit number, the most a byte of
text costs, and the letters do not compress to nothing as one repeated
letter would. Each call runs in a process of its own, so its peak resident
memory (ru_maxrss) is that call's, value included.

The server is a throwaway cluster with the server's default settings
(durability included) and pg_stat_statements, which gives each statement's
time on the server, that the bench starts; or the one TAMZEL_BENCH_PG_URL
names (the longest statement is then shown only when its database has
pg_stat_statements and the role may reset it). Arguments narrow the run:

    large_values_bench.py [--sizes 10,50,100,200,260] [--ways submit,run,output,signal]
                          [--timeouts default,1500]

A size is in MB (10^6 bytes); a timeout is `default` or statement_timeout_secs.
A full run takes the better part of an hour and up to about 5 GB in the
client and as much in the server.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import pq  # noqa: E402
from statement_counts import StatementCounter, on_a_server  # noqa: E402

SIZES = (10, 50, 100, 200, 260)
WAYS = ("submit", "run", "output", "signal")
TIMEOUTS = ("default", "1500")
# 23 letters whose byte values are three decimal digits (100 to 122).
LETTERS = bytes(range(ord("d"), ord("z") + 1))
TABLE = bytes(LETTERS[i % len(LETTERS)] for i in range(256))


def value_of(megabytes):
    """A str of random letters that the store keeps as `megabytes` MB of
    JSON (its quotes included)."""
    return os.urandom(megabytes * 1_000_000 - 2).translate(TABLE).decode("ascii")


def one_call(url, way, megabytes, timeout):
    """Runs one call in this process and prints its figures as JSON."""
    import _tamzel

    megabytes = int(megabytes)
    options = {} if timeout == "default" else {"statement_timeout_secs": float(timeout)}
    backend = _tamzel.PyPostgresBackend(url, **options)
    builder = _tamzel.PyFlowBuilder(f"large-{way}")
    builder.then("a")
    workflow = builder.build()
    instance = f"{way}-{megabytes}-{uuid.uuid4().hex[:8]}"
    value = value_of(megabytes) if way != "output" else None
    if way == "submit":
        call = lambda: _tamzel.PyWorkflowClient(backend).submit(workflow, instance, value)
    elif way == "run":
        call = lambda: _tamzel.PyDurableEngine(backend).run(workflow, instance, value, {"a": len})
    elif way == "output":
        call = lambda: _tamzel.PyDurableEngine(backend).run(workflow, instance, megabytes,
                                                            {"a": value_of})
    else:
        call = lambda: _tamzel.PyWorkflowClient(backend).send_signal(instance, "go", value)
    start = time.perf_counter()
    error = None
    try:
        returned = call()
        if way in ("run", "output") and not returned.is_completed():
            error = f"instance {returned.status}: {returned.error}"
    except Exception as e:  # noqa: BLE001 - reported as the figure
        error = f"{type(e).__name__}: {e}"
    seconds = time.perf_counter() - start
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_mb": peak_kb / 1024, "error": error}), flush=True)


def measure(url, way, megabytes, timeout):
    done = subprocess.run([sys.executable, __file__, "--call", url, way, str(megabytes), timeout],
                          capture_output=True, text=True, env=os.environ)
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return {"seconds": float("nan"), "peak_mb": float("nan"),
            "error": f"the measuring process ended with {done.returncode}: {done.stderr.strip()[-300:]}"}


def longest_statement(counter):
    """The longest one statement ran on the server since the last reset, in
    seconds; None when the server does not count them."""
    if not counter.available:
        return None
    with pq.Connection(counter.url) as admin:
        rows = admin.execute("SELECT max(max_exec_time) / 1000 FROM pg_stat_statements "
                             "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())")
    return float(rows[0][0]) if rows and rows[0][0] is not None else None


def report(url, sizes, ways, timeouts):
    counter = StatementCounter(url)
    print(f"{'way':8} {'MB':>5} {'statement_timeout_secs':>22} {'seconds':>9} {'peak MB':>9} "
          f"{'longest statement s':>19}  outcome", flush=True)
    for timeout in timeouts:
        for way in ways:
            for megabytes in sizes:
                if counter.available:
                    counter.reset()
                figures = measure(url, way, megabytes, timeout)
                longest = longest_statement(counter)
                outcome = "stored" if figures["error"] is None else f"failed: {figures['error'][:160]}"
                print(f"{way:8} {megabytes:5} {timeout:>22} {figures['seconds']:9.1f} {figures['peak_mb']:9.0f} "
                      f"{'-' if longest is None else f'{longest:.1f}':>19}  {outcome}", flush=True)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--call":
        one_call(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    listed = lambda text: [item for item in text.split(",") if item]
    parser.add_argument("--sizes", type=lambda t: [int(s) for s in listed(t)], default=list(SIZES))
    parser.add_argument("--ways", type=listed, default=list(WAYS))
    parser.add_argument("--timeouts", type=listed, default=list(TIMEOUTS))
    args = parser.parse_args()
    on_a_server(lambda url: report(url, args.sizes, args.ways, args.timeouts), "tamzel-large-values-")


if __name__ == "__main__":
    main()
