"""Generated pooled runs on the in-memory backend: several workers share one
store and carry many instances of random workflows to the end the model
gives, running each body once per logical execution."""
import itertools
import os
import unittest

from _tamzel import PyInMemoryBackend
import worker_scenarios

# A modest fixed set; TAMZEL_SCENARIO_SEEDS=first:last explores more.
SEEDS = range(*map(int, os.environ.get("TAMZEL_SCENARIO_SEEDS", "0:40").split(":")))


class PooledWorkersInMemory(unittest.TestCase):
    def test_generated_scenarios(self):
        ids = itertools.count()
        for seed in SEEDS:
            worker_scenarios.run(self, seed, PyInMemoryBackend(), lambda name: f"{name}-i{next(ids)}")


if __name__ == "__main__":
    unittest.main()
