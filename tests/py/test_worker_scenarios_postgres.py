"""Generated pooled runs on PostgreSQL, cross-checked against the durable
engine (worker_scenarios), each worker with its own connections to one
database of the test's own; also with every worker save slowed."""
import os
import unittest

from _tamzel import PyPostgresBackend
import stopped_runs
import worker_scenarios
from durable_support import database_url
from pg_support import unique

# A modest fixed set; TAMZEL_SCENARIO_SEEDS=first:last explores more.
SEEDS = range(*map(int, os.environ.get("TAMZEL_SCENARIO_SEEDS", "0:20").split(":")))
SLOWED_SEEDS = range(*map(int, os.environ.get("TAMZEL_SLOWED_SCENARIO_SEEDS", "0:6").split(":")))


class PooledWorkersOnPostgres(unittest.TestCase):
    def test_generated_scenarios(self):
        url = database_url()
        for seed in SEEDS:
            worker_scenarios.run(self, seed, PyPostgresBackend(url, max_connections=3), unique)

    def test_generated_scenarios_with_slowed_saves(self):
        url = database_url()
        with worker_scenarios.slowed_saves():
            for seed in SLOWED_SEEDS:
                worker_scenarios.run(self, seed, PyPostgresBackend(url, max_connections=3), unique)

    def test_a_worker_takes_up_every_position_a_stopped_durable_run_leaves(self):
        stopped_runs.run(self, PyPostgresBackend(database_url(), max_connections=3), unique)


if __name__ == "__main__":
    unittest.main()
