"""Every request (pause, cancel, unpause) and every signal against every state
an instance X can stand in when it arrives, on workers that an announcement
must wake: one table, each row naming the state, the requests sent in it, what
the last of them answers, the state X must reach, and what may stay stored
beside it. Besides the table, a request that a look cannot apply holds up no
other instance.

Each state is held by a hook or a lock, never by a sleep: a body blocked on
an event (running), a body that has returned while its save waits (at a
second session's lock on X's row on PostgreSQL; in memory behind the
worker's slowed saves), a park, a pause, a claim whose worker's body raised
SystemExit or KeyboardInterrupt.

Promptly means before any poll tick: the workers poll once an hour, and the
first tick of each worker id below falls over half an hour after its start
(a point of the interval fixed by the id), while every wait here gives up
after SOON seconds, far beyond what a loaded machine needs. So a row whose
effect only a tick would bring fails; nothing here is timed beyond that.

What may stay (checked on PostgreSQL, where the rows show it; in memory
nothing but the status can be seen): a pause sent to an instance already
paused (kept on purpose), a payload that X never waits for or has not yet
reached its wait for, a payload of a cancelled X. Never a request once it
took effect, a payload X should have taken, or a claim on a finished, parked
or paused X."""
import contextlib
import threading
import unittest
from dataclasses import dataclass

import _tamzel
from _tamzel import PyDurableEngine, PyWorker, PyWorkflowClient
import pq
from durable_support import ON_POSTGRES, DurableCase, build, new_backend, only_on, sql, start_listening, wait_for
from instance_holds import Bodies, RowLock
from pg_support import cluster_url, with_database
from worker_scenarios import slowed_saves

HOUR = 3600.0
SOON = 10
# The lease of the workers whose bodies stop without an outcome: X's claim
# lapses this long after it was taken.
LEASE = 2.0

INPUT = "input"
PAYLOAD = {"sent": "go"}
OTHER = {"sent": "other"}
HOLD = ("hold", "setup")  # the pause that brings X into a paused state
PAUSE = ("why", "ops")  # the pause the table sends
CANCEL = ("stop", "ops")

# Every body returns its input: the output of an instance that waited for
# "go" is the payload, of any other its input.
SIGNALLED = build("signalled", "a", ("wait_for_signal", "w", "go"), "b")
TWO = build("two", "a", "b")
DELAYED = build("delayed", "a", ("delay", "d", HOUR), "b")
ONE = build("one", "solo")
# A task after the first, then a wait: a signal sent while the first task
# runs is buffered for the wait, while the instance stands at "b".
EARLY = build("early", "a", "b", ("wait_for_signal", "w", "go"), "solo")

REQUESTS = {
    "pause": lambda client, x: client.pause(x, *PAUSE),
    "cancel": lambda client, x: client.cancel(x, *CANCEL),
    "unpause": lambda client, x: client.unpause(x),
    "signal": lambda client, x: client.send_signal(x, "go", PAYLOAD),
}
NOT_FOUND = "Snapshot not found: {instance}"
NOT_PAUSED = 'Cannot pause workflow in state: Workflow is not paused (current state: "{}")'


@dataclass(frozen=True)
class End:
    """The state X must reach: its status, with the output of a completed X
    and the (reason, requester) of a paused or cancelled one."""
    status: str
    output: object = None
    by: tuple = None

    def reached(self, status):
        if status.status != self.status:
            return False
        if self.status == "completed":
            return status.output == self.output
        if self.status == "paused":
            return (status.reason, status.paused_by) == self.by
        if self.status == "cancelled":
            return (status.reason, status.cancelled_by) == self.by
        return True


COMPLETED = End("completed", INPUT)
COMPLETED_WITH_PAYLOAD = End("completed", PAYLOAD)
AT_WAIT = End("awaiting_signal")
AT_DELAY = End("waiting")
PAUSED_NOW = End("paused", by=PAUSE)
STILL_PAUSED = End("paused", by=HOLD)
CANCELLED = End("cancelled", by=CANCEL)


@dataclass(frozen=True)
class Row:
    state: str
    requests: tuple  # sent in order; every one but the last must be accepted
    # What the last request may answer (None: accepted, else the refusal's
    # text), each with the state X must reach after that answer.
    outcomes: dict
    left: frozenset  # what may stay stored: "pause", "cancel", a payload's signal name


def rows(state, *entries, left=()):
    """The rows of one state from (requests, outcome, what may stay)
    entries; `left` may stay in every one. An outcome is where X must end
    once the requests are accepted, or {answer: where X must end}."""
    return [Row(state, (requests,) if isinstance(requests, str) else requests,
                outcome if isinstance(outcome, dict) else {None: outcome}, frozenset(row_left) | frozenset(left))
            for requests, outcome, row_left in entries]


def refused(end, state="InProgress"):
    """An unpause refused for an instance that is not paused, X then
    reaching `end`."""
    return {NOT_PAUSED.format(state): end}


# States, by the key the table uses; their descriptions name the subtests.
NOT_CREATED = "not yet created"
RUNNING = "running a task, not its last"
RUNNING_LAST = "running its last task"
SETTLING = "settling a task, not its last"
SETTLING_LAST = "settling its last task"
PARKED_AT_DELAY = "parked at a delay"
PARKED_AT_WAIT = "parked at a signal wait"
PARKED_BESIDE_OTHER = "parked at a signal wait, a payload for another signal buffered"
PAUSED_AT_TASK = "paused at a task"
PAUSED_AFTER_LAST = "paused at its last task, that task's result recorded"
PAUSED_AT_WAIT = "paused at a signal wait"
PAUSED_WITH_PAYLOAD = "paused at a signal wait, a payload for it buffered while paused"
PAUSED_AT_DELAY = "paused at a delay"
DEAD_CLAIM_EXIT = "held by the claim of a worker whose body raised SystemExit"
DEAD_CLAIM_INTERRUPT = "held by the claim of a worker whose body raised KeyboardInterrupt"
LAPSING = (DEAD_CLAIM_EXIT, DEAD_CLAIM_INTERRUPT)

TABLE = [
    # Refused: nothing is stored, and X, submitted after, runs as if never
    # asked. A signal is kept for it and taken at its wait.
    *rows(NOT_CREATED,
          ("pause", {NOT_FOUND: AT_WAIT}, ()),
          ("cancel", {NOT_FOUND: AT_WAIT}, ()),
          ("unpause", {NOT_FOUND: AT_WAIT}, ()),
          ("signal", COMPLETED_WITH_PAYLOAD, ())),
    # A pause or cancel takes X after its task, whose result is kept; a
    # signal waits for X at its wait (SIGNALLED, the task before the wait).
    # Sent while the task settles, a request lands before the save or after
    # it, and X ends the same either way.
    *[row for state in (RUNNING, SETTLING) for row in rows(
        state,
        ("pause", PAUSED_NOW, ()),
        ("cancel", CANCELLED, ()),
        ("unpause", refused(AT_WAIT), ()),
        ("signal", COMPLETED_WITH_PAYLOAD, ()))],
    # The last task (TWO): X paused or cancelled rather than completed; a
    # signal has no wait left to take it.
    *rows(RUNNING_LAST,
          ("pause", PAUSED_NOW, ()),
          ("cancel", CANCELLED, ()),
          ("unpause", refused(COMPLETED), ()),
          ("signal", COMPLETED, ("go",))),
    # Sent while the last task settles, a request that lands after the save
    # meets a completed X, and is refused for it: both sides are sound, each
    # with its own answer. (On PostgreSQL it lands after: the save queued
    # first for the row.)
    *rows(SETTLING_LAST,
          ("pause", {None: PAUSED_NOW, "Cannot pause workflow in state: Completed": COMPLETED}, ()),
          ("cancel", {None: CANCELLED, "Cannot cancel workflow in state: Completed": COMPLETED}, ()),
          ("unpause", {**refused(COMPLETED), **refused(COMPLETED, "Completed")}, ()),
          ("signal", COMPLETED, ("go",))),
    # Parked: nothing runs X, so only the store's announcement can move it.
    *rows(PARKED_AT_DELAY,
          ("pause", PAUSED_NOW, ()),
          ("cancel", CANCELLED, ()),
          ("unpause", refused(AT_DELAY), ()),
          ("signal", AT_DELAY, ("go",))),
    *[row for state, left in ((PARKED_AT_WAIT, ()), (PARKED_BESIDE_OTHER, ("other",))) for row in rows(
        state,
        ("pause", PAUSED_NOW, ()),
        ("cancel", CANCELLED, ()),
        ("unpause", refused(AT_WAIT), ()),
        ("signal", COMPLETED_WITH_PAYLOAD, ()),
        left=left)],
    # Paused: a second pause is accepted and changes nothing (PostgreSQL
    # keeps its row, the in-memory store nothing); a cancel ends X at once;
    # an unpause lets it go on at once from where it stood; a signal is kept
    # for the wait X has not reached or stands paused at.
    *[row for state, unpaused in ((PAUSED_AT_TASK, COMPLETED), (PAUSED_AFTER_LAST, COMPLETED),
                                  (PAUSED_AT_WAIT, AT_WAIT), (PAUSED_AT_DELAY, AT_DELAY)) for row in rows(
        state,
        ("pause", STILL_PAUSED, ("pause",)),
        ("cancel", CANCELLED, ()),
        ("unpause", unpaused, ()),
        ("signal", STILL_PAUSED, ("go",)))],
    # The payload buffered while paused ends the wait once X is unpaused; a
    # cancel stored meanwhile ends X whether it was applied before the
    # unpause (which X, cancelled, refuses) or not.
    *rows(PAUSED_WITH_PAYLOAD,
          ("pause", STILL_PAUSED, ("pause", "go")),
          ("cancel", CANCELLED, ("go",)),
          ("unpause", COMPLETED_WITH_PAYLOAD, ()),
          (("cancel", "unpause"), {None: CANCELLED, **refused(CANCELLED, "Cancelled")}, ("go",)),
          ("signal", STILL_PAUSED, ("go",))),
    # Applied once the lease lapses, as soon as it does: the task runs again
    # only when no request stops X first.
    *rows(DEAD_CLAIM_EXIT,
          ("pause", PAUSED_NOW, ()),
          ("signal", COMPLETED_WITH_PAYLOAD, ())),
    *rows(DEAD_CLAIM_INTERRUPT,
          ("cancel", CANCELLED, ()),
          ("unpause", refused(AT_WAIT), ())),
]


class HeldBuffering:
    """Holds every send's buffering of an event inside the server, between
    its look for the instance and its insert (a trigger that waits for a
    lock of this session's own), while taken. The trigger goes with the
    test, before the database is handed to the next one."""

    def __init__(self, test):
        database = sql("SELECT current_database()")[0][0]
        self.session = pq.Connection(with_database(cluster_url(), database))
        test.addCleanup(self.session.close)
        sql("CREATE FUNCTION held_buffering() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM pg_advisory_lock(4242); PERFORM pg_advisory_unlock(4242); RETURN NEW; END $$")
        sql("CREATE TRIGGER held_buffering BEFORE INSERT ON tamzel_workflow_events "
            "FOR EACH ROW EXECUTE FUNCTION held_buffering()")
        test.addCleanup(lambda: sql("DROP FUNCTION held_buffering() CASCADE", database=database))

    def take(self):
        self.session.execute("SELECT pg_advisory_lock(4242)")

    def let_go(self):
        self.session.execute("SELECT pg_advisory_unlock(4242)")

    def waiting(self):
        """How many sends wait at the held buffering."""
        return int(sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                       "AND objid = 4242")[0][0])


@dataclass
class Held:
    """X in its state: `release` lets the state go once the requests are
    sent (releases a body, commits a lock, submits X); `request_waits`, when
    the state holds X's row, tells whether a request waits at the lock."""
    release: object = lambda: None
    request_waits: object = None


def answer(call):
    try:
        call()
        return None
    except _tamzel.WorkflowError as error:
        return str(error)
    except Exception as error:  # reported as the request's answer, which it never matches
        return f"{type(error).__name__}: {error}"


class RequestsMeetStates(DurableCase):
    def setUp(self):
        self.backend = new_backend()
        self.client = PyWorkflowClient(self.backend)
        self.bodies = Bodies()
        self.row_lock = RowLock(self) if ON_POSTGRES else None

    def tearDown(self):
        # Before the tables are emptied (which waits for a held row) and the
        # workers joined (which wait for a held body).
        self.bodies.let_go()
        if self.row_lock:
            self.row_lock.let_go()
        super().tearDown()

    def serve(self, worker_ids=("table-worker",), **settings):
        """Starts workers serving every workflow here, polling once an hour."""
        registry = self.bodies.registry()
        pairs = [(workflow, registry) for workflow in (SIGNALLED, TWO, DELAYED, ONE, EARLY)]
        for worker_id in worker_ids:
            start_listening(self, self.backend, lambda: PyWorker(worker_id, self.backend, HOUR, **settings).start(pairs))

    # ---- Bringing X into each state ----------------------------------------

    def submit(self, workflow, x):
        self.client.submit(workflow, x, INPUT)

    def reach(self, x, end, limit=SOON):
        wait_for(lambda: end.reached(self.client.status(x)), lambda: f"{x} {end}: it is {self.describe(x)}",
                 limit=limit)

    def describe(self, x):
        try:
            s = self.client.status(x)
        except _tamzel.WorkflowError as error:
            return str(error)
        return f"{s.status} (output {s.output!r}, reason {s.reason!r}, by {s.paused_by or s.cancelled_by!r})"

    def entered(self, hold, x):
        self.assertTrue(hold.entered.wait(SOON), f"{x} never began its held task")

    def not_created(self, x):
        return Held(release=lambda: self.submit(SIGNALLED, x))

    def running(self, workflow, node, x):
        hold = self.bodies.hold(x, node)
        self.submit(workflow, x)
        self.entered(hold, x)
        return Held(release=hold.release.set)

    def settling(self, workflow, node, x):
        hold = self.bodies.hold(x, node)
        self.submit(workflow, x)
        self.entered(hold, x)
        if not ON_POSTGRES:
            # No lock holds an in-memory save: the worker's saves are slowed
            # and the request is sent once the body returns, so it lands while
            # the save waits or just after it. The row's end is the same on
            # either side, or (after the last task) named for each.
            hold.release.set()
            self.assertTrue(hold.returning.wait(SOON), f"{x}'s body never returned")
            return Held()
        self.row_lock.take(x)
        hold.release.set()
        wait_for(lambda: self.row_lock.waiting() >= 1, f"{x}'s save waiting at its row lock", limit=SOON)
        return Held(release=self.row_lock.let_go, request_waits=lambda: self.row_lock.waiting() >= 2)

    def parked(self, workflow, end, x):
        self.submit(workflow, x)
        self.reach(x, end)
        return Held()

    def parked_beside_other(self, x):
        self.parked(SIGNALLED, AT_WAIT, x)
        self.client.send_signal(x, "other", OTHER)
        self.assertEqual(self.client.status(x).status, "awaiting_signal")
        return Held()

    def pause_to_hold(self, x, held):
        self.client.pause(x, *HOLD)
        held.release()
        self.reach(x, STILL_PAUSED)
        return Held()

    def paused_at_task(self, node, x):
        # The pause is sent while the task before runs: X stops where its
        # result has taken it.
        return self.pause_to_hold(x, self.running(TWO, node, x))

    def paused_parked(self, workflow, end, x):
        return self.pause_to_hold(x, self.parked(workflow, end, x))

    def paused_with_payload(self, x):
        self.paused_parked(SIGNALLED, AT_WAIT, x)
        self.client.send_signal(x, "go", PAYLOAD)
        self.assertEqual(self.client.status(x).status, "paused")
        return Held()

    def dead_claim(self, stop, x):
        hold = self.bodies.hold(x, "a", stop=stop)
        self.submit(SIGNALLED, x)
        self.entered(hold, x)
        return Held()

    def states(self):
        """Each state's way in, and the task whose result the rows must find
        kept (the one that ran as the requests arrived)."""
        return {
            NOT_CREATED: (self.not_created, None),
            RUNNING: (lambda x: self.running(SIGNALLED, "a", x), "a"),
            RUNNING_LAST: (lambda x: self.running(TWO, "b", x), "b"),
            SETTLING: (lambda x: self.settling(SIGNALLED, "a", x), "a"),
            SETTLING_LAST: (lambda x: self.settling(TWO, "b", x), "b"),
            PARKED_AT_DELAY: (lambda x: self.parked(DELAYED, AT_DELAY, x), None),
            PARKED_AT_WAIT: (lambda x: self.parked(SIGNALLED, AT_WAIT, x), None),
            PARKED_BESIDE_OTHER: (self.parked_beside_other, None),
            PAUSED_AT_TASK: (lambda x: self.paused_at_task("a", x), "a"),
            PAUSED_AFTER_LAST: (lambda x: self.paused_at_task("b", x), "b"),
            PAUSED_AT_WAIT: (lambda x: self.paused_parked(SIGNALLED, AT_WAIT, x), None),
            PAUSED_WITH_PAYLOAD: (self.paused_with_payload, None),
            PAUSED_AT_DELAY: (lambda x: self.paused_parked(DELAYED, AT_DELAY, x), None),
            DEAD_CLAIM_EXIT: (lambda x: self.dead_claim(SystemExit, x), None),
            DEAD_CLAIM_INTERRUPT: (lambda x: self.dead_claim(KeyboardInterrupt, x), None),
        }

    # ---- Running the table ---------------------------------------------------

    def run_rows(self, *states):
        ways_in = self.states()
        for n, row in enumerate(r for r in TABLE if r.state in states):
            with self.subTest(state=row.state, requests=" then ".join(row.requests)):
                x = f"x{n}-{'-'.join(row.requests)}"
                try:
                    self.run_row(row, x, *ways_in[row.state])
                finally:
                    self.bodies.let_go(x)

    def run_row(self, row, x, bring, kept):
        held = bring(x)
        answers = []

        def send():
            for request in row.requests:
                answers.append(answer(lambda: REQUESTS[request](self.client, x)))

        try:
            if held.request_waits is None:
                send()
            else:
                # A request may wait at the held lock as the save does.
                sender = threading.Thread(target=send)
                sender.start()
                wait_for(lambda: not sender.is_alive() or held.request_waits(),
                         f"the request for {x} stored or waiting at the row lock", limit=SOON)
        finally:
            held.release()
            if held.request_waits is not None:
                sender.join()
        if row.state in LAPSING and ON_POSTGRES:
            # Otherwise the row would show a lapsed claim, not a held one.
            self.assertEqual(sql("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = $1 "
                                 "AND expires_at > now()", x), [("1",)], "the request came after the lease")
        self.assertEqual(answers[:-1], [None] * (len(answers) - 1))
        outcomes = {a and a.format(instance=x): end for a, end in row.outcomes.items()}
        self.assertIn(answers[-1], outcomes)
        # Promptly: a dead worker's claim first has to lapse.
        self.reach(x, outcomes[answers[-1]], limit=SOON + (LEASE if row.state in LAPSING else 0))
        wait_for(lambda: self.left(x) <= row.left,
                 lambda: f"{x} leaving no more than {sorted(row.left)}: it leaves {sorted(self.left(x))}", limit=SOON)
        self.assertEqual([node for (i, node), n in self.bodies.runs.items() if i == x and n > 1], [],
                         "bodies that ran twice")
        if kept:
            self.assertEqual(self.client.get_task_result(x, kept), INPUT, f"the result of {kept} not kept")

    def left(self, x):
        """What stays stored for X: request kinds, buffered payloads' names, a
        claim. Nothing in memory, where only the status shows."""
        if not ON_POSTGRES:
            return set()
        requests = {kind.lower() for (kind,) in sql("SELECT kind FROM tamzel_workflow_signals WHERE instance_id = $1", x)}
        payloads = {name for (name,) in sql("SELECT signal_name FROM tamzel_workflow_events WHERE instance_id = $1", x)}
        claimed = sql("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = $1", x) != [("0",)]
        return requests | payloads | ({"claim"} if claimed else set())

    # ---- The table, a state or a few at a time -------------------------------

    def test_requests_for_an_instance_not_yet_created(self):
        self.serve()
        self.run_rows(NOT_CREATED)

    def test_requests_meet_a_running_task(self):
        self.serve()
        self.run_rows(RUNNING, RUNNING_LAST)

    def test_requests_meet_a_settling_task(self):
        with contextlib.nullcontext() if ON_POSTGRES else slowed_saves(300):
            self.serve(worker_ids=("settler",))
        self.run_rows(SETTLING, SETTLING_LAST)

    def test_requests_meet_a_parked_instance(self):
        self.serve()
        self.run_rows(PARKED_AT_DELAY, PARKED_AT_WAIT, PARKED_BESIDE_OTHER)

    def test_requests_meet_a_paused_instance(self):
        self.serve()
        self.run_rows(PAUSED_AT_TASK, PAUSED_AFTER_LAST, PAUSED_AT_WAIT, PAUSED_WITH_PAYLOAD, PAUSED_AT_DELAY)

    def test_requests_meet_a_dead_workers_claim(self):
        # Both workers serve the workflow; the one whose body stopped goes on
        # serving too. Either may take X up once its claim has lapsed.
        self.serve(worker_ids=("table-worker", "table-helper"), claim_ttl_secs=LEASE)
        self.run_rows(DEAD_CLAIM_EXIT, DEAD_CLAIM_INTERRUPT)

    # ---- A request a look cannot apply holds up nothing else ----------------

    def damage(self, instance):
        """Makes the instance's stored snapshot one that no longer decodes."""
        damaged = sql("UPDATE tamzel_workflow_snapshot_history h SET data = $1 FROM tamzel_workflow_snapshots s "
                      "WHERE s.instance_id = $2 AND h.instance_id = s.instance_id AND h.version = s.history_version "
                      "RETURNING h.version", b"garbage", instance)
        self.assertEqual(len(damaged), 1)

    def no_claim_left(self):
        wait_for(lambda: sql("SELECT count(*) FROM tamzel_workflow_claims") == [("0",)],
                 lambda: f"no claim left: {sql('SELECT instance_id FROM tamzel_workflow_claims')}", limit=SOON)

    @only_on("postgres", "only a stored row can be damaged")
    def test_a_pause_for_a_snapshot_that_no_longer_decodes_holds_up_no_other_instance(self):
        engine = PyDurableEngine(self.backend)
        self.assertTrue(engine.run(SIGNALLED, "damaged", INPUT, self.bodies.registry()).is_awaiting_signal())
        self.client.pause("damaged", *PAUSE)
        self.damage("damaged")
        self.client.submit(ONE, "other", INPUT)
        self.serve()
        self.reach("other", COMPLETED)
        # The worker still answers announcements after meeting the damaged one.
        self.client.submit(ONE, "later", INPUT)
        self.reach("later", COMPLETED)
        self.no_claim_left()

    @only_on("postgres", "only a stored row can be damaged")
    def test_tasks_whose_snapshots_no_longer_decode_hold_up_no_other_instance(self):
        # First in line, ahead of the healthy work: each is claimed once and
        # keeps that claim until its lease ends, so no look meets it again
        # before then.
        damaged = ["damaged-1", "damaged-2"]
        for instance in damaged:
            self.client.submit(ONE, instance, INPUT)
            self.damage(instance)
        for instance in ("other-1", "other-2"):
            self.client.submit(ONE, instance, INPUT)
        self.serve()
        self.reach("other-1", COMPLETED)
        self.reach("other-2", COMPLETED)
        self.assertEqual(sql("SELECT instance_id FROM tamzel_workflow_claims ORDER BY instance_id"),
                         [(instance,) for instance in damaged])

    @only_on("postgres", "only a PostgreSQL row can be held by another session")
    def test_a_pause_for_an_instance_whose_row_is_held_holds_up_no_other_instance(self):
        self.serve()
        self.parked(SIGNALLED, AT_WAIT, "held")
        # The worker is kept busy while the pause is stored and the row taken,
        # so that it meets both together.
        blocker = self.bodies.hold("blocker", "solo")
        self.submit(ONE, "blocker")
        self.entered(blocker, "blocker")
        self.client.pause("held", *PAUSE)
        self.row_lock.take("held")
        self.submit(ONE, "other")
        blocker.release.set()
        try:
            with self.subTest("another instance runs while the row is held"):
                self.reach("other", COMPLETED)
        finally:
            self.row_lock.let_go()
        with self.subTest("the pause applied once the row is let go"):
            self.reach("held", PAUSED_NOW)
        self.no_claim_left()

    # ---- A signal sent while its instance settles a task ----------------------

    @only_on("postgres", "the send is held inside the server, holding the instance's row")
    def test_a_signal_buffered_as_a_task_settles_leaves_the_next_task_to_no_poll(self):
        # X's first task settles while a send for its later wait queues for
        # X's row behind the settle: the settle commits and announces X's
        # next task, the send takes the row, and every look the announcement
        # brings passes X over while the send holds it (its buffering held
        # here inside the server). The send that buffers the event must
        # announce X in turn, or X waits for an hourly tick.
        self.serve(worker_ids=("early-1", "early-2"))
        x = "early"
        hold = self.bodies.hold(x, "a")
        self.submit(EARLY, x)
        self.entered(hold, x)
        buffering = HeldBuffering(self)
        buffering.take()
        try:
            self.row_lock.take(x)
            hold.release.set()
            wait_for(lambda: self.row_lock.waiting() >= 1, "the settle waiting at X's row", limit=SOON)
            sender = threading.Thread(target=lambda: self.client.send_signal(x, "go", PAYLOAD))
            sender.start()
            self.addCleanup(sender.join)
            wait_for(lambda: self.row_lock.waiting() >= 2, "the send waiting behind the settle", limit=SOON)
            self.row_lock.let_go()
            wait_for(lambda: buffering.waiting() == 1, "the send holding X's row at its buffering", limit=SOON)
        finally:
            buffering.let_go()
        self.reach(x, COMPLETED_WITH_PAYLOAD)

    # ---- A signal sent as its instance starts --------------------------------

    @only_on("postgres", "the send is held inside the server, between its look for X and its buffering")
    def test_a_signal_sent_as_its_instance_starts_is_taken(self):
        # A trigger holds the send's buffering at a lock this test holds: the
        # send has looked for X (none yet) and X is created and brought to its
        # wait meanwhile, by a worker and by the durable engine's run. Whichever
        # of the send and the park commits second must see the other; the park
        # waits for the send here, at the instance's event gate.
        self.serve()
        self.race_sends_with_first_parks()

    def race_sends_with_first_parks(self):
        buffering = HeldBuffering(self)
        engine = PyDurableEngine(self.backend)
        starts_waiting = build("starts_waiting", ("wait_for_signal", "w", "go"), "b")

        def waiting_at_gate():
            # A park waiting for the send at the instance's event gate (the
            # two-key space).
            return int(sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                           "AND classid = 1953719926")[0][0])

        # Each way in answers whether X is parked, and whether X is there to
        # be asked about: submitted, X is stored at once; the engine's first
        # write of X is its park, which waits at the gate for the send, so X
        # is there only once the run has returned.
        def by_worker(x):
            self.submit(SIGNALLED, x)
            return lambda: self.client.status(x).status == "awaiting_signal", lambda: True

        def by_engine(x):
            ran = []
            run = threading.Thread(target=lambda: ran.append(engine.run(starts_waiting, x, INPUT,
                                                                        self.bodies.registry())))
            run.start()
            self.addCleanup(run.join)
            return lambda: bool(ran), lambda: bool(ran)

        for name, start in [("a worker", by_worker), ("the durable engine", by_engine)]:
            with self.subTest(name):
                x = f"starting-{name.split()[-1]}"
                buffering.take()
                sender = threading.Thread(target=lambda: self.client.send_signal(x, "go", PAYLOAD))
                sender.start()
                try:
                    wait_for(lambda: buffering.waiting() == 1, "the send held at its buffering", limit=SOON)
                    parked, there = start(x)
                    # Before the fix the park does not wait: X rests at its wait.
                    wait_for(lambda: parked() or waiting_at_gate() >= 1,
                             f"{x} parked, or its park waiting for the send", limit=SOON)
                finally:
                    buffering.let_go()
                    sender.join()
                wait_for(there, f"{x} stored", limit=SOON)
                self.reach(x, COMPLETED_WITH_PAYLOAD)
                self.assertNotIn("go", self.left(x))


if __name__ == "__main__":
    unittest.main()
