"""Generated workflows of every node kind, driven durably through parks,
signals, pause/cancel requests and flaky bodies, must end as the in-process
engine's run of the same workflow does, each body running once per
execution (see durable_scenarios for the generator and the invariants)."""
import unittest

from durable_scenarios import Scenario

# A fixed list keeps the suite deterministic; run durable_scenarios.py by
# hand to explore further seeds.
SEEDS = range(0, 600)


class GeneratedScenarios(unittest.TestCase):
    def test_each_seed_ends_as_the_in_process_run_does(self):
        for seed in SEEDS:
            with self.subTest(seed=seed):
                Scenario(seed).check()


if __name__ == "__main__":
    unittest.main()
