"""TAMZEL_LOG field filters hold regular expressions that come from the
environment and are matched against field values such as instance ids: each
case in a fresh interpreter since the logging set-up is once per process."""
import re
import unittest

from log_support import run_fresh

SCRIPT = r'''
import _tamzel
_tamzel.init_tracing()
builder = _tamzel.PyFlowBuilder("wf")
builder.then("a")
workflow = builder.build()
engine = _tamzel.PyDurableEngine(_tamzel.PyInMemoryBackend())
for instance_id in ("a" * 256, "a" * 255 + "b"):
    print("--", instance_id[-1], flush=True)
    engine.run(workflow, instance_id, 1, {"a": lambda v: v})
'''


def events(log_filter):
    """(label, level, target, text) of every event printed, labelled by the
    last letter of the instance id being run. A line reads "time LEVEL
    [spans: ]target: text"."""
    out, label = [], None
    for line in run_fresh(SCRIPT, {"NO_COLOR": "1", "TAMZEL_LOG": log_filter}).splitlines():
        if line.startswith("-- "):
            label = line[3:]
            continue
        _, level, rest = line.split(maxsplit=2)
        target, text = re.fullmatch(r"(?:.*\}: )?(\S+): (.*)", rest).groups()
        out.append((label, level, target, text))
    return out


def nested(depth):
    return "(" * depth + "a" + ")" * depth


class FieldPatterns(unittest.TestCase):
    def test_nested_repetition_is_matched_in_linear_time(self):
        # Backtracking would take about 2^255 steps to refuse the id ending in
        # "b"; the debug events inside its workflow span must not show.
        got = events("warn,[workflow{instance_id=(a|aa)+}]=debug")
        debug = [(label, text) for label, level, _, text in got if level == "DEBUG"]
        self.assertIn(("a", "executing workflow with checkpointing"), debug)
        self.assertEqual([label for label, _ in debug if label != "a"], [])

    def test_a_pattern_that_does_not_compile_drops_the_whole_value(self):
        # The builder's INFO event shows the "info" fallback is in force; the
        # valid trace directive beside the bad one is dropped with it.
        for pattern in ("order(1", "a****", nested(60000)):
            with self.subTest(pattern=pattern[:20]):
                got = events(f"_tamzel::flow=trace,[workflow{{instance_id={pattern}}}]=debug")
                levels = {(level, target) for _, level, target, _ in got}
                self.assertIn(("INFO", "_tamzel::flow"), levels)
                self.assertNotIn(("TRACE", "_tamzel::flow"), levels)
                self.assertFalse([event for event in got if event[1] in ("TRACE", "DEBUG")])


if __name__ == "__main__":
    unittest.main()
