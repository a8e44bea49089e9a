"""One instance X whose state cannot be read or written costs the others
nothing. One table: each row one failure of X (its stored state does not
decode, a change to it is refused as too large, another session holds its
row or its event gate, or the server refuses its change) against one
operation a worker makes on X (a request a poll applies, a claim, a due move,
the next-due look, a settle), with a healthy instance H beside it. Two
workers serve both; they poll once an hour
(the first tick of each over half an hour after its start), so whatever only
a tick would bring fails here.

Each row states where X must end (at once, or once the held lock is let go
of), and checks that H runs at once, that no look waits at a held X (two
workers would hide one that does: the other runs H), that no session of the database was
closed while the workers met X (a failure after a row lock rolls back and
keeps its session), that X is named in the log at most twice for each worker
and no poll failed for it, that no claim is left on X but the one kept on a
state nobody can run, that a settle of X comes to an end, and that no body of
X ran twice.

Two rows mend X's state by hand once every worker has set X aside (each has
named it): a cancel sent then is announced, and the look the announcement
wakes applies it; with no cancel, X moves on at the end of its pause (made
short for that row), which wakes a worker as a delay's end does. Hourly
polls would bring neither.

Every state is brought about by a hook or a lock, never by a sleep: both
workers are held in bodies while X is put in place, so that nothing meets X
before the sessions are counted; a second session holds X's row or its event
gate; a store of a looser limit makes X before the suite's limit meets it;
a trigger raises at every change of X's row."""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

os.environ["NO_COLOR"] = "1"
import _tamzel  # noqa: E402  (the console must be plain before logging is set up)
from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient  # noqa: E402
from durable_support import DurableCase, build, database_url, sql, start_listening, wait_for  # noqa: E402
from instance_holds import Bodies, GateLock, RowLock  # noqa: E402

HOUR = 3600.0
SOON = 10
INPUT = "input"
LIMIT = int(os.environ["TAMZEL_TEST_READ_LIMIT"])
# An input that a store of four times the limit keeps, beside the output of
# a task that returns it, and that this one refuses to write again: the
# snapshot writes a byte out as up to four digits.
LARGE_INPUT = "x" * (LIMIT // 4)
WORKERS = ("fails-alone-1", "fails-alone-2")

ONE = build("one", "solo")
TWO = build("two", "a", "b")
SIGNALLED = build("signalled", "a", ("wait_for_signal", "w", "go"), "b")
DUE_SOON = build("due_soon", "a", ("delay", "d", 0.2), "b")
DUE_LATER = build("due_later", "a", ("delay", "d", 2.0), "b")
DUE_IN_AN_HOUR = build("due_in_an_hour", "a", ("delay", "d", HOUR), "b")
WORKFLOWS = (ONE, TWO, SIGNALLED, DUE_SOON, DUE_LATER, DUE_IN_AN_HOUR)

# Makes X under four times the suite's limit: run by the durable engine to
# its park, or submitted at its first task. Its sessions carry this name.
HELPER_SESSIONS = "looser-limit helper"
UNDER_A_LOOSER_LIMIT = """
import sys
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorkflowClient
url, how, instance, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
builder = PyFlowBuilder(how)
builder.then("solo" if how == "one" else "a")
if how == "signalled":
    builder.wait_for_signal("w", "go")
    builder.then("b")
if how == "due_soon":
    builder.delay("d", 0.2)
    builder.then("b")
backend = PyPostgresBackend(url, max_connections=1)
if how == "one":
    PyWorkflowClient(backend).submit(builder.build(), instance, "x" * size)
else:
    PyDurableEngine(backend).run(builder.build(), instance, "x" * size, {"a": lambda v: v})
"""

# Failures.
UNDECODABLE = "its state does not decode"
MENDED = "its state does not decode until it is mended"
TOO_LARGE = "a change to it is refused as too large"
ROW_HELD = "its row is held"
GATE_HELD = "its event gate is held"
REFUSED = "the server refuses its change"
# Operations.
REQUEST = "a request a poll applies"
CLAIM = "a claim"
DUE_MOVE = "a due move"
NEXT_DUE = "the next-due look"
SETTLE = "a settle"
ANNOUNCED_CANCEL = "a cancel announced once it is mended"

# Where X ends.
AT_WAIT = ("awaiting_signal", None)
PAUSED = ("paused", None)
COMPLETED = ("completed", INPUT)
FAILED_TOO_LARGE = ("failed", "is too large to store")
CANCELLED = ("cancelled", None)

# The first set-aside pause of the workers of a row that waits it out.
SHORT_PAUSE_MS = "3000"


# Where an X whose state does not decode stays, as its row shows it (no
# status can be read).
STORED_AT_WAIT = ("InProgress", "AtSignal")
STORED_AT_TASK = ("InProgress", "AtTask")
STORED_AT_DELAY = ("InProgress", "AtDelay")


@dataclass(frozen=True)
class Row:
    failure: str
    operation: str
    # X's status, with its output or a text of its error; or, where its
    # state cannot be read, its row's status and position.
    end: tuple
    # Whether X reaches its end only once the held lock is let go of.
    after_let_go: bool = False
    # Whether the failure leaves X's claim in place until its lease ends.
    claim_kept: bool = False
    # Whether the workers set X aside for a short pause (SHORT_PAUSE_MS).
    short_pause: bool = False


TABLE = [
    # Met once by each worker, named in its log, then set aside: the
    # request stays stored; the claim is kept until its lease ends; the
    # delay stays due; the next-due look still wakes the worker for H. A
    # settle writes a new version over the damaged one.
    Row(UNDECODABLE, REQUEST, STORED_AT_WAIT),
    Row(UNDECODABLE, CLAIM, STORED_AT_TASK, claim_kept=True),
    Row(UNDECODABLE, DUE_MOVE, STORED_AT_DELAY),
    Row(UNDECODABLE, NEXT_DUE, STORED_AT_DELAY),
    Row(UNDECODABLE, SETTLE, COMPLETED),
    # Mended while set aside: the cancel's announcement brings a look at X
    # at once; else the end of X's pause does.
    Row(MENDED, ANNOUNCED_CANCEL, CANCELLED),
    Row(MENDED, DUE_MOVE, COMPLETED, short_pause=True),
    # X can never take the change: it fails once, with the refusal.
    Row(TOO_LARGE, REQUEST, FAILED_TOO_LARGE),
    Row(TOO_LARGE, DUE_MOVE, FAILED_TOO_LARGE),
    Row(TOO_LARGE, SETTLE, FAILED_TOO_LARGE),
    # Passed over while held, taken up as soon as it is let go of, by a look
    # that nothing but the worker's own look-again brings.
    Row(ROW_HELD, REQUEST, PAUSED, after_let_go=True),
    Row(ROW_HELD, CLAIM, COMPLETED, after_let_go=True),
    Row(ROW_HELD, DUE_MOVE, COMPLETED, after_let_go=True),
    Row(ROW_HELD, SETTLE, COMPLETED, after_let_go=True),
    Row(GATE_HELD, REQUEST, PAUSED, after_let_go=True),
    Row(GATE_HELD, SETTLE, AT_WAIT, after_let_go=True),
    # A trigger refuses every change of X's row: met once by each worker,
    # named in its log, then set aside, X where it stood. The settle's
    # refused outcome would fail X, which is refused too: the claim is kept
    # until its lease ends, and the body does not run again.
    Row(REFUSED, REQUEST, STORED_AT_WAIT),
    Row(REFUSED, CLAIM, STORED_AT_TASK),
    Row(REFUSED, DUE_MOVE, STORED_AT_DELAY),
    Row(REFUSED, NEXT_DUE, STORED_AT_DELAY),
    Row(REFUSED, SETTLE, STORED_AT_TASK, claim_kept=True),
]


_log = None


def setUpModule():
    # The workers' console lines, read back per row; unittest reports on
    # standard error.
    global _log
    _log = tempfile.TemporaryFile()
    os.dup2(_log.fileno(), 1)
    _tamzel.init_tracing()


class OneInstanceFailsAlone(DurableCase):
    def setUp(self):
        self.url = database_url()
        self.backend = PyPostgresBackend(self.url, max_connections=4)
        self.client = PyWorkflowClient(self.backend)
        self.engine = PyDurableEngine(self.backend)
        self.bodies = Bodies()
        self.row_lock = RowLock(self)
        self.gate_lock = GateLock(self)
        self.addCleanup(self.let_go)
        self.addCleanup(self.bodies.let_go)

    def let_go(self):
        self.row_lock.let_go()
        self.gate_lock.let_go()

    # ---- Workers, held while X is put in place ------------------------------

    def serve(self):
        registry = self.bodies.registry()
        pairs = [(workflow, registry) for workflow in WORKFLOWS]
        for worker_id in WORKERS:
            start_listening(self, self.backend, lambda: PyWorker(worker_id, self.backend, HOUR).start(pairs))

    def occupy(self, instance):
        """A worker held in the body of a one-task instance of its own."""
        hold = self.bodies.hold(instance, "solo")
        self.client.submit(ONE, instance, INPUT)
        self.assertTrue(hold.entered.wait(SOON), f"no worker took {instance}")
        return hold

    def status(self, x):
        return self.client.status(x)

    def reach(self, x, end, limit=SOON):
        status, detail = end
        if status[0].isupper():
            wait_for(lambda: sql("SELECT status, position_kind FROM tamzel_workflow_snapshots WHERE instance_id = $1",
                                 x) == [end], f"{x}'s row {end}", limit=limit)
            return

        def reached():
            s = self.status(x)
            if s.status != status:
                return False
            if status == "completed":
                return s.output == detail
            return detail is None or detail in (s.error or "")

        wait_for(reached, lambda: f"{x} {status} {detail or ''}: it is {self.status(x).status} "
                                  f"({self.status(x).error or self.status(x).output!r})", limit=limit)

    # ---- X in place, before any worker meets it -----------------------------

    def made_large(self, how, x):
        # Its sessions are named, so that the count of sessions leaves out
        # those the server is still ending after the helper has exited.
        subprocess.run([sys.executable, "-c", UNDER_A_LOOSER_LIMIT, self.url, how, x, str(len(LARGE_INPUT))],
                       check=True, env={**os.environ, "TAMZEL_TEST_READ_LIMIT": str(4 * LIMIT),
                                        "PGAPPNAME": HELPER_SESSIONS})

    def damage(self, x):
        damaged = sql("UPDATE tamzel_workflow_snapshot_history h SET data = $1 FROM tamzel_workflow_snapshots s "
                      "JOIN tamzel_workflow_snapshot_history was ON was.instance_id = s.instance_id "
                      "AND was.version = s.history_version "
                      "WHERE s.instance_id = $2 AND h.instance_id = s.instance_id AND h.version = s.history_version "
                      "RETURNING h.version, encode(was.data, 'hex')", b"garbage", x)
        self.assertEqual(len(damaged), 1)
        self.undamaged = damaged[0][1]

    def mend(self, x):
        mended = sql("UPDATE tamzel_workflow_snapshot_history h SET data = decode($1, 'hex') "
                     "FROM tamzel_workflow_snapshots s WHERE s.instance_id = $2 AND h.instance_id = s.instance_id "
                     "AND h.version = s.history_version RETURNING h.version", self.undamaged, x)
        self.assertEqual(len(mended), 1)

    def put_in_place(self, row, x, held_workers):
        """X brought to the operation's state with the failure in place,
        while the workers are held; the worker that must run X's body (a
        settle) is let go for it, and X's body is answered (a hold)."""
        large = row.failure == TOO_LARGE
        if row.operation == REQUEST:
            if large:
                self.made_large("signalled", x)
            else:
                self.assertTrue(self.engine.run(SIGNALLED, x, INPUT, self.bodies.registry()).is_awaiting_signal())
            self.client.pause(x, "why", "ops")
        elif row.operation == CLAIM:
            if large:
                self.made_large("one", x)
            else:
                self.client.submit(ONE, x, INPUT)
        elif row.operation in (DUE_MOVE, ANNOUNCED_CANCEL):
            if large:
                self.made_large("due_soon", x)
            else:
                self.assertEqual(self.engine.run(DUE_SOON, x, INPUT, self.bodies.registry()).status, "waiting")
            # Due by the database's clock and by this process's.
            due = sql("SELECT delay_wake_at FROM tamzel_workflow_snapshots WHERE instance_id = $1", x)[0][0]
            wait_for(lambda: sql("SELECT now() > $1::timestamptz + interval '10 ms'", due) == [("t",)],
                     f"{x}'s delay due")
        elif row.operation == NEXT_DUE:
            self.assertEqual(self.engine.run(DUE_IN_AN_HOUR, x, INPUT, self.bodies.registry()).status, "waiting")
        elif row.operation == SETTLE:
            # One worker lets go of its own body and takes X's.
            workflow = SIGNALLED if row.failure == GATE_HELD else TWO
            body = self.bodies.hold(x, "solo" if large else "a")
            if large:
                self.made_large("one", x)
            else:
                self.client.submit(workflow, x, INPUT)
            held_workers.pop().release.set()
            self.assertTrue(body.entered.wait(SOON), f"no worker took {x}")
            return body
        return None

    def refuse_changes(self, x):
        """A trigger that raises at every change of X's row, as one an
        operator added might; dropped when the test is over."""
        database = sql("SELECT current_database()")[0][0]
        sql("CREATE FUNCTION refuse_change() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'no change of % is taken', OLD.instance_id; END $$")
        sql(f"CREATE TRIGGER refuse_change BEFORE UPDATE ON tamzel_workflow_snapshots FOR EACH ROW "
            f"WHEN (OLD.instance_id = '{x}') EXECUTE FUNCTION refuse_change()")
        self.addCleanup(sql, "DROP FUNCTION refuse_change()", database=database)
        self.addCleanup(sql, "DROP TRIGGER refuse_change ON tamzel_workflow_snapshots", database=database)

    def inflict(self, failure, x):
        if failure in (UNDECODABLE, MENDED):
            self.damage(x)
        elif failure == REFUSED:
            self.refuse_changes(x)
        elif failure == ROW_HELD:
            self.row_lock.take(x)
        elif failure == GATE_HELD:
            self.gate_lock.take(x)

    # ---- What the table checks ----------------------------------------------

    def sessions(self):
        """The sessions the workers and this test hold open on the database:
        its clients' sessions of the test's role. Not the server's own
        processes there (an autovacuum worker comes and goes as it pleases,
        and shows to this role only as a pid), nor a helper's."""
        return {pid for (pid,) in sql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                      "AND backend_type = 'client backend' AND usename = current_user "
                                      "AND application_name IS DISTINCT FROM $1", HELPER_SESSIONS)}

    def log_since(self, offset):
        _log.seek(offset)
        return _log.read().decode(errors="replace").splitlines()

    def naming(self, x, lines):
        """The warnings and errors among `lines` that name X."""
        naming = re.compile(rf"\binstance_id={re.escape(x)}(?=[\s}}:]|$)")
        return [line for line in lines if (" WARN " in line or " ERROR " in line) and naming.search(line)]

    def with_short_pause(self):
        """The workers started from here on set an instance aside for
        SHORT_PAUSE_MS first (each reads it as it starts)."""
        os.environ["TAMZEL_TEST_SET_ASIDE_PAUSE_MS"] = SHORT_PAUSE_MS
        self.addCleanup(os.environ.pop, "TAMZEL_TEST_SET_ASIDE_PAUSE_MS")

    def mend_once_set_aside(self, row, x, logged_from):
        """X mended once every worker has named it, so set it aside, and
        then cancelled in the cancel's row."""
        def set_aside_by_all():
            named = self.naming(x, self.log_since(logged_from))
            return all(any(f"worker_id={worker} " in line for line in named) for worker in WORKERS)

        wait_for(set_aside_by_all, f"{x} set aside by every worker")
        self.mend(x)
        if row.operation == ANNOUNCED_CANCEL:
            self.client.cancel(x, "mended", "ops")

    def run_row(self, row, x):
        if row.short_pause:
            self.with_short_pause()
        self.serve()
        held_workers = [self.occupy(f"{x}-blocker-{n}") for n in range(len(WORKERS))]
        body = self.put_in_place(row, x, held_workers)
        self.inflict(row.failure, x)
        before = self.sessions()
        logged_from = _log.seek(0, os.SEEK_END)
        if body:
            body.release.set()
        for hold in held_workers:
            hold.release.set()
        # H beside X: at once, also on the next-due look, where it is a
        # delay that only the worker's own due time brings to an end.
        if row.operation == NEXT_DUE:
            self.assertEqual(self.engine.run(DUE_LATER, "healthy", INPUT, self.bodies.registry()).status, "waiting")
        else:
            self.client.submit(ONE, "healthy", INPUT)
        with self.subTest("the healthy instance runs at once"):
            self.reach("healthy", COMPLETED, limit=SOON + (2 if row.operation == NEXT_DUE else 0))
        # Two more looks of each worker, each of which would meet X again.
        for n in range(2):
            self.client.submit(ONE, f"healthy-{n}", INPUT)
            self.reach(f"healthy-{n}", COMPLETED)
        if row.failure == MENDED:
            self.mend_once_set_aside(row, x, logged_from)
        if row.after_let_go:
            with self.subTest("no look waits at X"):
                # Only X's own settle may wait for X's row or gate; a look
                # passes X over.
                held = self.row_lock if row.failure == ROW_HELD else self.gate_lock
                self.assertLessEqual(held.waiting_on_it(), 1 if row.operation == SETTLE else 0)
            self.let_go()
        with self.subTest("X ends where it must"):
            self.reach(x, row.end)
        if body:
            with self.subTest("X's settle is over"):
                # Its worker logs the task's end once it has settled it or
                # given it up; one still trying to save it holds X for good.
                over = re.compile(rf"(completed task|task execution failed) .*\binstance_id={re.escape(x)}(?=\s|$)")
                wait_for(lambda: any(over.search(line) for line in self.log_since(logged_from)),
                         f"{x}'s task settled or given up", limit=SOON)
        with self.subTest("no session closed"):
            self.assertLessEqual(before, self.sessions())
        lines = self.log_since(logged_from)
        with self.subTest("X named a bounded number of times, no poll failed"):
            named = self.naming(x, lines)
            self.assertLessEqual(len(named), 2 * len(WORKERS), "\n".join(named))
            self.assertEqual([line for line in lines if "poll failed" in line], [])
        with self.subTest("no claim left but the kept one"):
            wait_for(lambda: sql("SELECT instance_id FROM tamzel_workflow_claims") == ([(x,)] if row.claim_kept else []),
                     lambda: f"claims {sql('SELECT instance_id, worker_id FROM tamzel_workflow_claims')}")
        with self.subTest("no body of X ran twice"):
            self.assertEqual([key for key, runs in self.bodies.runs.items() if key[0] == x and runs > 1], [])



def _row_test(row, x):
    def test(self):
        self.run_row(row, x)
    test.__doc__ = f"{row.operation} meets an instance: {row.failure}"
    return test


for _n, _row in enumerate(TABLE):
    _name = re.sub(r"\W+", "_", f"test_{_row.failure} against {_row.operation}")
    setattr(OneInstanceFailsAlone, _name, _row_test(_row, f"x{_n}"))


if __name__ == "__main__":
    unittest.main()
