"""Pooled-worker faults on PostgreSQL (worker_faults): each worker thread
connects its own store to the shared test database."""
import unittest

from _tamzel import PyPostgresBackend
from pg_support import cluster_url, unique
from worker_faults import WorkerFaults


class WorkerFaultsOnPostgres(WorkerFaults, unittest.TestCase):
    def setUp(self):
        self.backend = PyPostgresBackend(cluster_url(), max_connections=3)

    def instance(self, name):
        return unique(name)


if __name__ == "__main__":
    unittest.main()
