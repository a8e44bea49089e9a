"""A PostgreSQL server that stops answering without closing its connections
(a stopped process, a network that drops everything), played by a proxy that
is told to go silent or by a server process stopped with SIGSTOP: status
calls and signals end with BackendError, naming the silence they were given,
instead of waiting for the server; a durable run's call and a worker's poll
give up alike, and are made again, so the run and the worker's work go on
once the server answers again.

The backends have a 1 s statement timeout, so a statement is given up after
6 s of silence, or after 12 s when the server shows its session idle; a call
still waiting after a minute counts as hung."""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import unittest

from _tamzel import BackendError, PyDurableEngine, PyPostgresBackend, PyWorkflowClient
from durable_support import build, database_url, sql, wait_for
from pg_support import unique
from silent_proxy import SilentProxy

HUNG = 60
# Long enough for a connection through the proxy on a loaded machine: only
# the statement timeout bounds what the tests look for, while the pool, which
# cannot connect during a silence either, fails a call within this.
ACQUIRE_SECS = 10.0
SILENT = r"^Backend error: the server did not answer within 6s; the connection was given up$"


def through(proxy):
    return PyPostgresBackend(proxy.url, max_connections=1, statement_timeout_secs=1.0,
                             acquire_timeout_secs=ACQUIRE_SECS)


@contextlib.contextmanager
def held(proxy):
    """The proxy forwards nothing until the block ends."""
    proxy.hold()
    try:
        yield
    finally:
        proxy.release()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@contextlib.contextmanager
def stopped(pid):
    """The server process `pid` stopped (SIGSTOP) until the block ends."""
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_for(lambda: process_state(pid) == "T", f"server process {pid} stopped", HUNG)
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def started(log, script, *args):
    """A child process running `script` with `args`, logging what `log`
    names, and a thread gathering the lines it writes: answers the process,
    the list and the thread."""
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env={**os.environ, "NO_COLOR": "1", "TAMZEL_LOG": log})
    lines = []

    def read():
        for line in child.stdout:
            lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return child, lines, reader


class SilentServer(unittest.TestCase):
    def setUp(self):
        self.url = database_url()
        self.proxy = SilentProxy(self.url)
        self.addCleanup(self.proxy.close)

    def outcome_while(self, silence, call):
        """What `call` raised or returned while `silence` (held, stopped)
        keeps the server from answering; the server answers again
        afterwards, also when the call hung (which fails the test)."""
        outcome = {}

        def target():
            try:
                outcome["returned"] = call()
            except BaseException as error:  # noqa: B902 - reported to the test
                outcome["raised"] = error

        thread = threading.Thread(target=target, daemon=True)
        with silence:
            thread.start()
            thread.join(HUNG)
            hung = thread.is_alive()
        thread.join()
        self.assertFalse(hung, "the call waited for the silent server")
        return outcome

    def test_a_status_call_fails_within_its_bound_and_later_calls_succeed(self):
        backend = through(self.proxy)
        engine = PyDurableEngine(backend)
        client = PyWorkflowClient(backend)
        workflow = build("silent", "a")
        bodies = {"a": lambda v: v + 1}
        done = unique("silent")
        # Each object has a connection of its own in its pool, idle and fine
        # until the server goes silent.
        self.assertEqual(engine.run(workflow, done, 1, bodies).status, "completed")
        self.assertEqual(client.status(done).status, "completed")
        outcome = self.outcome_while(held(self.proxy), lambda: client.status(done))
        self.assertIs(type(outcome.get("raised")), BackendError, outcome)
        self.assertRegex(str(outcome["raised"]), SILENT)
        # The silent connection was dropped, not handed to the next call.
        self.assertEqual(client.status(done).output, 2)
        again = unique("silent")
        self.assertEqual(engine.run(workflow, again, 5, bodies).output, 6)

    def test_a_durable_run_gives_up_the_call_that_met_the_silence_and_completes_once_the_server_answers(self):
        run, lines, reader = started("tamzel_runtime::execution::run_writes=warn",
                                     RUN, self.proxy.url, unique("silent"), str(ACQUIRE_SECS))
        self.addCleanup(run.kill)
        wait_for(lambda: "-- warm 2\n" in lines, lambda: f"a run before the silence: {lines}", HUNG)
        # The run's first call meets the silence, gives up within its bound,
        # naming it, and is made again until the server answers.
        with held(self.proxy):
            run.stdin.write("\n")
            run.stdin.flush()
            wait_for(lambda: any("reading the instance failed, trying again" in line and "did not answer within 6s"
                                 in line for line in lines), lambda: f"gave the silent call up: {lines}", HUNG)
        self.assertEqual(run.wait(HUNG), 0, "".join(lines))
        reader.join()
        self.assertIn("-- output 6\n", lines)

    def test_a_small_call_on_an_idle_session_whose_server_process_stopped_names_both_bounds_it_was_given(self):
        name = unique("stopped")
        backend = PyPostgresBackend(f"{self.url}?application_name={name}", max_connections=1,
                                    statement_timeout_secs=1.0, acquire_timeout_secs=ACQUIRE_SECS)
        sessions = lambda: {int(pid) for (pid,) in sql(
            "SELECT pid FROM pg_stat_activity WHERE application_name = $1", name)}
        of_the_backend = sessions()
        client = PyWorkflowClient(backend)
        waiting = unique("stopped")
        client.send_signal(waiting, "approved", 1)
        # The client's pooled session, used once and idle: its server process,
        # once stopped, never reads the next statement, and the server shows
        # the session idle at every look, which buys it one bound more.
        (session,) = sessions() - of_the_backend
        outcome = self.outcome_while(stopped(session), lambda: client.send_signal(waiting, "approved", 2))
        self.assertIs(type(outcome.get("raised")), BackendError, outcome)
        self.assertEqual(str(outcome["raised"]),
                         "Backend error: the server did not answer within 12s; the connection was given up")
        # The stopped session was given up: the next call has a new one, and
        # the process, let go on, finds its client gone and ends.
        client.send_signal(waiting, "approved", 3)
        wait_for(lambda: session not in sessions(), "the given-up session ended", HUNG)

    def test_a_worker_logs_the_failed_poll_backs_off_and_completes_work_once_the_server_answers(self):
        worker, lines, reader = started("tamzel_runtime::worker=info", WORKER, self.proxy.url, str(ACQUIRE_SECS))
        self.addCleanup(worker.kill)
        wait_for(lambda: "-- started\n" in lines, lambda: f"started: {lines}", HUNG)
        client = PyWorkflowClient(PyPostgresBackend(self.url, max_connections=1))
        workflow = build("silent-worker", "a")
        before, during = unique("before"), unique("during")
        client.submit(workflow, before, 1)
        wait_for(lambda: client.status(before).status == "completed", "completed before the silence", HUNG)
        # The client can see the completion before the worker has the answer
        # to its save; once the worker logs it, the worker only polls.
        logged = lambda line: before in line and ("completed task" in line or "completed hinted task" in line)
        wait_for(lambda: any(logged(line) for line in lines), lambda: f"logged the completion: {lines}", HUNG)

        self.proxy.hold()
        try:
            client.submit(workflow, during, 10)
            # The poll that meets the silence gives up within the bound; the
            # polls after it fail at the pool, which cannot connect either,
            # and back off.
            wait_for(lambda: any("did not answer within 6s" in line for line in lines)
                     and any("poll failed, retrying after a pause" in line for line in lines),
                     lambda: f"gave up on the silent server and failed a poll: {lines}", HUNG)
        finally:
            self.proxy.release()
        # The same worker, never restarted, picks the work up. The poll it gave
        # up reaches the server once the proxy forwards what waited, and may
        # claim the instance for a worker that no longer waits for the answer;
        # the claim's short lease hands it back.
        wait_for(lambda: client.status(during).status == "completed", "completed after the silence", HUNG)
        self.assertEqual(client.status(during).output, 11)
        worker.stdin.write("\n")
        worker.stdin.flush()
        self.assertEqual(worker.wait(HUNG), 0, "".join(lines))
        reader.join()
        self.assertIn("-- stopped\n", lines)


RUN = r"""
import sys
import _tamzel
from durable_support import build
_tamzel.init_tracing()
backend = _tamzel.PyPostgresBackend(sys.argv[1], max_connections=1, statement_timeout_secs=1.0,
                                    acquire_timeout_secs=float(sys.argv[-1]))
engine = _tamzel.PyDurableEngine(backend)
workflow = build("silent", "a")
bodies = {"a": lambda v: v + 1}
print("-- warm", engine.run(workflow, sys.argv[2] + "-warm", 1, bodies).output, flush=True)
sys.stdin.readline()
print("-- output", engine.run(workflow, sys.argv[2], 5, bodies).output, flush=True)
"""

WORKER = r"""
import sys
import _tamzel
from durable_support import build
_tamzel.init_tracing()
backend = _tamzel.PyPostgresBackend(sys.argv[1], max_connections=1, statement_timeout_secs=1.0,
                                    acquire_timeout_secs=float(sys.argv[-1]))
handle = _tamzel.PyWorker("silent-worker", backend, 0.05, 3.0).start(
    [(build("silent-worker", "a"), {"a": lambda v: v + 1})])
print("-- started", flush=True)
sys.stdin.readline()
handle.shutdown()
handle.join()
print("-- stopped", flush=True)
"""

if __name__ == "__main__":
    unittest.main()
