"""The module's exception types."""
import unittest

import _tamzel

# name -> docstring
EXCEPTIONS = {
    "WorkflowError": "Base exception for Tamzel workflow errors.",
    "TaskError": "A task failed during execution.",
    "BackendError": "A persistence backend operation failed.",
    "DeserializationError": "Schema mismatch: failed to decode a task input or output.",
    "InstanceAlreadyExistsError": "A workflow instance with this ID already exists.",
}


class ExceptionTypes(unittest.TestCase):
    def test_names_docstrings_and_module(self):
        for name, doc in EXCEPTIONS.items():
            with self.subTest(name):
                exc = getattr(_tamzel, name)
                self.assertEqual(exc.__module__, "_tamzel")
                self.assertEqual(exc.__name__, name)
                self.assertEqual(exc.__qualname__, name)
                self.assertEqual(exc.__doc__, doc)

    def test_hierarchy(self):
        self.assertEqual(_tamzel.WorkflowError.__bases__, (RuntimeError,))
        for name in EXCEPTIONS:
            if name == "WorkflowError":
                continue
            with self.subTest(name):
                exc = getattr(_tamzel, name)
                self.assertEqual(exc.__bases__, (_tamzel.WorkflowError,))
                self.assertEqual(
                    exc.__mro__,
                    (exc, _tamzel.WorkflowError, RuntimeError, Exception, BaseException, object),
                )

    def test_raised_exception_carries_its_message_alone(self):
        with self.assertRaises(RuntimeError) as caught:
            raise _tamzel.InstanceAlreadyExistsError("Workflow instance already exists: wf-1")
        self.assertIsInstance(caught.exception, _tamzel.WorkflowError)
        self.assertEqual(caught.exception.args, ("Workflow instance already exists: wf-1",))
        self.assertEqual(str(caught.exception), "Workflow instance already exists: wf-1")


if __name__ == "__main__":
    unittest.main()
