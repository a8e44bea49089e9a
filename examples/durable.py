"""Durable runs and workers on the in-memory backend.

A refund workflow waits for a person's approval (a signal), so a durable run
parks there; the approval arrives, and a resume carries the run to its end.
The same workflow is then submitted through a client and run by a pooled
worker on a thread of its own. Swap PyInMemoryBackend() for
PyPostgresBackend("postgres://user:password@host/db") to keep state in
PostgreSQL; nothing else changes.
"""
import time

import _tamzel

builder = _tamzel.PyFlowBuilder("refund")
builder.then("open_case")
builder.wait_for_signal("await_approval", "approved", None)
builder.then("pay_back")
workflow = builder.build()

tasks = {
    "open_case": lambda claim: {**claim, "case": f"C-{claim['order']}"},
    # After a signal wait, the next task receives the signal's payload.
    "pay_back": lambda approval: f"refunded {approval['amount']} (approved by {approval['by']})",
}

backend = _tamzel.PyInMemoryBackend()
engine = _tamzel.PyDurableEngine(backend)

status = engine.run(workflow, "refund-1", {"order": 1, "amount": 25}, tasks)
print("run:    ", status.status, "on", status.signal_name)
engine.send_signal("refund-1", "approved", {"amount": 25, "by": "ana"})
status = engine.resume(workflow, "refund-1", tasks)
print("resume: ", status.status, "->", status.output)

# The same workflow through a client and a worker.
client = _tamzel.PyWorkflowClient(backend)
client.submit(workflow, "refund-2", {"order": 2, "amount": 40})
worker = _tamzel.PyWorker("worker-1", backend, poll_interval_secs=0.01)
handle = worker.start([(workflow, tasks)])
client.send_signal("refund-2", "approved", {"amount": 40, "by": "bo"})
while not client.status("refund-2").is_completed():
    time.sleep(0.01)
handle.shutdown()
handle.join()
print("worker: ", client.status("refund-2").output)
