"""What `import _tamzel` offers: names, docstrings, signatures, reprs."""
import unittest

import _tamzel

ALL_NAMES = [
    "PyRetryPolicy",
    "PyTaskMetadata",
    "PyTaskExecutionContext",
    "get_task_context",
    "PyFlowBuilder",
    "PyWorkflow",
    "NodeInfo",
    "PyWorkflowEngine",
    "PyWorkflowStatus",
    "PyInMemoryBackend",
    "PyPostgresBackend",
    "PyDurableEngine",
    "PyWorker",
    "PyWorkerHandle",
    "PyWorkflowClient",
    "init_tracing",
    "shutdown_tracing",
    "WorkflowError",
    "TaskError",
    "BackendError",
    "DeserializationError",
    "InstanceAlreadyExistsError",
]

CLASSES = [name for name in ALL_NAMES if name.startswith("Py") or name == "NodeInfo"]

# Classes whose instances only the system makes.
WITHOUT_CONSTRUCTOR = ["PyTaskExecutionContext", "PyWorkflow", "NodeInfo", "PyWorkflowStatus", "PyWorkerHandle"]

# class -> (__text_signature__, __doc__); None where the doc is only checked
# for its first line below.
CLASS_DOCS = {
    "PyRetryPolicy": (
        "(max_retries=2, initial_delay_secs=1.0, backoff_multiplier=2.0)",
        "Python-exposed retry policy.",
    ),
    "PyTaskMetadata": (
        "(display_name=None, description=None, timeout_secs=None, retries=None, tags=None, version=None,"
        " priority=None)",
        "Python-exposed task metadata.",
    ),
    "PyTaskExecutionContext": (
        None,
        "Task execution context available from within a running task.\n\n"
        "Provides read-only access to workflow and task metadata.\n"
        "Retrieve via `get_task_context()`.",
    ),
    "PyFlowBuilder": ("(name)", "Python-exposed workflow builder."),
    "PyWorkflow": (None, "A Python-exposed workflow."),
    "NodeInfo": (None, "Metadata about a single node in the workflow DAG."),
    "PyWorkflowStatus": (None, "Python-exposed workflow status."),
    "PyInMemoryBackend": (
        "()",
        "Python-exposed in-memory persistence backend.\n\n"
        "Stores workflow snapshots in memory. Suitable for testing and development.",
    ),
    "PyPostgresBackend": (
        "(url, *, max_connections=None, min_connections=None, acquire_timeout_secs=None,"
        " idle_timeout_secs=None, max_lifetime_secs=None, statement_timeout_secs=None,"
        " idle_in_transaction_session_timeout_secs=None)",
        "Python-exposed `PostgreSQL` persistence backend.\n\n"
        "Connects to a `PostgreSQL` database and stores workflow snapshots durably.\n"
        "Runs migrations automatically on first connect.",
    ),
    "PyWorkerHandle": (None, "Handle for controlling a running worker."),
    "PyWorker": (
        "(worker_id, backend, poll_interval_secs=30.0, claim_ttl_secs=300.0, tags=None)",
        "Distributed workflow worker.\n\n"
        "Polls a backend for available tasks, claims them, and executes them\n"
        "using registered Python task functions.\n\n"
        "Args:\n"
        "    `worker_id`: Unique identifier for this worker node\n"
        "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
        "    `poll_interval_secs`: Seconds between fallback polls (default: 30.0).\n"
        "        For PG backends, LISTEN/NOTIFY wakes the worker within ms of\n"
        "        a task transitioning to claimable, so this only bounds the\n"
        "        worst-case latency for events NOTIFY can't cover (delay\n"
        "        expiry, expired claims, lost LISTEN connections).\n"
        "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0)",
    ),
}

# class -> (__text_signature__, first docstring line) for texts described
# rather than quoted in full.
CLASS_DOC_STARTS = {
    "PyWorkflowEngine": ("()", "Python-exposed workflow engine."),
    "PyDurableEngine": (
        "(backend, conflict_policy=None)",
        "Durable workflow engine with checkpointing, cancellation, and resume.",
    ),
    "PyWorkflowClient": ("(backend, conflict_policy=None)", "Client for submitting and controlling workflow instances."),
}


class ModuleNames(unittest.TestCase):
    def test_module_docstring(self):
        self.assertEqual(_tamzel.__doc__, "Python module for Tamzel workflow library.")

    def test_all_lists_the_registered_names_in_order(self):
        self.assertEqual(_tamzel.__all__, ALL_NAMES)
        for name in ALL_NAMES:
            self.assertTrue(hasattr(_tamzel, name), name)


class Classes(unittest.TestCase):
    def test_classes_report_builtins_and_their_bare_name(self):
        for name in CLASSES:
            with self.subTest(name):
                cls = getattr(_tamzel, name)
                self.assertIsInstance(cls, type)
                self.assertEqual(cls.__module__, "builtins")
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__qualname__, name)
                self.assertEqual(cls.__bases__, (object,))

    def test_docstrings_and_text_signatures(self):
        for name, (signature, doc) in CLASS_DOCS.items():
            with self.subTest(name):
                cls = getattr(_tamzel, name)
                self.assertEqual(cls.__text_signature__, signature)
                self.assertEqual(cls.__doc__, doc)
        for name, (signature, first_line) in CLASS_DOC_STARTS.items():
            with self.subTest(name):
                cls = getattr(_tamzel, name)
                self.assertEqual(cls.__text_signature__, signature)
                self.assertEqual(cls.__doc__.splitlines()[0], first_line)

    def test_client_docstring_names_the_three_conflict_policies(self):
        doc = _tamzel.PyWorkflowClient.__doc__
        self.assertIn(
            "Unlike `DurableEngine`, the client does **not** execute tasks — it only\n"
            "creates initial snapshots and stores lifecycle signals. A `Worker`\n"
            "picks up and executes the work.",
            doc,
        )
        self.assertIn("    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`", doc)
        for policy in ('`"fail"` (default)', '`"use_existing"`', '`"terminate_existing"`'):
            self.assertIn(policy, doc)

    def test_classes_without_constructor_refuse_calls(self):
        for name in WITHOUT_CONSTRUCTOR:
            with self.subTest(name):
                cls = getattr(_tamzel, name)
                with self.assertRaises(TypeError):
                    cls()
                with self.assertRaises(TypeError):
                    cls.__new__(cls)

    def test_property_documentation(self):
        self.assertEqual(
            _tamzel.PyTaskMetadata.priority.__doc__,
            "Execution priority (1 = Critical … 5 = Minimal). `None` defaults to Normal (3).",
        )


class Functions(unittest.TestCase):
    def test_functions_are_bound_to_the_module(self):
        for name in ("get_task_context", "init_tracing", "shutdown_tracing"):
            with self.subTest(name):
                fn = getattr(_tamzel, name)
                self.assertEqual(fn.__name__, name)
                self.assertEqual(fn.__module__, "_tamzel")
                self.assertIs(fn.__self__, _tamzel)
                self.assertEqual(fn.__text_signature__, "()")

    def test_function_docstrings(self):
        self.assertEqual(
            _tamzel.shutdown_tracing.__doc__,
            "Flush and shut down the OpenTelemetry tracer provider.\n\n"
            "Call this before process exit to ensure all pending spans are exported.",
        )
        self.assertTrue(
            _tamzel.get_task_context.__doc__.startswith(
                "Get the current task execution context.\n\nReturns `None` if called outside of a task execution."
            )
        )
        init_doc = _tamzel.init_tracing.__doc__
        for part in ("OTEL_EXPORTER_OTLP_ENDPOINT", "TAMZEL_LOG", '"info"', "idempotent"):
            self.assertIn(part, init_doc)

    def test_functions_take_no_arguments(self):
        for name in ("get_task_context", "init_tracing", "shutdown_tracing"):
            with self.subTest(name), self.assertRaises(TypeError):
                getattr(_tamzel, name)(1)
        with self.assertRaises(TypeError):
            _tamzel.get_task_context(x=1)

    def test_no_task_context_outside_a_task(self):
        self.assertIsNone(_tamzel.get_task_context())


class WorkflowEngineObject(unittest.TestCase):
    def test_constructor_and_repr(self):
        engine = _tamzel.PyWorkflowEngine()
        self.assertIsInstance(engine, _tamzel.PyWorkflowEngine)
        self.assertEqual(repr(engine), "WorkflowEngine()")

    def test_constructor_takes_no_arguments(self):
        for args, kwargs in (((1,), {}), ((), {"workflow": None})):
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                _tamzel.PyWorkflowEngine(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
