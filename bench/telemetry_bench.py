"""What span export adds to a durable step.

A long sequence of trivial Python bodies runs through PyDurableEngine.run on
the in-memory backend, once per telemetry set-up: tracing set up with console
output only (export off), with export to a local collector (export on), and
with export on but every span left unsampled (OTEL_TRACES_SAMPLER=always_off).
The set-up is once per process, so each line is measured in a fresh
interpreter; all of them run in this one invocation, taking turns over a few
rounds, so that the ratios compare like with like even on a busy machine.
The collector is the test tree's fake collector program (TAMZEL_OTLP_COLLECTOR
names it; by default it is looked up in the build tree next to the module on
PYTHONPATH). Each figure is the best of all its runs, each on a fresh
instance.
"""
import os
import subprocess
import sys
import time

STEPS = 2000
REPEATS = 5
ROUNDS = 3
TARGET_RATIO = 1.25


def measure():
    """Child side: set up tracing from the environment, time the runs."""
    import _tamzel

    _tamzel.init_tracing()

    def body(value):
        return {"n": value["n"] + 1}

    builder = _tamzel.PyFlowBuilder("telemetry-bench")
    for i in range(STEPS):
        builder.then(f"step_{i}")
    built = builder.build()
    registry = {f"step_{i}": body for i in range(STEPS)}
    engine = _tamzel.PyDurableEngine(_tamzel.PyInMemoryBackend())
    best = float("inf")
    for n in range(REPEATS):
        start = time.perf_counter()
        status = engine.run(built, f"bench-{n}", {"n": 0}, registry)
        best = min(best, time.perf_counter() - start)
        if not status.is_completed():
            sys.exit(f"unexpected status {status!r}")
    _tamzel.shutdown_tracing()
    print(f"result {best / STEPS * 1e6:.3f}", flush=True)


def start_collector():
    """The test tree's collector program, driven by the tests' own helper."""
    if not os.environ.get("TAMZEL_OTLP_COLLECTOR"):
        for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
            candidate = os.path.join(entry, os.pardir, "tests", "telemetry", "otlp_collector")
            if entry and os.path.exists(candidate):
                os.environ["TAMZEL_OTLP_COLLECTOR"] = os.path.normpath(candidate)
                break
        else:
            sys.exit("no collector: build the otlp_collector target or set TAMZEL_OTLP_COLLECTOR")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "py"))
    from otlp_collector import Collector
    return Collector()


def run_child(extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    env.update({"TAMZEL_LOG": "info", "NO_COLOR": "1"})
    env.update(extra_env)
    result = subprocess.run([sys.executable, __file__, "--measure"], env=env, capture_output=True, text=True)
    for line in reversed(result.stdout.splitlines()):
        if line.startswith("result "):
            return float(line.split()[1]), result.stderr.strip()
    sys.exit(f"the measuring process failed ({result.returncode}): {result.stderr}")


def main():
    collector = start_collector()
    setups = {
        "off": {},
        "on": {"OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint},
        "unsampled": {"OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint, "OTEL_TRACES_SAMPLER": "always_off"},
    }
    best = dict.fromkeys(setups, float("inf"))
    on_err = ""
    try:
        for _ in range(ROUNDS):
            for name, extra_env in setups.items():
                before = collector.count()
                per_step, err = run_child(extra_env)
                best[name] = min(best[name], per_step)
                if name == "on":
                    exported = collector.count() - before
                    on_err = on_err or err
    finally:
        collector.close()
    off, on, unsampled = best["off"], best["on"], best["unsampled"]

    print(f"durable engine on the in-memory store, {STEPS} steps of a trivial body "
          f"(best of {ROUNDS} x {REPEATS})")
    print(f"  export off                 {off:8.2f} us/step")
    print(f"  export on                  {on:8.2f} us/step  ({on / off:.2f}x export off, target "
          f"{TARGET_RATIO}x; {exported} spans reached the collector from each process)")
    print(f"  export on, sampling off    {unsampled:8.2f} us/step  ({unsampled / off:.2f}x export off)")
    if on_err:
        print(f"  export on wrote to standard error: {on_err}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        measure()
    else:
        main()
