"""Shared pieces of the durable API tests: building workflows from step
tuples, hashed node ids as statuses show them, and fresh backends."""
import hashlib

from _tamzel import PyDurableEngine, PyFlowBuilder, PyInMemoryBackend, PyRetryPolicy, PyTaskMetadata, PyWorkflowClient


def build(name, *steps, metadata_json=None):
    """A workflow from (method name, *args) steps; a bare str is a task."""
    builder = PyFlowBuilder(name)
    if metadata_json is not None:
        builder.set_metadata_json(metadata_json)
    for step in steps:
        if isinstance(step, str):
            builder.then(step)
        else:
            method, *args = step
            getattr(builder, method)(*args)
    return builder.build()


def node_hex(node_id):
    """The 64-character form in which statuses name a node."""
    return hashlib.sha256(node_id.encode()).hexdigest()


def engine_and_client(conflict_policy=None):
    """A durable engine and a client sharing one new in-memory backend."""
    backend = PyInMemoryBackend()
    return PyDurableEngine(backend, conflict_policy), PyWorkflowClient(backend, conflict_policy)


def recording(calls, name, result=lambda value: value):
    """A body that records (name, input) and answers result(input)."""
    def body(value):
        calls.append((name, value))
        return result(value)
    return body


def quick_retries(max_retries):
    """Metadata retrying a task `max_retries` times almost at once (1 ms
    apart, no back-off); None for a task without retry policy."""
    if max_retries is None:
        return None
    return PyTaskMetadata(retries=PyRetryPolicy(max_retries=max_retries, initial_delay_secs=0.001,
                                                backoff_multiplier=1.0))
