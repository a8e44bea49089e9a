"""The runnable examples keep working: each runs to its end and prints what
its text promises."""
import os
import subprocess
import sys
import unittest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def run_example(name):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    return done.returncode, done.stdout, done.stderr


class Examples(unittest.TestCase):
    def test_quickstart_routes_each_order(self):
        code, out, err = run_example("quickstart.py")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), [
            "order 1 -> ship: parcel on its way",
            "order 2 -> review: waiting for a person to look",
            "order 3 -> out_of_stock: sorry, not in stock",
        ])

    def test_durable_parks_resumes_and_runs_on_a_worker(self):
        code, out, err = run_example("durable.py")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), [
            "run:     awaiting_signal on approved",
            "resume:  completed -> refunded 25 (approved by ana)",
            "worker:  refunded 40 (approved by bo)",
        ])


if __name__ == "__main__":
    unittest.main()
