"""The durable engine's log events, in a fresh interpreter since the logging
set-up is once per process. The client logs nothing of its own."""
import unittest

from log_support import labelled_events, run_fresh

SCRIPT = r'''
import _tamzel
_tamzel.init_tracing()
backend = _tamzel.PyInMemoryBackend()
engine = _tamzel.PyDurableEngine(backend)
reuse = _tamzel.PyDurableEngine(backend, "use_existing")
client = _tamzel.PyWorkflowClient(backend)

def workflow(*steps):
    builder = _tamzel.PyFlowBuilder("wf")
    for step in steps:
        if isinstance(step, str):
            builder.then(step)
        else:
            getattr(builder, step[0])(*step[1:])
    return builder.build()

seq = workflow("a")
parked = workflow("a", ("delay", "d", 3600.0), "b")
reg = {"a": lambda v: v, "b": lambda v: v}

def attempt(label, call):
    print("--", label, flush=True)
    try:
        call()
    except Exception:
        pass

attempt("run", lambda: engine.run(seq, "i1", 1, reg))
attempt("existing", lambda: reuse.run(seq, "i1", 1, reg))
attempt("resume completed", lambda: engine.resume(seq, "i1", reg))
attempt("park", lambda: engine.run(parked, "p", 1, reg))
attempt("resume parked", lambda: engine.resume(parked, "p", reg))
attempt("pause", lambda: engine.pause("p", 'r "x"'))
attempt("resume applies pause", lambda: engine.resume(parked, "p", reg))
attempt("resume paused", lambda: engine.resume(parked, "p", reg))
attempt("cancel", lambda: engine.cancel("p", None, "ops"))
attempt("unpause", lambda: engine.unpause("p"))
attempt("signal", lambda: engine.send_signal("p", "go", 1))
attempt("empty id", lambda: engine.resume(seq, "", reg))
attempt("bad registry", lambda: engine.resume(seq, "i1", []))
attempt("client", lambda: (client.send_signal("p", "go", 1), client.pause("p"), client.cancel("p"),
                           client.unpause("p")))
'''

def events(log_filter):
    """The durable engine's events per labelled part of the script."""
    output = run_fresh(SCRIPT, {"NO_COLOR": "1", "TAMZEL_LOG": log_filter})
    return labelled_events(output, "_tamzel::durable_engine")

START_I1 = "INFO starting durable workflow execution workflow_id=wf instance_id=i1"
RESUME_P = "INFO resuming workflow from checkpoint workflow_id=wf instance_id=p"


class DurableEngineEvents(unittest.TestCase):
    def test_every_event_in_order(self):
        parts = events("_tamzel::durable_engine=trace")
        not_ready = parts["resume parked"].pop()
        self.assertRegex(not_ready, r"^DEBUG workflow not ready to resume instance_id=p status=Waiting \{ wake_at: "
                                    r"\S+Z, delay_id: TaskId\([0-9a-f]{64}\) \}$")
        self.assertEqual(parts, {
            "run": [START_I1, "INFO durable workflow execution finished status=completed"],
            "existing": [START_I1, "INFO durable workflow execution finished (existing instance) status=completed"],
            "resume completed": [
                "INFO resuming workflow from checkpoint workflow_id=wf instance_id=i1",
                "DEBUG workflow already terminal instance_id=i1 status=Completed",
            ],
            "park": [
                "INFO starting durable workflow execution workflow_id=wf instance_id=p",
                "INFO durable workflow execution finished status=waiting",
            ],
            "resume parked": [RESUME_P],
            "pause": ['INFO requesting workflow pause instance_id=p reason=Some("r \\"x\\"") paused_by=None'],
            # A pause applied while preparing is "not ready", not "paused".
            "resume applies pause": [
                RESUME_P,
                'DEBUG workflow not ready to resume instance_id=p status=Paused { reason: Some("r \\"x\\""), '
                'paused_by: None }',
            ],
            "resume paused": [RESUME_P, "DEBUG workflow is paused, cannot resume instance_id=p"],
            "cancel": ['INFO requesting workflow cancellation instance_id=p reason=None cancelled_by=Some("ops")'],
            "unpause": ["INFO unpausing workflow instance_id=p"],
            "signal": ["INFO sending external signal instance_id=p signal_name=go"],
            # The event comes before the id is checked; a bad argument comes before the event.
            "empty id": ["INFO resuming workflow from checkpoint workflow_id=wf instance_id="],
            "bad registry": [],
            "client": [],
        })

    def test_debug_events_stay_hidden_at_info(self):
        parts = events("info")
        self.assertEqual(parts["resume completed"],
                         ["INFO resuming workflow from checkpoint workflow_id=wf instance_id=i1"])


if __name__ == "__main__":
    unittest.main()
