"""Ctrl-C loses nothing: a real SIGINT stops a run where it stands and is
raised as KeyboardInterrupt, with nothing recorded for the body it stopped,
and the blocking calls of the main thread (a durable run's waits, the
in-process engine's delays, a worker's join) answer it.

Each case runs in a fresh interpreter that prints a line once it has reached
the point to interrupt; the test then waits until the child's main thread
sleeps in the system call that point blocks in, and only then sends SIGINT,
so the signal always lands in the wait under test. The time limits only keep
a child that never answers from hanging the suite."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from durable_support import ON_POSTGRES, DurableCase, database_url, only_on

# Main-thread system calls (x86-64 numbers) of the waits under test.
SLEEPING = {35, 230}  # nanosleep, clock_nanosleep: time.sleep, the in-process engine's delays
WAITING = {7, 202, 232, 281, 441}  # poll, futex, epoll_wait, epoll_pwait, epoll_pwait2: runtime waits, joins
ANSWER_LIMIT = 60

PRELUDE = """
import os, sys, time
import _tamzel
from durable_support import build, quick_retries
url = os.environ.get("CHILD_PG_URL")
backend = _tamzel.PyPostgresBackend(url) if url else _tamzel.PyInMemoryBackend()

def say(*words):
    print(*words, flush=True)
"""


class Child:
    """A fresh interpreter running `script` after the prelude."""

    def __init__(self, script, env=None):
        self.proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))

    def reaches(self, line):
        for got in self.proc.stdout:
            if got.rstrip("\n") == line:
                return
        self.fail_with(f"ended before printing {line!r}")

    def interrupt_when_blocked_in(self, calls):
        give_up = time.monotonic() + ANSWER_LIMIT
        while self.syscall() not in calls:
            if time.monotonic() > give_up:
                self.fail_with(f"never blocked in one of the system calls {sorted(calls)}")
            time.sleep(0.001)
        self.proc.send_signal(signal.SIGINT)

    def syscall(self):
        try:
            with open(f"/proc/{self.proc.pid}/syscall") as f:
                first = f.read().split()[0]
        except (FileNotFoundError, IndexError):
            return None
        return int(first) if first.lstrip("-").isdigit() else None

    def rest(self):
        """The lines the child prints from now to its end. Read through the
        same buffered stream as the lines before (communicate() would read
        past its buffer)."""
        watchdog = threading.Timer(ANSWER_LIMIT, self.proc.kill)
        watchdog.start()
        try:
            out, err = self.proc.stdout.read(), self.proc.stderr.read()
            code = self.proc.wait()
        finally:
            watchdog.cancel()
        if code == -signal.SIGKILL:
            raise AssertionError(f"the child did not answer the interrupt; it printed {out!r}, {err!r}")
        if code != 0:
            raise AssertionError(f"the child ended with {code}: {out!r} {err!r}")
        return out.splitlines()

    def fail_with(self, what):
        self.proc.kill()
        out, err = self.proc.communicate()
        raise AssertionError(f"the child {what}: {out!r} {err!r}")


class Interrupts(DurableCase):
    def child(self, script):
        return Child(script, {"CHILD_PG_URL": database_url()} if ON_POSTGRES else None)

    def test_ctrl_c_in_a_durable_body_stops_the_run_and_leaves_the_instance_resumable(self):
        child = self.child("""
            engine, client = _tamzel.PyDurableEngine(backend), _tamzel.PyWorkflowClient(backend)
            workflow = build("wf", "a", "b")

            def slow(value):
                say("inside the body")
                time.sleep(600)
                return value

            try:
                engine.run(workflow, "i", 1, {"a": slow, "b": lambda v: v})
            except KeyboardInterrupt:
                say("raised KeyboardInterrupt")
            say("status", client.status("i").status, client.get_task_result("i", "a"))
            say("resumed", engine.resume(workflow, "i", {"a": lambda v: v + 1, "b": lambda v: v * 10}).output)
        """)
        child.reaches("inside the body")
        child.interrupt_when_blocked_in(SLEEPING)
        self.assertEqual(child.rest(), ["raised KeyboardInterrupt", "status in_progress None", "resumed 20"])

    def test_ctrl_c_during_a_retry_wait_stops_the_run_without_blaming_stored_data(self):
        # The wait is an hour long: only an answer to the signal ends it.
        child = self.child("""
            engine, client = _tamzel.PyDurableEngine(backend), _tamzel.PyWorkflowClient(backend)
            policy = _tamzel.PyTaskMetadata(retries=_tamzel.PyRetryPolicy(3, 3600.0, 1.0))
            workflow = build("wf", ("then", "a", policy))

            def failing(value):
                say("failing")
                raise ValueError("not yet")

            try:
                engine.run(workflow, "i", 1, {"a": failing})
            except KeyboardInterrupt:
                say("raised KeyboardInterrupt")
            say("status", client.status("i").status)
        """)
        child.reaches("failing")
        child.interrupt_when_blocked_in(WAITING)
        self.assertEqual(child.rest(), ["raised KeyboardInterrupt", "status in_progress"])

    @only_on("memory", "the in-process engine has no backend")
    def test_ctrl_c_during_an_in_process_delay(self):
        child = self.child("""
            workflow = build("wf", "a", ("delay", "nap", 3600.0), "b")
            try:
                _tamzel.PyWorkflowEngine().run(workflow, 1, {"a": lambda v: say("before the delay") or v,
                                                             "b": lambda v: say("after the delay")})
            except KeyboardInterrupt:
                say("raised KeyboardInterrupt")
        """)
        child.reaches("before the delay")
        child.interrupt_when_blocked_in(SLEEPING)
        self.assertEqual(child.rest(), ["raised KeyboardInterrupt"])

    @only_on("memory", "the in-process engine has no backend")
    def test_ctrl_c_in_an_in_process_body_is_not_retried(self):
        child = self.child("""
            workflow = build("wf", ("then", "a", quick_retries(3)))
            calls = []

            def slow(value):
                calls.append(value)
                say("inside the body")
                time.sleep(600)

            try:
                _tamzel.PyWorkflowEngine().run(workflow, 1, {"a": slow})
            except KeyboardInterrupt:
                say("raised KeyboardInterrupt after", len(calls), "call")
        """)
        child.reaches("inside the body")
        child.interrupt_when_blocked_in(SLEEPING)
        self.assertEqual(child.rest(), ["raised KeyboardInterrupt after 1 call"])

    def test_ctrl_c_during_a_worker_join(self):
        # The worker is idle and never told to stop: only an answer to the
        # signal ends the join. The thread stays for a later join.
        child = self.child("""
            worker = _tamzel.PyWorker("w", backend, poll_interval_secs=0.05)
            handle = worker.start([(build("wf", "a"), {"a": lambda v: v})])
            say("joining")
            try:
                handle.join()
            except KeyboardInterrupt:
                say("raised KeyboardInterrupt")
            handle.shutdown()
            handle.join()
            say("joined")
        """)
        child.reaches("joining")
        child.interrupt_when_blocked_in(WAITING)
        self.assertEqual(child.rest(), ["raised KeyboardInterrupt", "joined"])


if __name__ == "__main__":
    unittest.main()
