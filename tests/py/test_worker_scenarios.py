"""Generated pooled runs on the in-memory backend, cross-checked against the
durable engine (worker_scenarios), at full speed and with every worker save
slowed so that races between a worker's settle and the store's own moves
show up."""
import itertools
import os
import unittest

from _tamzel import PyInMemoryBackend
import stopped_runs
import worker_scenarios

# A modest fixed set; TAMZEL_SCENARIO_SEEDS=first:last explores more.
SEEDS = range(*map(int, os.environ.get("TAMZEL_SCENARIO_SEEDS", "0:40").split(":")))
SLOWED_SEEDS = range(*map(int, os.environ.get("TAMZEL_SLOWED_SCENARIO_SEEDS", "0:12").split(":")))


class PooledWorkersInMemory(unittest.TestCase):
    ids = itertools.count()

    def make_id(self, name):
        return f"{name}-i{next(self.ids)}"

    def test_generated_scenarios(self):
        for seed in SEEDS:
            worker_scenarios.run(self, seed, PyInMemoryBackend(), self.make_id)

    def test_generated_scenarios_with_slowed_saves(self):
        with worker_scenarios.slowed_saves():
            for seed in SLOWED_SEEDS:
                worker_scenarios.run(self, seed, PyInMemoryBackend(), self.make_id)

    def test_a_worker_takes_up_every_position_a_stopped_durable_run_leaves(self):
        stopped_runs.run(self, PyInMemoryBackend(), self.make_id)


if __name__ == "__main__":
    unittest.main()
