"""Ctrl-C loses nothing: a real SIGINT stops a run where it stands and is
raised as KeyboardInterrupt, with nothing recorded for the body it stopped,
and the blocking calls of the main thread (a durable run's waits, the
in-process engine's delays, a worker's join) answer it.

Each case runs in a fresh interpreter that prints a line once it has reached
the point to interrupt; the test then waits until the child's main thread
sleeps in the system call that point blocks in, and only then sends SIGINT,
so the signal always lands in the wait under test. The time limits only keep
a child that never answers from hanging the suite.

An exception raised while a value is decoded or encoded that is not json's
verdict on the value (a Ctrl-C, a signal handler's sys.exit or
TimeoutError, the TypeError of a handler the interpreter cannot call, a
replaced json function's error landing in json.loads) is raised as itself
too, and says nothing about the stored data: those cases make json.loads or
json.dumps raise at a chosen call, or a signal handler raise there, as the
module looks both up at every call."""
import contextlib
import ctypes
import functools
import itertools
import json
import operator
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import _tamzel
from durable_support import ON_POSTGRES, DurableCase, build, database_url, engine_and_client, only_on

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
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=dict(os.environ, **(env or {})))

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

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

    def end(self):
        """The child's exit status and what it prints from now to its end.
        Read through the same buffered streams as the lines before
        (communicate() would read past their buffers)."""
        watchdog = threading.Timer(ANSWER_LIMIT, self.proc.kill)
        watchdog.start()
        try:
            out, err = self.proc.stdout.read(), self.proc.stderr.read()
            code = self.proc.wait()
        finally:
            watchdog.cancel()
        if code == -signal.SIGKILL:
            raise AssertionError(f"the child did not answer; it printed {out!r}, {err!r}")
        return code, out, err

    def rest(self):
        """The lines the child prints from now to its end, which must be a
        normal one."""
        code, out, err = self.end()
        if code != 0:
            raise AssertionError(f"the child ended with {code}: {out!r} {err!r}")
        return out.splitlines()

    def fail_with(self, what):
        self.proc.kill()
        out, err = self.proc.communicate()
        raise AssertionError(f"the child {what}: {out!r} {err!r}")


def child_process(script):
    """A child on a store of the backend under test."""
    return Child(script, {"CHILD_PG_URL": database_url()} if ON_POSTGRES else None)


class Stop(BaseException):
    """Neither an Exception nor a Python built-in."""


@contextlib.contextmanager
def calling_at(name, calls, instead):
    """json.<name> is `instead(real)` at each of its `calls` (numbers counted
    from 1 from now), `real` being the real function, which it is otherwise."""
    real = getattr(json, name)
    made = []

    def patched(*args, **kwargs):
        made.append(name)
        return (instead(real) if len(made) in calls else real)(*args, **kwargs)

    setattr(json, name, patched)
    try:
        yield
    finally:
        setattr(json, name, real)


def raising_at(name, raised, call):
    """json.<name> raises `raised` at its `call`-th call from now and is the
    real function at every other."""
    def instead(_real):
        raise raised

    return calling_at(name, {call}, instead)


@contextlib.contextmanager
def signalled_at(name, handler, calls):
    """SIGALRM goes off inside each of `calls` of json.<name> from now, with
    `handler` installed, as a timer's does when its alarm goes off there."""
    previous = signal.signal(signal.SIGALRM, handler)
    # The interpreter writes a byte here as each signal reaches it.
    reached, told = os.pipe()
    os.set_blocking(reached, False)
    os.set_blocking(told, False)
    previous_fd = signal.set_wakeup_fd(told)
    try:
        with calling_at(name, calls, lambda real: alarmed(real, reached)):
            yield
    finally:
        signal.set_wakeup_fd(previous_fd)
        signal.signal(signal.SIGALRM, previous)
        os.close(reached)
        os.close(told)


# The C library's raise(): it sends the signal to the calling thread, whose
# C handler runs before it returns, and, unlike signal.raise_signal and
# os.kill, does not run the Python handler then.
RAISE_SIGNAL = getattr(ctypes.CDLL(None), "raise")


def alarmed(real, reached):
    """`real`, called with a SIGALRM just sent to the process. On the main
    thread a C iterator makes both calls, so no step of Python code lies in
    between: the handler runs at the first step of json's own code, and what
    it raises (or its call does) comes out of json's frame. On another
    thread, where no handler runs, `real` is called once the signal has
    reached the interpreter (its byte is in `reached`): the main thread's
    next look at its handlers runs it."""
    def call(*args, **kwargs):
        if threading.current_thread() is threading.main_thread():
            then = functools.partial(real, *args, **kwargs)
            _, result = itertools.starmap(operator.call, [(RAISE_SIGNAL, signal.SIGALRM), (then,)])
            return result
        with contextlib.suppress(BlockingIOError):
            while os.read(reached, 64):
                pass
        os.kill(os.getpid(), signal.SIGALRM)
        select.select([reached], [], [], ANSWER_LIMIT)
        return real(*args, **kwargs)

    return call


def raising_handler(raised):
    def handler(*_):
        raise raised

    return handler


def handler_call_failure(handler):
    """What the interpreter's call of `handler` (with the signal number and
    the frame) raises."""
    return raised_by(lambda: handler(signal.SIGALRM, sys._getframe()))


def raised_by(call):
    """What `call` raised, whatever it was; None when it returned."""
    try:
        call()
    except BaseException as raised:
        return raised
    return None


WORKFLOW = build("wf", "a", "b")
SIGNALLED = build("ws", "a", ("wait_for_signal", "w", "go"), "b")
BODIES = {"a": lambda v: v + 1, "b": lambda v: v * 10}


STOPPING = [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Stop("mine")]
# Exceptions that are no verdict of json's on a value, however they are
# typed: a timer's alarm, and a ValueError that json did not raise.
NOT_ABOUT_THE_VALUE = [TimeoutError("alarm"), ValueError("not json's")]
# Handlers that the interpreter cannot call with a signal number and a frame:
# their TypeError is raised before any frame of theirs exists, right in the
# frame of json's that the signal interrupted.
UNCALLABLE_HANDLERS = [lambda: None, lambda signum, frame, extra: None, [].append, int]


class ExceptionsRaisedInsideOurCalls(DurableCase):
    """Each call that decodes or encodes a value, with json.loads or
    json.dumps raising, at one of its calls, an exception that is not an
    Exception or one that is no verdict on the value (raised by the
    replaced function, or by a signal handler running there, or by the
    interpreter's call of a handler that cannot take it), and a run whose
    failing body's exception raises one that is not an Exception as it is
    described: the call raises that very exception, and what is stored is as
    before (read again, or resumed, it gives the right value)."""

    def run_to_end(self, engine, _client, instance):
        engine.run(WORKFLOW, instance, 1, BODIES)

    def park_at_signal(self, engine, _client, instance):
        engine.run(SIGNALLED, instance, 1, BODIES)

    def test_the_exception_leaves_the_call_as_itself_and_the_stored_instance_stays_whole(self):
        engine, client = engine_and_client()
        in_process = _tamzel.PyWorkflowEngine()
        resume = lambda i: engine.resume(WORKFLOW, i, BODIES).output
        # name: (prepare, json function, its call that raises, the call, what gives the value afterwards)
        cases = {
            "status output": (self.run_to_end, "loads", 1, client.status, lambda i: client.status(i).output),
            "task result": (self.run_to_end, "loads", 1, lambda i: client.get_task_result(i, "b"),
                            lambda i: client.get_task_result(i, "b")),
            "resume of a completed instance": (self.run_to_end, "loads", 1, resume, resume),
            "run, its input": (None, "dumps", 1, lambda i: engine.run(WORKFLOW, i, 1, BODIES),
                               lambda i: engine.run(WORKFLOW, i, 1, BODIES).output),
            "run, a body's output": (None, "dumps", 2, lambda i: engine.run(WORKFLOW, i, 1, BODIES), resume),
            "run, a body's input": (None, "loads", 2, lambda i: engine.run(WORKFLOW, i, 1, BODIES), resume),
            "run, the final output": (None, "loads", 3, lambda i: engine.run(WORKFLOW, i, 1, BODIES), resume),
            "in-process run, a body's output": (None, "dumps", 2, lambda i: in_process.run(WORKFLOW, 1, BODIES),
                                                lambda i: in_process.run(WORKFLOW, 1, BODIES)),
            "in-process run, a body's input": (None, "loads", 2, lambda i: in_process.run(WORKFLOW, 1, BODIES),
                                               lambda i: in_process.run(WORKFLOW, 1, BODIES)),
            "in-process run, the final output": (None, "loads", 3, lambda i: in_process.run(WORKFLOW, 1, BODIES),
                                                 lambda i: in_process.run(WORKFLOW, 1, BODIES)),
            "signal payload": (self.park_at_signal, "dumps", 1, lambda i: client.send_signal(i, "go", 2),
                               lambda i: client.send_signal(i, "go", 2) or
                               engine.resume(SIGNALLED, i, BODIES).output),
            "submit": (None, "dumps", 1, lambda i: client.submit(WORKFLOW, i, 1),
                       lambda i: client.submit(WORKFLOW, i, 1) and engine.resume(WORKFLOW, i, BODIES).output),
        }
        # (how, the exception the call under test raises, whether it is that
        # very object or one of its type and text, what makes json.<function>
        # raise it at its `call`-th call)
        ways = [("replaced function", raised, True, lambda f, c, raised=raised: raising_at(f, raised, c))
                for raised in STOPPING + NOT_ABOUT_THE_VALUE]
        handlers = [(raising_handler(raised), raised, True) for raised in NOT_ABOUT_THE_VALUE]
        handlers += [(handler, handler_call_failure(handler), False) for handler in UNCALLABLE_HANDLERS]
        # The alarm goes off in the call, and may go off again in json's next
        # call, where json is asked about the value once more.
        for (handler, raised, itself), alarms in itertools.product(handlers, ({0}, {0, 1})):
            way = lambda f, c, handler=handler, alarms=alarms: signalled_at(f, handler, {c + a for a in alarms})
            ways.append((f"handler {handler!r}, alarms {sorted(alarms)}", raised, itself, way))
        for n, (how, raised, itself, way) in enumerate(ways):
            for case, (prepare, function, call, under_test, afterwards) in cases.items():
                with self.subTest(case, raised=raised, by=how):
                    instance = f"{case}, {n}"
                    if prepare:
                        prepare(engine, client, instance)
                    with way(function, call):
                        got = raised_by(lambda: under_test(instance))
                    if itself:
                        self.assertIs(got, raised)
                    else:
                        self.assertEqual((type(got), str(got)), (type(raised), str(raised)))
                    self.assertEqual(afterwards(instance), 20)

    def test_jsons_verdict_comes_whenever_no_handler_interrupts_it(self):
        # The body's output has no JSON form, and json's verdict is a
        # TypeError too: the handler's TypeError, raised inside json's
        # refusal, still leaves the run as itself, with nothing recorded.
        # The resume, with no alarm, fails the task with json's verdict.
        engine, client = engine_and_client()
        workflow = build("wf", "a")
        registry = {"a": lambda v: {v}}
        for n, (handler, alarms) in enumerate(itertools.product(UNCALLABLE_HANDLERS, ({2}, {2, 3}))):
            with self.subTest(handler=handler, alarms=alarms):
                instance = f"refused, {n}"
                expected = handler_call_failure(handler)
                with signalled_at("dumps", handler, alarms):
                    got = raised_by(lambda: engine.run(workflow, instance, 1, registry))
                self.assertEqual((type(got), str(got)), (type(expected), str(expected)))
                self.assertEqual(client.status(instance).status, "in_progress")
                status = engine.resume(workflow, instance, registry)
                self.assertEqual((status.status, status.error),
                                 ("failed", "TypeError: Object of type set is not JSON serializable"))

    def test_one_raised_while_a_bodys_failure_is_described_stops_the_run(self):
        engine, _ = engine_and_client()
        for n, raised in enumerate(STOPPING):
            class Failure(Exception):
                def __str__(self, raised=raised):
                    raise raised

            def failing(value):
                raise Failure()

            with self.subTest(raised=raised):
                instance = f"described, {n}"
                self.assertIs(raised_by(lambda: engine.run(WORKFLOW, instance, 1, dict(BODIES, a=failing))), raised)
                self.assertEqual(engine.resume(WORKFLOW, instance, BODIES).output, 20)
                in_process = lambda: _tamzel.PyWorkflowEngine().run(WORKFLOW, 1, dict(BODIES, a=failing))
                self.assertIs(raised_by(in_process), raised)

    def test_a_signal_handlers_exit_during_a_decode_ends_the_program_with_its_status(self):
        # The handler runs inside json.loads, as a SIGTERM landing while a
        # large output decodes would.
        child = child_process("""
            import json, signal
            engine, client = _tamzel.PyDurableEngine(backend), _tamzel.PyWorkflowClient(backend)
            engine.run(build("wf", "a"), "i", 1, {"a": lambda v: [{"n": n} for n in range(20000)]})
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
            real_loads = json.loads

            def loads(text):
                os.kill(os.getpid(), signal.SIGTERM)
                return real_loads(text)

            json.loads = loads
            client.status("i")
            say("not stopped")
        """)
        self.assertEqual(child.end(), (3, "", ""))


# A worker's start that a signal interrupts once `go` has run: the start
# raises what the handler raised, with the worker it started stopped and
# joined (no thread of it left, no body run) and what its first look claimed
# let go of: the lease is an hour, so only that lets a second worker
# complete the instance at once.
INTERRUPTED_START = """
import signal
client = _tamzel.PyWorkflowClient(backend)
workflow = build("wf", "a")
client.submit(workflow, "i", 1)
ran = []

from durable_support import thread_names

def ours():
    return sorted(n for n in thread_names() if n.startswith(("tamzel-worker", "tamzel-body")))

say("submitted")
GO
try:
    _tamzel.PyWorker("w", backend, claim_ttl_secs=3600).start([(workflow, {"a": ran.append})])
    say("started")
except KeyboardInterrupt:
    say("raised KeyboardInterrupt")
os.environ.pop("TAMZEL_TEST_SIGNAL_AT_HAND_OVER", None)
# A joined thread may still be listed for a moment as it leaves the
# system; one left running stays.
give_up = time.monotonic() + 10
while ours() and time.monotonic() < give_up:
    time.sleep(0.01)
say("left", ours(), ran, client.status("i").status)
handle = _tamzel.PyWorker("w2", backend, claim_ttl_secs=3600).start([(workflow, {"a": lambda v: v + 1})])
give_up = time.monotonic() + 60
while client.status("i").status == "in_progress" and time.monotonic() < give_up:
    time.sleep(0.01)
say("then", client.status("i").output)
handle.shutdown()
handle.join()
"""
INTERRUPTED_START_ENDS = ["raised KeyboardInterrupt", "left [] [] in_progress", "then 2"]


def interrupted_start(go):
    return INTERRUPTED_START.replace("GO", go, 1)


class Interrupts(DurableCase):
    child = staticmethod(child_process)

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

    @only_on("postgres", "the start is held at the store's table lock")
    def test_ctrl_c_during_a_worker_start_leaves_no_worker_behind(self):
        # The worker's first look, which claims the waiting task, waits on a
        # lock of the test's; the signal comes during that wait. The lock
        # goes at once, so the hand-over follows before the start's next look
        # at signals, or later, once that look has given the start up during
        # the first look, or well past the stop's grace: the server answers
        # meanwhile, so the look is waited for. The lease is an hour: only a
        # claim let go lets the second worker in.
        for lock_kept_after_the_signal in (0, 2):
            with self.subTest(lock_kept_after_the_signal=lock_kept_after_the_signal):
                self.interrupt_a_worker_start(lock_kept_after_the_signal)

    def interrupt_a_worker_start(self, lock_kept_after_the_signal):
        import pq
        url = database_url()
        child = Child(interrupted_start("sys.stdin.readline()"), {"CHILD_PG_URL": url})
        child.reaches("submitted")
        holder, watcher = pq.Connection(url), pq.Connection(url)
        holder.execute("BEGIN")
        holder.execute("LOCK TABLE tamzel_workflow_snapshots IN ACCESS EXCLUSIVE MODE")
        try:
            child.tell("start")
            give_up = time.monotonic() + ANSWER_LIMIT
            while watcher.execute("SELECT count(*) FROM pg_locks WHERE NOT granted") == [("0",)]:
                self.assertLess(time.monotonic(), give_up, "the worker never waited on the lock")
                time.sleep(0.001)
            child.interrupt_when_blocked_in(WAITING)
            time.sleep(lock_kept_after_the_signal)
        finally:
            holder.execute("COMMIT")
        self.assertEqual(child.rest(), INTERRUPTED_START_ENDS)

    def test_a_signal_pending_as_a_worker_is_handed_over_stops_it_before_the_start_returns(self):
        # The worker's thread raises SIGINT just before it hands the worker
        # over, after the start's last look at signals: the start runs the
        # handler before it gives the handle, and does not give it.
        child = self.child(interrupted_start(
            'os.environ["TAMZEL_TEST_SIGNAL_AT_HAND_OVER"] = str(int(signal.SIGINT))'))
        child.reaches("submitted")
        self.assertEqual(child.rest(), INTERRUPTED_START_ENDS)


if __name__ == "__main__":
    unittest.main()
