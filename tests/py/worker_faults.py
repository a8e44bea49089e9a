"""What pooled workers must get right on either backend, as a user meets it:
failures that end, forks that give the durable engine's result, requests
that reach instances only workers run, a queue that one bad instance cannot
stall, bodies of the instance's own workflow, signal-wait timeouts, results
that stay readable, leases that hold and bodies that use a client of their
own. The test classes mix this in with a backend of their own."""
import threading
import time

from _tamzel import PyDurableEngine, PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorker, PyWorkflowClient

from durable_support import ItemsRefused, build, quick_retries, wait_for

POLL = 0.005


class WorkerFaults:
    """Needs `self.backend` and `self.instance(name)` (a fresh instance id)."""

    def start(self, pairs, worker_id="w1", poll=POLL, **settings):
        handle = PyWorker(worker_id, self.backend, poll, **settings).start(pairs)
        self.addCleanup(handle.join)
        self.addCleanup(handle.shutdown)
        return handle

    def client(self):
        return PyWorkflowClient(self.backend)

    def finished(self, client, instance):
        wait_for(lambda: client.status(instance).status in ("completed", "failed", "cancelled"), f"{instance} ended")
        return client.status(instance)

    def test_a_task_without_a_retry_left_fails_its_instance_as_the_durable_engine_does(self):
        client, engine = self.client(), PyDurableEngine(self.backend)
        for retries, runs in [(None, 1), (0, 1), (2, 3)]:
            with self.subTest(max_retries=retries):
                builder = PyFlowBuilder(f"failing{retries}")
                builder.then("pay", quick_retries(retries))
                builder.then("ship")
                workflow = builder.build()
                calls = []

                def pay(value):
                    calls.append(value)
                    raise ValueError("card declined")

                registry = {"pay": pay, "ship": lambda v: v}
                pooled, alone, later = self.instance("pooled"), self.instance("alone"), self.instance("later")
                client.submit(workflow, pooled, 1)
                handle = PyWorker("w", self.backend, POLL).start([(workflow, registry)])
                try:
                    status = self.finished(client, pooled)
                    # Never offered again: the body ran exactly as often as
                    # the policy allows, however many polls came after. The
                    # worker has looked for work again by the time a later
                    # instance has ended.
                    client.submit(workflow, later, 2)
                    self.finished(client, later)
                finally:
                    handle.shutdown()
                    handle.join()
                self.assertEqual(calls.count(1), runs)
                self.assertEqual((status.status, status.error), ("failed", "ValueError: card declined"))
                durable = engine.run(workflow, alone, 1, registry)
                self.assertEqual((durable.status, durable.error), (status.status, status.error))

    def test_an_output_whose_own_code_raises_fails_the_task_under_its_retry_policy(self):
        # The output's items() raise as json.dumps reads them, on the body's
        # thread, where no caller waits: each time a failed attempt, retried
        # as the policy says, never a claim left to lapse and the body run
        # again at every lease's end (the lease is short enough for that).
        builder = PyFlowBuilder("refused")
        builder.then("make", quick_retries(2))
        workflow = builder.build()
        calls = []

        def make(value):
            calls.append(value)
            return ItemsRefused(a=value)

        client, instance = self.client(), self.instance("refused")
        client.submit(workflow, instance, 1)
        self.start([(workflow, {"make": make})], claim_ttl_secs=0.5)
        status = self.finished(client, instance)
        self.assertEqual((status.status, status.error), ("failed", "ValueError: no items today"))
        self.assertEqual(calls, [1, 1, 1])

    def test_a_fork_gives_the_durable_engine_s_result(self):
        builder = PyFlowBuilder("order")
        builder.then("receive")
        builder.add_fork([[("stock", None), ("reserve", None)], [("fraud", None)], [("credit", None)]], "decide")
        builder.then("confirm")
        workflow = builder.build()
        seen = {}

        def step(name):
            def body(value):
                seen.setdefault(name, value)
                return {name: value}
            return body

        registry = {name: step(name) for name in ("receive", "stock", "reserve", "fraud", "credit", "decide", "confirm")}
        client = self.client()
        pooled, alone = self.instance("pooled"), self.instance("alone")
        # The durable run first: a started worker would also take up the
        # durable engine's instance, which is ready work of its workflow.
        durable = PyDurableEngine(self.backend).run(workflow, alone, "order-7", registry)
        durable_seen = dict(seen)
        seen.clear()
        client.submit(workflow, pooled, "order-7")
        self.start([(workflow, registry)])
        status = self.finished(client, pooled)
        pooled_seen = dict(seen)
        self.assertEqual((status.status, status.output), (durable.status, durable.output))
        self.assertEqual(pooled_seen, durable_seen)
        # Every branch starts from the fork's input; the join sees them all.
        fork_input = {"receive": "order-7"}
        self.assertEqual((pooled_seen["stock"], pooled_seen["fraud"], pooled_seen["credit"]), (fork_input,) * 3)
        self.assertEqual(pooled_seen["reserve"], {"stock": fork_input})

    def test_pause_and_cancel_reach_instances_that_only_workers_run(self):
        client = self.client()
        workflow = build("requests", "a", ("delay", "nap", 3600.0), "b")
        waiting = build("awaiting", "a", ("wait_for_signal", "approval", "approve", None), "b")
        registry = {"a": lambda v: v + 1, "b": lambda v: v * 10}
        queued, parked, signalled = self.instance("queued"), self.instance("parked"), self.instance("signalled")
        client.submit(workflow, queued, 1)
        client.submit(workflow, parked, 1)
        client.submit(waiting, signalled, 1)
        # Paused while it waits for a worker: nothing has run it yet.
        client.pause(queued, "hold", "ops")
        self.start([(workflow, registry), (waiting, registry)])
        wait_for(lambda: client.status(queued).status == "paused", "paused")
        wait_for(lambda: client.status(parked).status == "waiting", "parked at the delay")
        wait_for(lambda: client.status(signalled).status == "awaiting_signal", "parked at the signal")
        self.assertEqual((client.status(queued).reason, client.status(queued).paused_by), ("hold", "ops"))
        # Cancelled while parked at a delay and at a signal wait.
        client.cancel(parked, "no longer needed", "ops")
        client.cancel(signalled, "no longer needed", "ops")
        wait_for(lambda: client.status(parked).status == "cancelled", "cancelled at the delay")
        wait_for(lambda: client.status(signalled).status == "cancelled", "cancelled at the signal")
        # The paused one is not wedged: unpaused, it runs on.
        client.unpause(queued)
        wait_for(lambda: client.status(queued).status == "waiting", "run on after the unpause")
        client.cancel(queued, "done", "ops")
        wait_for(lambda: client.status(queued).status == "cancelled", "cancelled after the unpause")

    def test_one_bad_instance_holds_back_no_other(self):
        client = self.client()
        unknown = build("unregistered", "x")
        later = build("retry_later", ("then", "flaky", PyTaskMetadata(retries=PyRetryPolicy(
            max_retries=1, initial_delay_secs=3600.0, backoff_multiplier=1.0))))
        ready = build("ready", "go")
        blocked, retrying, fine = self.instance("blocked"), self.instance("retrying"), self.instance("fine")
        # Older instances rank first; the worker asks for one task at a time.
        client.submit(unknown, blocked, 1)
        client.submit(later, retrying, 1)

        failed_once = threading.Event()

        def flaky(value):
            failed_once.set()
            raise ValueError("later")

        self.start([(later, {"flaky": flaky}), (ready, {"go": lambda v: v + 1})])
        self.assertTrue(failed_once.wait(60))
        client.submit(ready, fine, 1)
        wait_for(lambda: client.status(fine).status == "completed", "the ready instance completed")
        self.assertEqual(client.status(blocked).status, "in_progress")

    def test_each_workflow_runs_its_own_bodies_for_a_shared_node_id(self):
        alpha, beta = PyFlowBuilder("alpha"), PyFlowBuilder("beta")
        alpha.then(alpha.next_lambda_id())
        beta.then(beta.next_lambda_id())
        beta.then("extra")
        alpha, beta = alpha.build(), beta.build()
        client = self.client()
        a, b = self.instance("alpha"), self.instance("beta")
        client.submit(alpha, a, 1)
        client.submit(beta, b, 1)
        self.start([(alpha, {"lambda_0": lambda v: "alpha"}), (beta, {"lambda_0": lambda v: "beta", "extra": lambda v: v})])
        self.assertEqual(self.finished(client, a).output, "alpha")
        self.assertEqual(self.finished(client, b).output, "beta")

    def test_a_timed_out_signal_wait_hands_the_next_task_none(self):
        client = self.client()
        workflow = build("timeout", "a", ("wait_for_signal", "approval", "approve", 0.05), "after")
        seen = []
        self.start([(workflow, {"a": lambda v: v, "after": lambda v: seen.append(v) or "went on"})])
        instance = self.instance("timeout")
        client.submit(workflow, instance, 1)
        self.assertEqual(self.finished(client, instance).output, "went on")
        self.assertEqual(seen, [None])

    def test_a_signal_wait_is_over_only_once_its_signal_arrives(self):
        # The signal bears the name of the task before it: that task's result
        # is no event for the wait.
        client = self.client()
        workflow = build("named", "a", ("wait_for_signal", "w", "a", None))
        self.start([(workflow, {"a": lambda v: v + 1})])
        instance = self.instance("named")
        client.submit(workflow, instance, 1)
        wait_for(lambda: client.status(instance).status in ("awaiting_signal", "completed"), f"{instance} moved on")
        self.assertEqual(client.status(instance).status, "awaiting_signal")
        self.assertEqual(client.get_task_result(instance, "a"), 2)
        client.send_signal(instance, "a", {"approved": True})
        status = self.finished(client, instance)
        self.assertEqual((status.status, status.output), ("completed", {"approved": True}))

    def test_a_task_before_a_delay_keeps_its_readable_result(self):
        client = self.client()
        workflow = build("delayed", "charge", ("delay", "settle", 0.01), "notify")
        self.start([(workflow, {"charge": lambda v: {"charged": v}, "notify": lambda v: "sent"})])
        instance = self.instance("delayed")
        client.submit(workflow, instance, 5)
        self.assertEqual(self.finished(client, instance).status, "completed")
        self.assertEqual(client.get_task_result(instance, "charge"), {"charged": 5})
        self.assertEqual(client.get_task_result(instance, "notify"), "sent")

    def test_a_lease_shorter_than_the_body_is_kept_alive_and_the_body_runs_once(self):
        # The body outlasts its lease two and a half times over; the other
        # worker, polling every few milliseconds, would take an expired lease
        # over long before the body ends. The lease is renewed every half
        # lease, which a loaded machine meets.
        lease = 1.0
        client = self.client()
        workflow = build("leased", "long")
        calls = []

        def long(value):
            calls.append(value)
            time.sleep(2.5 * lease)
            return "done"

        handles = [self.start([(workflow, {"long": long})], worker_id=f"lease{k}", claim_ttl_secs=lease)
                   for k in range(2)]
        instance = self.instance("leased")
        client.submit(workflow, instance, 1)
        self.assertEqual(self.finished(client, instance).output, "done")
        # Joined workers have ended every body they started.
        for handle in handles:
            handle.shutdown()
            handle.join()
        self.assertEqual(calls, [1])

    def test_a_body_may_use_a_client_of_its_own(self):
        client = self.client()
        follow_up = build("follow_up", "log")
        main = build("main", "submit_next")
        spawned = self.instance("spawned")

        def submit_next(value):
            own = PyWorkflowClient(self.backend)
            own.submit(follow_up, spawned, value + 1)
            return own.status(spawned).status

        self.start([(main, {"submit_next": submit_next}), (follow_up, {"log": lambda v: v * 2})])
        instance = self.instance("main")
        client.submit(main, instance, 1)
        self.assertEqual(self.finished(client, instance).output, "in_progress")
        self.assertEqual(self.finished(client, spawned).output, 4)
