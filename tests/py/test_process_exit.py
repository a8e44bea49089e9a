"""A program ends with its own exit status, whatever its threads are doing
inside the module: daemon threads asking a status in a loop, running durable
instances one after another or a body of a durable or in-process run,
workers left running or stopped from an exit handler or a __del__, an exit
handler that stops and joins daemon threads still inside our calls, and a
__del__ that calls the module as the interpreter finalizes.

Each case is a short script run in many fresh interpreters, several at once;
every run must end with the status the script gave, printing nothing to
stderr, and must not hang. Python 3.13 ends a thread that asks for the
interpreter lock once finalization has begun by unwinding it; through the
module's frames that aborted the process ("terminate called without an
active exception"), and a thread left running store work while the exit
handlers took libpq and OpenSSL apart crashed it. An instance that a daemon
thread was running when the end came stays where it was saved last, never
failed by the end: a __del__ that runs at exit, on the thread that
finalizes, reads every such instance's status and reports a failed one on
stderr. On PostgreSQL each run connects several times, so fewer runs are
made. A child made by fork() while a worker runs ends too, waiting for its
own workers only. A daemon thread whose call the server answers while the
interpreter finalizes (its statement held by a lock in the server until
then) does not crash the exit either. A __del__ at exit that calls the module
(a durable run, a status) works also when the program keeps the module's
exit hook from running."""
import concurrent.futures
import os
import subprocess
import sys
import unittest
import uuid

import pq
from _tamzel import PyPostgresBackend, PyWorkflowClient
from durable_support import ON_POSTGRES, DurableCase, database_url, forks_beside_running_threads, only_on

RUNS = 20 if ON_POSTGRES else 40
# The worker cases used to fail only now and then.
MANY_RUNS = 100 if ON_POSTGRES else 200
AT_ONCE = 4

SETUP = """
import atexit, sys, threading, time, uuid
import _tamzel
url = sys.argv[1]
backend = _tamzel.PyPostgresBackend(url) if url else _tamzel.PyInMemoryBackend()

def build(name, *steps):
    builder = _tamzel.PyFlowBuilder(name)
    for step in steps:
        getattr(builder, step[0])(*step[1:]) if isinstance(step, tuple) else builder.then(step)
    return builder.build()

workflow = build("wf", "a")
five = build("five", "a", "b", "c", "d", "e")
same = {name: (lambda value: value) for name in "abcde"}
client = _tamzel.PyWorkflowClient(backend)
engine = _tamzel.PyDurableEngine(backend)


class NoneFailedAtExit:
    \"\"\"Reads, as the interpreter finalizes, the status of every instance
    named in `ids`; a failed one is reported on stderr.\"\"\"

    def __init__(self, client, ids):
        self.client, self.ids = client, ids

    def __del__(self):
        for instance in list(self.ids):
            try:
                status = self.client.status(instance)
            except _tamzel.BackendError:
                continue  # its run had not created it yet
            if status.status == "failed":
                sys.stderr.write(f"{instance} failed: {status.error}\\n")


started = []
checked = NoneFailedAtExit(client, started)


def in_daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()
"""

# A monitor's or a dashboard's threads, inside a call at every moment.
STATUS_LOOP = """
asked = uuid.uuid4().hex
client.submit(workflow, asked, 1)
def ask():
    while True:
        client.status(asked)
for _ in range(4):
    in_daemon(ask)
time.sleep(0.3)
"""

# A body that never ends, and the event that says it has begun.
BUSY = """
inside = threading.Event()
def busy(value):
    inside.set()
    while True:
        sum(range(1000))
"""

JOINED_AT_EXIT = "an exit handler from before the module loaded joining daemon threads inside calls"

# Code that runs before the module is imported, for the cases that need it.
BEFORE_IMPORT = {
    JOINED_AT_EXIT: """
import atexit, threading
monitors, stop = [], threading.Event()
def stop_monitors():
    stop.set()
    for monitor in monitors:
        monitor.join()
atexit.register(stop_monitors)
""",
}

# name -> (script, exit status, runs)
CASES = {
    "four daemon threads asking a status in a loop": (STATUS_LOOP, 0, RUNS),
    "the same, ended by sys.exit(3)": (STATUS_LOOP + "sys.exit(3)\n", 3, RUNS),
    "a daemon thread running durable instances one after another": ("""
def run_many():
    while True:
        started.append(uuid.uuid4().hex)
        engine.run(five, started[-1], 1, same)
in_daemon(run_many)
time.sleep(0.3)
""", 0, RUNS),
    "a daemon thread parking, signalling and resuming instances": ("""
parked = build("parked", "a", ("wait_for_signal", "w", "go"), "b", "c", "d")
def run_many():
    while True:
        started.append(uuid.uuid4().hex)
        engine.run(parked, started[-1], 1, same)
        engine.send_signal(started[-1], "go", 2)
        engine.resume(parked, started[-1], same)
in_daemon(run_many)
time.sleep(0.3)
""", 0, RUNS),
    "a durable run's body running": (BUSY + """
started.append(uuid.uuid4().hex)
in_daemon(engine.run, five, started[-1], 1, {**same, "b": busy})
inside.wait()
""", 0, RUNS),
    "an in-process run's body running": (BUSY + """
in_daemon(_tamzel.PyWorkflowEngine().run, five, 1, {**same, "b": busy})
inside.wait()
""", 0, RUNS),
    "a __del__ asking a status at exit": ("""
class AsksAtExit:
    def __init__(self, client, asked):
        self.client, self.asked = client, asked
    def __del__(self):
        assert self.client.status(self.asked).status == "in_progress"
asks = AsksAtExit(client, uuid.uuid4().hex)
client.submit(workflow, asks.asked, 1)
""", 0, RUNS),
    "a __del__ pausing a durable instance at exit": ("""
class PausesAtExit:
    def __init__(self, engine, delayed):
        self.engine, self.delayed = engine, delayed
    def __del__(self):
        self.engine.pause(self.delayed, "exit", "test")
pauses = PausesAtExit(engine, uuid.uuid4().hex)
engine.run(build("delayed", "a", ("delay", "d", 3600.0), "b"), pauses.delayed, 1, same)
""", 0, RUNS),
    # Their bodies run on the thread that finalizes, and their values go
    # through json once nothing can be imported any more.
    "a __del__ resuming an instance at exit": ("""
parked = build("parked", "a", ("wait_for_signal", "w", "go"), "b", "c")
class ResumesAtExit:
    def __init__(self, waiting):
        self.waiting = waiting
    def __del__(self):
        resumed = engine.resume(parked, self.waiting, same)
        assert (resumed.status, resumed.output) == ("completed", 2), (resumed.status, resumed.error)
resumes = ResumesAtExit(uuid.uuid4().hex)
engine.run(parked, resumes.waiting, 1, same)
engine.send_signal(resumes.waiting, "go", 2)
""", 0, RUNS),
    "a __del__ making the program's first runs at exit": ("""
class RunsAtExit:
    def __init__(self, instance):
        self.instance = instance
    def __del__(self):
        fresh = engine.run(five, self.instance, {"n": 1}, same)
        assert (fresh.status, fresh.output) == ("completed", {"n": 1}), (fresh.status, fresh.error)
        assert _tamzel.PyWorkflowEngine().run(five, [1], same) == [1]
runs = RunsAtExit(uuid.uuid4().hex)
""", 0, RUNS),
    # The handler runs after the module's own exit hook; the threads it
    # joins must still be able to finish their calls.
    JOINED_AT_EXIT: ("""
asked = uuid.uuid4().hex
client.submit(workflow, asked, 1)
def ask():
    while not stop.is_set():
        client.status(asked)
def run_many():
    while not stop.is_set():
        started.append(uuid.uuid4().hex)
        engine.run(five, started[-1], 1, same)
for target in (ask, ask, run_many):
    monitors.append(threading.Thread(target=target, daemon=True))
    monitors[-1].start()
time.sleep(0.3)
""", 0, RUNS),
    # The worker stops on its own while the script ends.
    "a worker shut down, not joined": ("""
handle = _tamzel.PyWorker("w", backend).start([(workflow, same)])
handle.shutdown()
""", 0, MANY_RUNS),
    "a worker neither shut down nor joined": ("""
handle = _tamzel.PyWorker("w", backend).start([(workflow, same)])
""", 0, MANY_RUNS),
    # The script ends while the body sleeps.
    "a worker's body still running": ("""
inside = threading.Event()
def slow(value):
    inside.set()
    time.sleep(0.1)
    return value
client.submit(workflow, uuid.uuid4().hex, 1)
handle = _tamzel.PyWorker("w", backend, 0.01).start([(workflow, {"a": slow})])
inside.wait(60)
""", 0, MANY_RUNS),
    "a worker stopped from an exit handler": ("""
handle = _tamzel.PyWorker("w", backend, 0.01).start([(five, same)])
def stop():
    handle.shutdown()
    handle.join()
atexit.register(stop)
client.submit(five, uuid.uuid4().hex, 1)
time.sleep(0.1)
""", 0, RUNS),
    "a worker stopped from a __del__": ("""
class Owner:
    def __init__(self):
        self.handle = _tamzel.PyWorker("w", backend, 0.01).start([(five, same)])
    def __del__(self):
        self.handle.shutdown()
        self.handle.join()
owner = Owner()
client.submit(five, uuid.uuid4().hex, 1)
time.sleep(0.1)
""", 0, RUNS),
}


class ProcessExit(DurableCase):
    def test_a_program_ends_with_its_own_status_whatever_the_module_was_doing(self):
        url = database_url() if ON_POSTGRES else ""

        def run(case):
            script, _, _ = CASES[case]
            try:
                done = subprocess.run([sys.executable, "-c", BEFORE_IMPORT.get(case, "") + SETUP + script, url],
                                      capture_output=True, text=True, timeout=120)
            except subprocess.TimeoutExpired:
                return "hung", ""
            return done.returncode, done.stderr.strip()

        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            for case, (_, status, runs) in CASES.items():
                with self.subTest(case=case):
                    ends = list(pool.map(run, [case] * runs))
                    unclean = [(code, err) for code, err in ends if (code, err) != (status, "")]
                    self.assertEqual(unclean[:3], [], f"{len(unclean)} of {runs} runs did not end as the script did")

    @forks_beside_running_threads
    def test_a_child_made_by_fork_ends_waiting_for_its_own_workers_only(self):
        # The parent's worker runs at the fork; the child starts one of its
        # own, runs an instance with it and ends as a script ends. Its exit
        # stops and waits for its own worker, not for the one it inherited,
        # whose thread is not in the child.
        script = SETUP + """
import os, warnings
client = _tamzel.PyWorkflowClient(backend)
parent = _tamzel.PyWorker("parent", backend).start([(workflow, {"a": lambda v: v})])
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running is the point
    pid = os.fork()
if pid == 0:
    _tamzel.PyWorker("child", backend, 0.01).start([(workflow, {"a": lambda v: v + 1})])
    instance = uuid.uuid4().hex
    client.submit(workflow, instance, 1)
    while not client.status(instance).is_completed():
        time.sleep(0.01)
    sys.exit(0)
give_up = time.monotonic() + 60
while time.monotonic() < give_up:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit("the child did not end")
if status != 0:
    sys.exit(f"the child ended with status {status}")
parent.shutdown()
parent.join()
"""
        # On PostgreSQL the child's backend object would share the parent's
        # sessions: the in-memory store stands for both.
        done = subprocess.run([sys.executable, "-c", script, ""], capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr.strip()), (0, ""))


# Ways a program keeps the module's exit hook from running: (code before the
# import, code after it). The interpreter's own table of C exit functions
# has room for 32; filled with a C function that needs no interpreter.
HOOK_NEVER_RUNS = {
    "the table of C exit functions full before the import": ("""
import ctypes, sys
ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
no_op = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
for _ in range(64):
    if ctypes.pythonapi.Py_AtExit(no_op) != 0:
        break
else:
    sys.exit("the table of C exit functions never filled")
""", ""),
    "atexit._clear() after the import": ("", "atexit._clear()\n"),
}

# What a __del__ at exit does, on the thread that finalizes; sys.argv[2] is
# an instance id of the test's.
CALLS_AT_EXIT = {
    "makes a durable run": """
class RunsAtExit:
    def __init__(self, instance):
        self.instance = instance
    def __del__(self):
        done = engine.run(five, self.instance, 1, same)
        assert (done.status, done.output) == ("completed", 1), (done.status, done.error)
runs = RunsAtExit(sys.argv[2])
""",
    "asks a status": """
class AsksAtExit:
    def __init__(self, instance):
        self.instance = instance
    def __del__(self):
        assert client.status(self.instance).status == "in_progress"
asks = AsksAtExit(sys.argv[2])
client.submit(workflow, asks.instance, 1)
""",
}


class TheThreadThatFinalizesWithoutTheExitHook(DurableCase):
    """The thread that finalizes is known without the module's exit hook:
    a __del__ at exit that calls the module neither hangs the program nor
    fails an instance because the interpreter is finalizing."""

    def test_a_del_at_exit_calls_the_module_when_the_exit_hook_never_runs(self):
        url = database_url() if ON_POSTGRES else ""
        store = PyWorkflowClient(PyPostgresBackend(url)) if ON_POSTGRES else None

        def run(before, after, call):
            instance = uuid.uuid4().hex
            script = before + SETUP + after + call + "sys.exit(3)\n"
            try:
                done = subprocess.run([sys.executable, "-c", script, url, instance], capture_output=True, text=True,
                                      timeout=120)
            except subprocess.TimeoutExpired:
                return "hung", "", None
            stored = store.status(instance).status if store else None
            return done.returncode, done.stderr.strip(), stored

        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            for setup, (before, after) in HOOK_NEVER_RUNS.items():
                for action, call in CALLS_AT_EXIT.items():
                    with self.subTest(setup=setup, action=action):
                        ends = list(pool.map(lambda _: run(before, after, call), range(AT_ONCE)))
                        for code, err, stored in ends:
                            self.assertEqual((code, err), (3, ""))
                            self.assertNotEqual(stored, "failed")


# A daemon thread's send_signal waits at an advisory lock a trigger takes
# before its insert. The lock is let go of by an object the interpreter
# frees as it clears the main module, once it is finalizing: the server then
# answers a thread that has stopped where it stood.
HELD_SEND = SETUP + """
sys.path.insert(0, sys.argv[2])
import pq
instance, key = sys.argv[3], int(sys.argv[4])
holder = pq.Connection(url)
holder.execute("SELECT pg_advisory_lock($1)", key)
client = _tamzel.PyWorkflowClient(backend)
threading.Thread(target=client.send_signal, args=(instance, "go", 1), daemon=True).start()
while holder.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                     "AND objid = $1", key)[0][0] != "1":
    time.sleep(0.01)


class LetGoAtTheEnd:
    def __init__(self, connection):
        self.connection = connection

    def __del__(self):
        self.connection.execute("SELECT pg_advisory_unlock($1)", key)


let_go = LetGoAtTheEnd(holder)
"""


@only_on("postgres", "the send is held by a lock in the server")
class ACallEndingAsTheInterpreterFinalizes(DurableCase):
    def test_a_daemon_thread_whose_call_the_server_answers_during_finalization_leaves_the_exit_clean(self):
        url = database_url()
        PyPostgresBackend(url)  # brings the schema up
        connection = pq.Connection(url)
        connection.execute(f"""CREATE FUNCTION held_send() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN PERFORM pg_advisory_lock(hashtext(NEW.instance_id)); PERFORM pg_advisory_unlock(hashtext(NEW.instance_id));
            RETURN NEW; END $$""")
        connection.execute("CREATE TRIGGER held_send BEFORE INSERT ON tamzel_workflow_events "
                           "FOR EACH ROW EXECUTE FUNCTION held_send()")
        for run in range(5):
            instance = f"held-{run}"
            key = int(connection.execute("SELECT hashtext($1)", instance)[0][0])
            done = subprocess.run([sys.executable, "-c", HELD_SEND, url, os.path.dirname(pq.__file__), instance,
                                   str(key)], capture_output=True, text=True, timeout=120)
            self.assertEqual((done.returncode, done.stderr.strip()), (0, ""), f"run {run}")


if __name__ == "__main__":
    unittest.main()
