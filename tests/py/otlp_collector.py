"""The test tree's fake OTLP collector program (TAMZEL_OTLP_COLLECTOR names
it), driven from Python: it listens on a loopback port and counts the spans
it receives."""
import os
import subprocess
import unittest


class Collector:
    def __init__(self):
        path = os.environ.get("TAMZEL_OTLP_COLLECTOR")
        if not path:
            raise unittest.SkipTest("no fake collector program (run through ctest)")
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if words[:1] != ["port"]:
            self.close()
            raise AssertionError(f"the collector did not start: {words}")
        self.endpoint = f"http://127.0.0.1:{words[1]}"

    def count(self, key=None, value=None):
        """Spans received so far; with a key, those whose attribute `key`
        reads `value`."""
        request = "count" if key is None else f"count {key} {value}"
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()
