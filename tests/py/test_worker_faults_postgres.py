"""Pooled-worker faults on PostgreSQL (worker_faults): each worker thread
connects its own store to the test's own database."""
import unittest

from _tamzel import PyPostgresBackend
from durable_support import database_url
from pg_support import unique
from worker_faults import WorkerFaults


class WorkerFaultsOnPostgres(WorkerFaults, unittest.TestCase):
    def setUp(self):
        self.backend = PyPostgresBackend(database_url(), max_connections=3)

    def instance(self, name):
        return unique(name)


if __name__ == "__main__":
    unittest.main()
