"""The in-process engine's log events and the log filter they pass through,
each case in a fresh interpreter since the logging set-up is once per
process."""
import unittest

from log_support import labelled_events, run_fresh

SCRIPT = """
import asyncio
import _tamzel
_tamzel.init_tracing()
engine = _tamzel.PyWorkflowEngine()

def workflow(*tasks):
    builder = _tamzel.PyFlowBuilder("wf")
    for task in tasks:
        builder.then(task)
    return builder.build()

async def five(value):
    return 5

async def inside_a_loop():
    return engine.run(workflow("c"), 1, {"c": five})

def attempt(label, call):
    print("--", label, flush=True)
    try:
        call()
    except Exception:
        pass

attempt("sequence", lambda: engine.run(workflow("a", "b"), 1, {"a": lambda v: v + 1, "b": lambda v: v * 2}))
attempt("missing", lambda: engine.run(workflow("a"), 1, {}))
attempt("coroutine", lambda: engine.run(workflow("c"), 1, {"c": five}))
attempt("coroutine in a loop", lambda: asyncio.run(inside_a_loop()))
attempt("unencodable output", lambda: engine.run(workflow("s"), 1, {"s": lambda v: {1}}))
"""

def run_script(env_changes):
    return run_fresh(SCRIPT, env_changes)


def events(env_changes):
    """The engine's events per labelled part of the script."""
    return labelled_events(run_script(dict(env_changes, NO_COLOR="1")), "_tamzel::engine")

START = "INFO starting workflow execution workflow_id=wf"
DONE = "INFO workflow execution completed workflow_id=wf"


class EngineEvents(unittest.TestCase):
    def test_every_event_in_order(self):
        self.assertEqual(events({"TAMZEL_LOG": "_tamzel::engine=trace"}), {
            "sequence": [
                START,
                "DEBUG executing python task task_id=a input_bytes=1",
                "DEBUG python task completed task_id=a",
                "DEBUG executing python task task_id=b input_bytes=1",
                "DEBUG python task completed task_id=b",
                DONE,
            ],
            # The registry is looked up before anything is logged for the task,
            # and a failed run logs no end.
            "missing": [START],
            "coroutine": [
                START,
                "DEBUG executing python task task_id=c input_bytes=1",
                "DEBUG task returned coroutine, awaiting synchronously task_id=c",
                "DEBUG python task completed task_id=c",
                DONE,
            ],
            "coroutine in a loop": [
                START,
                "DEBUG executing python task task_id=c input_bytes=1",
                "DEBUG task returned coroutine, awaiting synchronously task_id=c",
                "TRACE event loop already running, using background thread task_id=c",
                "DEBUG python task completed task_id=c",
                DONE,
            ],
            # The value is at hand before it turns out it cannot be encoded.
            "unencodable output": [
                START,
                "DEBUG executing python task task_id=s input_bytes=1",
                "DEBUG python task completed task_id=s",
            ],
        })

    def test_without_a_filter_only_info_shows(self):
        self.assertEqual(events({})["sequence"], [START, DONE])

    def test_a_filter_with_an_invalid_directive_falls_back_to_info(self):
        self.assertEqual(events({"TAMZEL_LOG": "_tamzel::engine=debug,_tamzel::engine=loud"})["sequence"],
                         [START, DONE])

    def test_an_empty_filter_shows_nothing(self):
        self.assertEqual(run_script({"TAMZEL_LOG": "", "NO_COLOR": "1"}).splitlines(),
                         ["-- sequence", "-- missing", "-- coroutine", "-- coroutine in a loop",
                          "-- unencodable output"])

    def test_colour_unless_no_color_is_set_to_something(self):
        for no_color, coloured in [("", True), ("1", False)]:
            with self.subTest(no_color=no_color):
                output = run_script({"NO_COLOR": no_color})
                self.assertIn("starting workflow execution", output)
                self.assertEqual("\x1b[" in output, coloured)


if __name__ == "__main__":
    unittest.main()
