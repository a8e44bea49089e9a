"""A process that started workers ends cleanly however it ends: after
shutdown() without join(), after neither, and with a body still running.

Each form is a short script run in many fresh interpreters, several at once;
every run must end with status 0 and print nothing to stderr. A worker
thread that released its task registries, or ran a body, while the
interpreter finalized used to abort such a process now and then
("terminate called without an active exception"). On PostgreSQL each run
connects twice (the backend object and the worker), so fewer runs are made.
A child made by fork() while a worker runs ends too, waiting for its own
workers only. A daemon thread whose call returns while the interpreter
finalizes (its statement held by a lock in the server until then) does not
abort the exit either."""
import concurrent.futures
import os
import subprocess
import sys
import unittest

import pq
from _tamzel import PyPostgresBackend
from durable_support import ON_POSTGRES, DurableCase, database_url, forks_beside_running_threads, only_on

RUNS = 100 if ON_POSTGRES else 200
AT_ONCE = 4

SETUP = """
import sys, threading, time, uuid
import _tamzel
url = sys.argv[1]
backend = _tamzel.PyPostgresBackend(url) if url else _tamzel.PyInMemoryBackend()
builder = _tamzel.PyFlowBuilder("wf")
builder.then("a")
workflow = builder.build()
"""

FORMS = {
    # The worker stops on its own while the script ends.
    "shutdown without join": """
handle = _tamzel.PyWorker("w", backend).start([(workflow, {"a": lambda v: v})])
handle.shutdown()
""",
    "neither shutdown nor join": """
handle = _tamzel.PyWorker("w", backend).start([(workflow, {"a": lambda v: v})])
""",
    # The script ends while the body sleeps.
    "a body still running": """
inside = threading.Event()

def slow(value):
    inside.set()
    time.sleep(0.1)
    return value

_tamzel.PyWorkflowClient(backend).submit(workflow, uuid.uuid4().hex, 1)
handle = _tamzel.PyWorker("w", backend, 0.01).start([(workflow, {"a": slow})])
inside.wait(60)
""",
}


class ProcessExit(DurableCase):
    def test_a_process_that_started_workers_ends_cleanly_however_it_ends(self):
        url = database_url() if ON_POSTGRES else ""

        def run(form):
            done = subprocess.run([sys.executable, "-c", SETUP + FORMS[form], url], capture_output=True, text=True,
                                  timeout=120)
            return done.returncode, done.stderr.strip()

        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            for form in FORMS:
                with self.subTest(form=form):
                    unclean = [(code, err) for code, err in pool.map(run, [form] * RUNS) if code != 0 or err]
                    self.assertEqual(unclean[:3], [], f"{len(unclean)} of {RUNS} runs did not end cleanly")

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


# A daemon thread's send_signal waits at an advisory lock a trigger takes
# before its insert. The lock is let go of by an object the interpreter
# frees as it clears the main module, once it is finalizing; that object
# waits, the interpreter lock released, until the send has committed.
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
    def __init__(self, connection, sleep):
        self.connection, self.sleep = connection, sleep

    def __del__(self):
        self.connection.execute("SELECT pg_advisory_unlock($1)", key)
        while self.connection.execute("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1",
                                      instance)[0][0] == "0":
            self.sleep(0.01)
        self.sleep(0.2)


let_go = LetGoAtTheEnd(holder, time.sleep)
"""


@only_on("postgres", "the send is held by a lock in the server")
class ACallEndingAsTheInterpreterFinalizes(DurableCase):
    def test_a_daemon_thread_whose_call_returns_during_finalization_leaves_the_exit_clean(self):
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
