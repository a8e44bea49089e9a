"""init_tracing and shutdown_tracing, each in a fresh interpreter since the
set-up is once per process."""
import os
import subprocess
import sys
import unittest

SCRIPT = """
import _tamzel
results = [_tamzel.init_tracing(), _tamzel.init_tracing(), _tamzel.shutdown_tracing(), _tamzel.shutdown_tracing()]
assert results == [None, None, None, None], results
"""

SHUTDOWN_ONLY = """
import _tamzel
assert _tamzel.shutdown_tracing() is None
assert _tamzel.shutdown_tracing() is None
"""


def run_fresh(source, **otel):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    env.update(otel)
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env)


class TelemetryFunctions(unittest.TestCase):
    def test_init_twice_then_shutdown_twice(self):
        result = run_fresh(SCRIPT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_shutdown_without_init(self):
        result = run_fresh(SHUTDOWN_ONLY)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_span_export_set_up_from_python(self):
        # Nothing listens on port 9: set-up and shutdown neither fail nor report.
        result = run_fresh(SCRIPT, OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:9")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_exporter_build_error_is_reported_not_raised(self):
        result = run_fresh(SCRIPT, OTEL_EXPORTER_OTLP_ENDPOINT="https://127.0.0.1:4317")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"\Atamzel: failed to create OTLP exporter: .+\n\Z")


if __name__ == "__main__":
    unittest.main()
