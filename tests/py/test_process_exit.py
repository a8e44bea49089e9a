"""A process that started workers ends cleanly however it ends: after
shutdown() without join(), after neither, and with a body still running.

Each form is a short script run in many fresh interpreters, several at once;
every run must end with status 0 and print nothing to stderr. A worker
thread that released its task registries, or ran a body, while the
interpreter finalized used to abort such a process now and then
("terminate called without an active exception"). On PostgreSQL each run
connects twice (the backend object and the worker), so fewer runs are made.
A child made by fork() while a worker runs ends too, waiting for its own
workers only."""
import concurrent.futures
import subprocess
import sys
import unittest

from durable_support import ON_POSTGRES, DurableCase, database_url, forks_beside_running_threads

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


if __name__ == "__main__":
    unittest.main()
