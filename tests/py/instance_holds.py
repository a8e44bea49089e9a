"""Parties that hold an instance where a test wants it, by a hook or a lock,
never by a sleep: task bodies that stop for one instance until released
(or raise to stop their run), and a second session holding an instance's
snapshots row."""
import collections
import threading
from dataclasses import dataclass, field

from _tamzel import get_task_context
import pq
from durable_support import sql
from pg_support import cluster_url, with_database

# Only keeps a held body from holding a broken test for ever.
GIVE_UP = 120


@dataclass
class Hold:
    """Where a body stops for one instance: it tells it has begun, then
    raises `stop` or waits to be released, and tells when it returns."""
    stop: type = None
    entered: threading.Event = field(default_factory=threading.Event)
    release: threading.Event = field(default_factory=threading.Event)
    returning: threading.Event = field(default_factory=threading.Event)


class Bodies:
    """The bodies of every workflow here: each returns its input, counts
    its runs per instance and stops where a hold was set for that instance
    (once: a task run again after a stop runs freely)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.runs = collections.Counter()  # (instance, node) -> runs that returned
        self.waiting = {}  # (instance, node) -> the hold not yet met
        self.made = collections.defaultdict(list)  # instance -> every hold set for it

    def hold(self, instance, node, stop=None):
        hold = Hold(stop)
        with self.lock:
            self.waiting[(instance, node)] = hold
            self.made[instance].append(hold)
        return hold

    def let_go(self, instance=None):
        """Releases the holds of the instance (of all when None), met or not."""
        with self.lock:
            for name in [instance] if instance is not None else list(self.made):
                for hold in self.made.pop(name, []):
                    hold.release.set()

    def body(self, node):
        def run(value):
            instance = get_task_context().instance_id
            with self.lock:
                hold = self.waiting.pop((instance, node), None)
            if hold:
                hold.entered.set()
                if hold.stop:
                    raise hold.stop()
                hold.release.wait(GIVE_UP)
            with self.lock:
                self.runs[(instance, node)] += 1
            if hold:
                hold.returning.set()
            return value
        return run

    def registry(self):
        return {node: self.body(node) for node in ("a", "b", "solo")}


class SessionLock:
    """A second session of the running test's database holding a lock a
    statement takes inside its transaction, until let go of."""

    def __init__(self, test):
        name = sql("SELECT current_database()")[0][0]
        self.session = pq.Connection(with_database(cluster_url(), name))
        test.addCleanup(self.session.close)
        self.pid = int(self.session.execute("SELECT pg_backend_pid()")[0][0])
        self.held = False

    def hold(self, statement, *params):
        self.session.execute("BEGIN")
        self.held = True
        self.session.execute(statement, *params)

    def waiting_on_it(self):
        """How many sessions of the database wait for a lock this session
        holds (not those queued behind them)."""
        return int(sql("SELECT count(*) FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))",
                       self.pid)[0][0])

    def let_go(self):
        if self.held:
            self.held = False
            self.session.execute("COMMIT")


class RowLock(SessionLock):
    """One instance's snapshots row held, as any writer of the instance
    would find it while another transaction holds it."""

    def take(self, instance):
        self.hold("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE", instance)

    def waiting(self):
        """How many sessions of the database wait for a lock: the first to
        queue for the held row waits for this session, the next ones for the
        first."""
        return int(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND cardinality(pg_blocking_pids(pid)) > 0")[0][0])


class GateLock(SessionLock):
    """One instance's event gate held, as a send that buffers an event for
    an instance not yet there holds it."""

    def take(self, instance):
        self.hold("SELECT pg_advisory_xact_lock(1953719926, hashtext($1))", instance)
