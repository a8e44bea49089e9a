"""The builder's log events, each case in a fresh interpreter since the
logging set-up is once per process."""
import hashlib
import unittest

from log_support import parse_event, run_fresh

SCRIPT = """
import _tamzel
if {init}:
    _tamzel.init_tracing()
b = _tamzel.PyFlowBuilder("wf")
b.then("a")
for refused in (lambda: b.then(1), lambda: b.then("bad", "metadata"), lambda: b.add_fork([], "j")):
    try:
        refused()
    except (TypeError, ValueError):
        pass
b.add_fork([[("x", None)], [("y", None)]], "j2")
b.delay("d", 1)
b.add_loop("body")
b.build()
try:
    _tamzel.PyFlowBuilder("empty").build()
except ValueError:
    pass
"""

HASH = hashlib.sha256(b"T:a;F:x||y[T:x;,T:y;,]J:T:j2;D:d:1000;L:loop_0:10:fail{T:body;};").hexdigest()

TRACE_EVENTS = [
    ("TRACE", "_tamzel::flow", "adding sequential task workflow_id=wf task_id=a"),
    ("TRACE", "_tamzel::flow", "adding fork workflow_id=wf branch_count=0 join_id=j"),
    ("TRACE", "_tamzel::flow", "adding fork workflow_id=wf branch_count=2 join_id=j2"),
]
BUILD_EVENTS = [
    ("DEBUG", "_tamzel::flow", "building workflow workflow_id=wf"),
    ("INFO", "_tamzel::flow", f"workflow built workflow_id=wf definition_hash={HASH}"),
    # A refused build logs only its start.
    ("DEBUG", "_tamzel::flow", "building workflow workflow_id=empty"),
]


def events(log_filter, init=True):
    env = {"NO_COLOR": "1"} if log_filter is None else {"NO_COLOR": "1", "TAMZEL_LOG": log_filter}
    return [parse_event(line) for line in run_fresh(SCRIPT.format(init=init), env).splitlines()]

class BuilderEvents(unittest.TestCase):
    def test_trace_filter_shows_every_builder_event(self):
        self.assertEqual(events("_tamzel::flow=trace"), TRACE_EVENTS + BUILD_EVENTS)

    def test_default_filter_shows_only_the_built_workflow(self):
        self.assertEqual(events(None), [BUILD_EVENTS[1]])

    def test_other_targets_do_not_enable_the_builder(self):
        self.assertEqual(events("_tamzel::engine=trace,_tamzel::flow=debug"), BUILD_EVENTS)

    def test_nothing_before_init_tracing(self):
        self.assertEqual(events("_tamzel::flow=trace", init=False), [])


if __name__ == "__main__":
    unittest.main()
