"""One instance's story read from a worker's log alone: found by its
instance_id, told with the node ids the workflow was written with. The
pipeline forks, waits for a signal (which times out, or arrives), retries a
task that failed once, and waits out a delay, on the backend under test."""
import re
import unittest

from durable_support import ON_POSTGRES, DurableCase, database_url
from log_support import run_fresh

SCRIPT = r'''
import sys, time
import _tamzel

_tamzel.init_tracing()
url, instances = sys.argv[1], sys.argv[2:]
def orders(review_timeout):
    builder = _tamzel.PyFlowBuilder("orders")
    builder.then("validate")
    builder.add_fork([[("check_stock", None)], [("score_fraud", None)]], "decide")
    builder.wait_for_signal("await_review", "reviewed", review_timeout)
    builder.then("charge", _tamzel.PyTaskMetadata(
        retries=_tamzel.PyRetryPolicy(max_retries=2, initial_delay_secs=0.001, backoff_multiplier=1.0)))
    builder.delay("cool_off", 0.2)
    builder.then("notify")
    return builder.build()

unreviewed, reviewed = orders(0.2), orders(None)

declined = set()

def charge(review):
    order = review_of[0]
    if order not in declined:
        declined.add(order)
        raise ValueError("card declined")
    return order

review_of = []

def validate(order):
    review_of[:] = [order]
    return order

tasks = {"validate": validate, "check_stock": lambda o: True, "score_fraud": lambda o: 0.1,
         "decide": lambda r: r["check_stock"], "charge": charge, "notify": lambda o: o}
backend = _tamzel.PyPostgresBackend(url) if url else _tamzel.PyInMemoryBackend()
client = _tamzel.PyWorkflowClient(backend)
handle = _tamzel.PyWorker("story-worker", backend, poll_interval_secs=0.05).start(
    [(unreviewed, tasks), (reviewed, tasks)])
for number, instance in enumerate(instances):
    # The last instance's review arrives; the others' waits time out.
    last = number == len(instances) - 1
    client.submit(reviewed if last else unreviewed, instance, number)
    if last:
        while not client.status(instance).is_awaiting_signal():
            time.sleep(0.01)
        client.send_signal(instance, "reviewed", {"by": "ana"})
    while not client.status(instance).is_completed():
        time.sleep(0.01)
handle.shutdown()
handle.join()
'''

EVENT = re.compile(r"^\S+\s+(INFO|DEBUG|WARN|ERROR) (?:\S.*: )?tamzel_runtime::worker: (.*)$")


def story_of(output, instance):
    """(level, message, node_id, error) of every worker event whose own
    fields name `instance`, in order; a hinted task's completion reads as
    any other's, since whether a hint or a poll found it is chance."""
    story = []
    for line in output.splitlines():
        match = EVENT.match(line)
        if not match:
            continue
        level, text = match.groups()
        message = re.split(r" (?=[a-z_]+=)", text, maxsplit=1)[0]
        fields = dict(re.findall(r"(?:^| )([a-z_]+)=(\S+)", text[len(message):]))
        if fields.get("instance_id") != instance:
            continue
        error = re.search(r" error=(.*)$", text)
        story.append((level, message.replace("completed hinted task", "completed task"), fields.get("node_id"),
                      error.group(1) if error else None))
    return story


class FollowOneInstance(DurableCase):
    def test_the_worker_log_tells_one_instance_story_by_its_id_and_node_ids(self):
        url = database_url() if ON_POSTGRES else ""
        # The ids share a prefix: a reader's search for one must not find the other.
        instances = ["order-133", "order-1330", "order-134"]
        output = run_fresh(SCRIPT.replace("sys.argv[1], sys.argv[2:]", f"{url!r}, {instances!r}"),
                           {"TAMZEL_LOG": "tamzel_runtime::worker=info", "NO_COLOR": "1"})

        def story(review):
            return [
                ("INFO", "completed task", "validate", None),
                ("INFO", "completed task", "check_stock", None),
                ("INFO", "completed task", "score_fraud", None),
                ("INFO", "instance parked at signal", "await_review", None),
                ("INFO", "completed task", "decide", None),
                ("INFO", review, "await_review", None),
                # A failed attempt scheduled again is no completion.
                ("INFO", "Scheduling retry", "charge", "ValueError: card declined"),
                ("INFO", "instance parked at delay", "cool_off", None),
                ("INFO", "completed task", "charge", None),
                ("INFO", "delay expired, instance moved on", "cool_off", None),
                ("INFO", "Workflow complete", "notify", None),
                ("INFO", "completed task", "notify", None),
            ]

        timed_out = story("signal timed out, instance moved on with empty payload")
        self.assertEqual(story_of(output, "order-133"), timed_out, output)
        self.assertEqual(story_of(output, "order-1330"), timed_out, output)
        self.assertEqual(story_of(output, "order-134"), story("signal received, instance moved on"), output)

RACE = r'''
import sys, time
import _tamzel

_tamzel.init_tracing()
url, count = sys.argv[1], int(sys.argv[2])
builder = _tamzel.PyFlowBuilder("race")
builder.then("a")
builder.then("b")
flow = builder.build()
backend = _tamzel.PyPostgresBackend(url) if url else _tamzel.PyInMemoryBackend()
client = _tamzel.PyWorkflowClient(backend)
ids = [f"race-{n}" for n in range(count)]
for instance in ids:
    client.submit(flow, instance, 0)

runs = []  # printed at the end, not between the log's lines

def tasks_of(worker):
    def ran(node):
        def body(value):
            runs.append(f"RAN {worker} {_tamzel.get_task_context().instance_id} {node}")
            return value
        return body
    return {"a": ran("a"), "b": ran("b")}

# Both look at once and hear of every instance: they race for each claim.
handles = [_tamzel.PyWorker(w, backend, poll_interval_secs=0.001).start([(flow, tasks_of(w))]) for w in ("wA", "wB")]
while not all(client.status(i).is_completed() for i in ids):
    time.sleep(0.01)
for handle in handles:
    handle.shutdown()
    handle.join()
print("\n".join(runs), flush=True)
'''


class CompletionsOfRacingWorkers(DurableCase):
    def test_each_task_is_logged_completed_once_by_the_worker_that_ran_it(self):
        url = database_url() if ON_POSTGRES else ""
        output = run_fresh(RACE.replace("sys.argv[1], int(sys.argv[2])", f"{url!r}, 100"),
                           {"TAMZEL_LOG": "tamzel_runtime::worker=info", "NO_COLOR": "1"})
        ran, completed = [], []
        for line in output.splitlines():
            if line.startswith("RAN "):
                ran.append(tuple(line.split()[1:]))
                continue
            match = EVENT.match(line)
            if match and match.group(2).split(" worker_id=")[0] in ("completed task", "completed hinted task"):
                fields = dict(re.findall(r"([a-z_]+)=(\S+)", match.group(2)))
                completed.append((fields["worker_id"], fields["instance_id"], fields["node_id"]))
        self.assertEqual(len(ran), 200, output)
        self.assertEqual(sorted(completed), sorted(ran))


if __name__ == "__main__":
    unittest.main()
