"""Pooled-worker faults on the in-memory backend (worker_faults)."""
import itertools
import unittest

from _tamzel import PyInMemoryBackend
from worker_faults import WorkerFaults


class WorkerFaultsInMemory(WorkerFaults, unittest.TestCase):
    ids = itertools.count()

    def setUp(self):
        self.backend = PyInMemoryBackend()

    def instance(self, name):
        return f"{name}-{next(self.ids)}"


if __name__ == "__main__":
    unittest.main()
