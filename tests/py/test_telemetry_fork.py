"""Span export against the test tree's fake collector, where it used to go
wrong: in a process that forks after init_tracing(), as multiprocessing does
by default on Linux, and when the export queue overflows. Each case runs in
a fresh interpreter: the set-up is once per process."""
import os
import re
import subprocess
import sys
import unittest

from durable_support import forks_beside_running_threads
from otlp_collector import Collector

# Nothing leaves on schedule: what is queued at the fork is still queued
# when the parent shuts down.
NO_SCHEDULED_EXPORT = "3600000"

COMMON = r"""
import os, sys, time, warnings
import _tamzel
# fork() with the exporter's threads running is the point of these cases.
warnings.simplefilter("ignore", DeprecationWarning)
_tamzel.init_tracing()

def body(value):
    return value + 1

builder = _tamzel.PyFlowBuilder("forking")
for name in ("a", "b", "c"):
    builder.then(name)
workflow = builder.build()

def run(instance_id):
    engine = _tamzel.PyDurableEngine(_tamzel.PyInMemoryBackend())
    assert engine.run(workflow, instance_id, 0, {"a": body, "b": body, "c": body}).is_completed()

def timed_shutdown(who):
    start = time.monotonic()
    _tamzel.shutdown_tracing()
    print(f"{who} shutdown took {time.monotonic() - start:.3f}", flush=True)
"""

FORK = COMMON + r"""
run("before-fork")
pid = os.fork()
if pid == 0:
    run("in-child")
    timed_shutdown("child")
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
run("after-fork")
timed_shutdown("parent")
print(f"pids {os.getpid()} {pid}", flush=True)
"""

# Children forked while another thread logs and opens spans without pause:
# a lock that thread held at the moment of a fork must not stay locked in
# the child.
BUSY_FORKS = COMMON + r"""
import threading
# Whatever a run imports is imported before the thread starts: a fork while
# a thread is inside a first import leaves that module locked in the child,
# whatever the module.
run("warm-up")
stop = threading.Event()
def busy():
    n = 0
    while not stop.is_set():
        run(f"busy-{n}")
        n += 1
thread = threading.Thread(target=busy)
thread.start()
for i in range(40):
    pid = os.fork()
    if pid == 0:
        run(f"child-{i}")
        _tamzel.shutdown_tracing()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
stop.set()
thread.join()
_tamzel.shutdown_tracing()
print("forks done", flush=True)
"""

DROPS = COMMON + r"""
for n in range(int(sys.argv[1])):
    run(f"drops-{n}")
_tamzel.shutdown_tracing()
"""

SHUTDOWN_TOOK = re.compile(r"^(child|parent) shutdown took (\d+\.\d+)$", re.M)
DROPPED = re.compile(r"WARN tamzel_runtime::telemetry: spans dropped: the span export queue was full "
                     r"dropped=(\d+) dropped_total=(\d+) max_queue_size=(\d+)$", re.M)


class ForkedTelemetry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.collector = Collector()

    @classmethod
    def tearDownClass(cls):
        cls.collector.close()

    def run_script(self, script, *args, timeout=60, **otel):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "TAMZEL_LOG", "NO_COLOR"))}
        env.update({"TAMZEL_LOG": "info", "NO_COLOR": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": self.collector.endpoint})
        env.update(otel)
        result = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env,
                                timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_a_forked_child_logs_to_the_console_only_and_leaves_the_parents_export_alone(self):
        result = self.run_script(FORK, OTEL_BSP_SCHEDULE_DELAY=NO_SCHEDULED_EXPORT)
        took = dict(SHUTDOWN_TOOK.findall(result.stdout))
        self.assertLess(float(took["child"]), 1.0, result.stdout)
        parent, child = re.search(r"^pids (\d+) (\d+)$", result.stdout, re.M).groups()

        # One line on standard error, from the child, says why it exports
        # nothing; its console output goes on.
        self.assertEqual(result.stderr.splitlines(), [
            f"tamzel: span export is off in process {child}, forked from process {parent} after init_tracing(): "
            "the OTLP exporter does not survive fork(); console output goes on"])
        self.assertIn("instance_id=in-child", result.stdout)
        self.assertEqual(self.collector.count("instance_id", "in-child"), 0)

        # The parent's spans all arrive once: those queued at the fork (the
        # child's copies of them are not sent) and those made after it.
        before = self.collector.count("instance_id", "before-fork")
        self.assertGreater(before, 0)
        self.assertEqual(self.collector.count("instance_id", "after-fork"), before)

    @forks_beside_running_threads
    def test_children_forked_while_another_thread_logs_do_not_hang(self):
        result = self.run_script(BUSY_FORKS, OTEL_BSP_SCHEDULE_DELAY="5")
        self.assertIn("forks done", result.stdout)

    def test_spans_dropped_for_a_full_queue_are_counted_and_reported_once_at_shutdown(self):
        runs = "30"
        start = self.collector.count()
        self.run_script(DROPS, runs, OTEL_BSP_SCHEDULE_DELAY=NO_SCHEDULED_EXPORT)
        every_span = self.collector.count() - start

        start = self.collector.count()
        result = self.run_script(DROPS, runs, OTEL_BSP_SCHEDULE_DELAY=NO_SCHEDULED_EXPORT,
                                 OTEL_BSP_MAX_QUEUE_SIZE="4")
        received = self.collector.count() - start
        reports = DROPPED.findall(result.stdout)
        self.assertEqual(len(reports), 1, result.stdout)
        dropped, total, queue = map(int, reports[0])
        self.assertEqual((dropped, queue), (total, 4))
        self.assertGreater(dropped, 0)
        self.assertEqual(received + dropped, every_span)


if __name__ == "__main__":
    unittest.main()
