"""A process that started workers ends cleanly however it ends: after
shutdown() without join(), after neither, and with a body still running.

Each form is a short script run in many fresh interpreters, several at once;
every run must end with status 0 and print nothing to stderr. A worker
thread that released its task registries, or ran a body, while the
interpreter finalized used to abort such a process now and then
("terminate called without an active exception"). On PostgreSQL each run
connects twice (the backend object and the worker), so fewer runs are made."""
import concurrent.futures
import subprocess
import sys
import unittest

from durable_support import ON_POSTGRES, DurableCase, database_url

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


if __name__ == "__main__":
    unittest.main()
