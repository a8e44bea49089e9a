"""A stop is heard at once while the PostgreSQL server is down or silent.

Each case stops a run, a worker or a blocking call while its store call
waits on a server that is stopped (pg_ctl stop -m fast: every attempt
refused) or silent (every server process SIGSTOPped: the address still
takes connections, and no session answers). The stop (Ctrl-C of `run` or
`resume`, `shutdown()` and `join()`, the program's end with a worker
running, Ctrl-C of a client's call, of a backend's connect or of a worker's
start) must be answered well within the pool's 30 s wait for a session;
once the server is back, the run resumes to its output, a new worker
completes the worker's instance after its claim's lease, or the same call
on the same objects goes through (nothing half-done was left on a session
they reuse).

The stopped party is a subprocess of its own: its task body tells the test
it is running, the test then takes the server away and lets the body
return, so the store call that follows meets the outage; only then is the
stop given. A server of its own serves the suite, so that taking it away
disturbs no other suite.

A silent server may hold a statement the party sent before its stop: once
the server goes on, that save still commits, after the party has gone. So
the test resumes only once the server has let go of every session of the
party; a resume racing that late save would find the instance moved on by
another writer and answer it `in_progress`, as documented."""
import os
import shutil
import signal
import subprocess
import sys
import re
import tempfile
import time
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pg_cluster  # noqa: E402
import pq  # noqa: E402

from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorker, PyWorkflowClient  # noqa: E402

from durable_support import wait_for  # noqa: E402

# The application name the stopped party's sessions carry.
PARTY = "stopped-party"
# Far below the pool's 30 s wait for a session, far above the tenth of a
# second a stop takes.
STOP_BOUND = 5.0
CLAIM_TTL = 2.0

# Blocking calls stopped by Ctrl-C, each made by the stopped party as it
# stands in its SCRIPT: the signal is given once the named thread waits in
# the runtime's reactor (the calling thread itself; a worker's start waits
# for its own thread, which connects).
CALLS = {
    "client.status": "MainThread",
    "client.submit": "MainThread",
    "PyPostgresBackend()": "MainThread",
    "PyWorker.start": "tamzel-worker",
}

# The stopped party. Its body "a" adds one; its body "b" (the one the stop
# meets) prints "in", waits for a line on stdin and adds ten. A call's case
# prints "in", waits for a line, prints "out" and makes the call, and makes
# it again once a line says the server is back. argv: the URL, the
# instance id, the kind of stop.
SCRIPT = r'''
import sys
import threading
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorker, PyWorkflowClient

URL, INSTANCE, KIND, CLAIM_TTL = sys.argv[1:5]
builder = PyFlowBuilder("outage-stop")
builder.then("a")
builder.then("b")
workflow = builder.build()
backend = PyPostgresBackend(URL, max_connections=2)
stop_in_b = [KIND == "resume"]
returning = threading.Event()

def b(value):
    if stop_in_b[0]:
        # The first run of a resume case stops here, saved after "a".
        stop_in_b[0] = False
        raise KeyboardInterrupt
    print("in", flush=True)
    sys.stdin.readline()
    returning.set()
    print("out", flush=True)
    return value + 10

bodies = {"a": lambda value: value + 1, "b": b}

def start_worker(client):
    # Bodies that return at once: the worker may take an instance left by
    # another case before its shutdown.
    quick = {"a": lambda value: value + 1, "b": lambda value: value + 10}
    handle = PyWorker("started-" + INSTANCE, backend, 0.05, float(CLAIM_TTL)).start([(workflow, quick)])
    handle.shutdown()
    handle.join()

# The calls, on a client connected while the server is up.
CALLS = {
    "client.status": lambda client: client.status(INSTANCE),
    "client.submit": lambda client: client.submit(workflow, INSTANCE, 1),
    "PyPostgresBackend()": lambda client: PyPostgresBackend(URL, max_connections=2),
    "PyWorker.start": start_worker,
}

if KIND in CALLS:
    client = PyWorkflowClient(backend)
    if KIND == "client.status":
        client.submit(workflow, INSTANCE, 1)
    call = lambda: CALLS[KIND](client)
    print("in", flush=True)
    sys.stdin.readline()
    print("out", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("not interrupted", flush=True)
        sys.exit(1)
    sys.stdin.readline()
    call()
    print("again", flush=True)
    sys.exit(0)

if KIND in ("run", "resume"):
    engine = PyDurableEngine(backend)
    if KIND == "resume":
        try:
            engine.run(workflow, INSTANCE, 1, bodies)
        except KeyboardInterrupt:
            pass
    try:
        if KIND == "run":
            engine.run(workflow, INSTANCE, 1, bodies)
        else:
            engine.resume(workflow, INSTANCE, bodies)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    sys.exit(1)

PyWorkflowClient(backend).submit(workflow, INSTANCE, 1)
handle = PyWorker("stopped-" + INSTANCE, backend, 0.05, float(CLAIM_TTL)).start([(workflow, bodies)])
returning.wait()
sys.stdin.readline()
if KIND == "shutdown":
    handle.shutdown()
    handle.join()
    print("joined", flush=True)
# The main thread ends (with the worker running, unless it was shut down);
# the exit status is the program's.
sys.exit(7)
'''


def waits_in_reactor(pid, thread="MainThread"):
    """Whether the process's thread named `thread` (its main thread, or the
    first whose name starts so) is blocked in epoll_wait."""
    task = str(pid)
    if thread != "MainThread":
        for tid in sorted(os.listdir(f"/proc/{pid}/task")):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().startswith(thread):
                    task = tid
                    break
        else:
            return False
    with open(f"/proc/{pid}/task/{task}/wchan") as f:
        return f.read() == "do_epoll_wait"


class Server:
    """The suite's own cluster, and the two ways of taking it away."""

    def __init__(self, state):
        self.state = state
        with open(os.path.join(state, "url")) as f:
            self.url = f.read().strip()
        with open(os.path.join(state, "root")) as f:
            self.root = f.read().strip()
        self.data = os.path.join(self.root, "data")

    def _pg_ctl(self, *args):
        pg_cluster.as_server_user([os.path.join(pg_cluster.bindir(), "pg_ctl"), *args, "-D", self.data],
                                  stdout=subprocess.DEVNULL)

    def _processes(self):
        """The postmaster first, then every process it started."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            postmaster = int(f.readline())
        children = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent == postmaster:
                children.append(int(entry))
        return [postmaster] + children

    def _signal_all(self, signum):
        """Sends `signum` to the postmaster, then to each process it had
        started; one that ended since it was listed (a session just closed)
        needs nothing."""
        for pid in self._processes():
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    def take_away(self, how):
        if how == "stopped":
            self._pg_ctl("stop", "-w", "-m", "fast")
        else:
            # The postmaster first, so that it starts no new process meanwhile.
            self._signal_all(signal.SIGSTOP)

    def party_sessions(self):
        """How many sessions of the stopped party the server still has."""
        conn = pq.Connection(self.url)
        try:
            return int(conn.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                                    PARTY)[0][0])
        finally:
            conn.close()

    def bring_back(self, how):
        if how == "stopped":
            port = urlsplit(self.url).port
            self._pg_ctl("start", "-w", "-o", f"-p {port} -k {self.root} -c listen_addresses=127.0.0.1 "
                         "-c fsync=off", "-l", os.path.join(self.root, "server.log"))
        else:
            self._signal_all(signal.SIGCONT)


class Stopped:
    """The stopped party's process."""

    def __init__(self, test, url, instance, kind):
        party_url = f"{url}{'&' if '?' in url else '?'}application_name={PARTY}"
        self.proc = subprocess.Popen([sys.executable, "-u", "-c", SCRIPT, party_url, instance, kind,
                                      str(CLAIM_TTL)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env={**os.environ, "NO_COLOR": "1"})
        test.addCleanup(self.kill)

    def expect(self, line):
        got = self.proc.stdout.readline().strip()
        if got != line:
            raise AssertionError(f"expected {line!r} from the stopped party, got {got!r}")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def exit_status(self):
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def workflow():
    builder = PyFlowBuilder("outage-stop")
    builder.then("a")
    builder.then("b")
    return builder.build()


BODIES = {"a": lambda value: value + 1, "b": lambda value: value + 10}


class StopDuringOutageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="tamzel-stop-outage-")
        pg_cluster.start(cls.state)
        cls.server = Server(cls.state)

    @classmethod
    def tearDownClass(cls):
        pg_cluster.stop(cls.state)
        shutil.rmtree(cls.state, True)

    def stop_during_outage(self, kind, how, instance):
        """Gives the stop once body "b" has returned into the outage, or the
        call has been made: the seconds until the stop was answered, and
        the stopped party."""
        party = Stopped(self, self.server.url, instance, kind)
        party.expect("in")
        self.server.take_away(how)
        party.send("go")
        # The body is returning: what the stop meets is the store call that
        # takes its result.
        party.expect("out")
        given = time.monotonic()
        if kind in ("run", "resume") or kind in CALLS:
            # Not while the body's last lines or the encoding of its output
            # run, nor before the call is made (a signal there stops the
            # run too, or the caller, in Python code): once the thread waits
            # in the runtime's reactor, it waits on the store.
            wait_for(lambda: waits_in_reactor(party.proc.pid, CALLS.get(kind, "MainThread")),
                     "the call waiting on the store")
            party.proc.send_signal(signal.SIGINT)
            party.expect("interrupted")
            answered = time.monotonic() - given
            # A call's party makes its call again once the server is back.
            if kind not in CALLS:
                self.assertEqual(party.exit_status(), 0)
            return answered, party
        party.send("exit")
        if kind == "shutdown":
            party.expect("joined")
        self.assertEqual(party.exit_status(), 7)
        return time.monotonic() - given, party

    def test_stops_are_heard_at_once_while_the_server_is_away(self):
        cases = [(kind, how) for how in ("stopped", "silent")
                 for kind in ("run", "resume", "shutdown", "program end", *CALLS)]
        for kind, how in cases:
            with self.subTest(stop=kind, server=how):
                instance = "outage-" + re.sub(r"\W+", "-", kind).strip("-") + "-" + how
                try:
                    answered, party = self.stop_during_outage(kind, how, instance)
                finally:
                    self.server.bring_back(how)
                self.assertLess(answered, STOP_BOUND, f"{kind} with the server {how}")
                if kind in CALLS:
                    # The same call on the same objects, the server back.
                    party.send("back")
                    party.expect("again")
                    self.assertEqual(party.exit_status(), 0)
                    continue
                # What the server took in from the party before it went
                # away is done with: the party has ended, and its sessions
                # with it.
                wait_for(lambda: self.server.party_sessions() == 0, "the party's sessions ended")
                backend = PyPostgresBackend(self.server.url, max_connections=2)
                if kind in ("run", "resume"):
                    # Stopped where it was last saved: after "a".
                    resumed = PyDurableEngine(backend).resume(workflow(), instance, BODIES)
                    self.assertEqual((resumed.status, resumed.output), ("completed", 12))
                    continue
                # The stopped worker's claim lapses; a new worker completes it.
                client = PyWorkflowClient(backend)
                handle = PyWorker(f"after-{instance}", backend, 0.05, 30.0).start([(workflow(), BODIES)])
                try:
                    wait_for(lambda: client.status(instance).status == "completed", "completed by a new worker")
                finally:
                    handle.shutdown()
                    handle.join()
                self.assertEqual(client.status(instance).output, 12)


if __name__ == "__main__":
    unittest.main()
