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


def run_fresh(source):
    env = dict(os.environ)
    # No span export to an endpoint that nobody serves.
    env.pop("OTEL_EXPORTER_OTLP_ENDPOINT", None)
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env)


class TelemetryFunctions(unittest.TestCase):
    def test_init_twice_then_shutdown_twice(self):
        result = run_fresh(SCRIPT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_shutdown_without_init(self):
        result = run_fresh(SHUTDOWN_ONLY)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
