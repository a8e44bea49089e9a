"""Loading the module: repeated imports, second module objects, other
interpreters, and the shared object's exported symbols."""
import importlib.util
import subprocess
import sys
import unittest

import _tamzel

SHARED_NAMES = [
    "PyWorkflowStatus",
    "NodeInfo",
    "PyRetryPolicy",
    "PyFlowBuilder",
    "WorkflowError",
    "TaskError",
    "InstanceAlreadyExistsError",
]


def fresh_module_object():
    spec = importlib.util.find_spec("_tamzel")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class RepeatedImport(unittest.TestCase):
    def test_reimport_after_removal_shares_classes_and_exceptions(self):
        saved = sys.modules.pop("_tamzel")
        try:
            again = importlib.import_module("_tamzel")
        finally:
            sys.modules["_tamzel"] = saved
        self.assertIsNot(again, saved)
        self.assertEqual(again.__all__, saved.__all__)
        for name in SHARED_NAMES:
            with self.subTest(name):
                self.assertIs(getattr(again, name), getattr(saved, name))

    def test_second_module_object_shares_classes_and_exceptions(self):
        second = fresh_module_object()
        self.assertIsNot(second, _tamzel)
        self.assertEqual(second.__all__, _tamzel.__all__)
        for name in SHARED_NAMES:
            with self.subTest(name):
                self.assertIs(getattr(second, name), getattr(_tamzel, name))
        # Functions are bound to the module object they were added to.
        self.assertIs(second.get_task_context.__self__, second)

    def test_objects_made_through_either_module_share_a_type(self):
        second = fresh_module_object()
        self.assertIs(type(second.PyRetryPolicy()), _tamzel.PyRetryPolicy)
        metadata = _tamzel.PyTaskMetadata(retries=second.PyRetryPolicy(max_retries=7))
        self.assertEqual(metadata.retries.max_retries, 7)


class OtherInterpreters(unittest.TestCase):
    def test_subinterpreters_cannot_import_the_module(self):
        try:
            import _interpreters
        except ImportError:
            self.skipTest("this interpreter offers no subinterpreters")
        for config in ("isolated", "legacy"):
            with self.subTest(config):
                interp = _interpreters.create(config)
                try:
                    failure = _interpreters.exec(interp, "import _tamzel")
                finally:
                    _interpreters.destroy(interp)
                self.assertIsNotNone(failure)
                self.assertEqual(failure.type.__name__, "ImportError")
                self.assertIn("subinterpreters", failure.msg)
        # The main interpreter's module is untouched.
        self.assertEqual(len(_tamzel.__all__), 22)


class SharedObject(unittest.TestCase):
    def test_only_the_init_function_is_exported(self):
        listing = subprocess.run(
            ["nm", "-D", "--defined-only", _tamzel.__file__], capture_output=True, text=True, check=True
        ).stdout
        symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
        self.assertEqual(symbols, ["PyInit__tamzel"])


if __name__ == "__main__":
    unittest.main()
