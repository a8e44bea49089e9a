"""Workers on PostgreSQL through one bad moment of the store: a poll that
meets a lock past the statement timeout, sessions opened while the database
was read-only, a save whose session is ended under it, a privilege the role
lacks until it is granted again. The store is healthy again at once; the
work must go on by itself, each body run once, long before any lease could
run out."""
import os
import threading
import unittest
from urllib.parse import urlsplit

import pq
from _tamzel import PyDurableEngine, PyPostgresBackend, PyWorker, PyWorkflowClient
from durable_support import DurableCase, build, database_url, sql, wait_for
from pg_support import server_log_path

os.environ["TAMZEL_TEST_BACKEND"] = "postgres"

# Far beyond every wait below: only a worker that recovers by itself
# finishes in time, never one that waits for its poll tick or a lease.
HOUR = 3600.0


def session(url):
    return pq.Connection(url)


class StoreFaults(DurableCase):
    def setUp(self):
        self.url = database_url()
        self.flow = build("faults", "a", "b")
        self.runs = []
        self.lock = threading.Lock()

    def body(self, name):
        def run(value):
            with self.lock:
                self.runs.append((name, value))
            return value
        return run

    def tasks(self, **bodies):
        return {"a": bodies.get("a", self.body("a")), "b": self.body("b")}

    def completed(self, client, ids):
        return all(client.status(i).is_completed() for i in ids)

    def test_a_poll_that_met_a_lock_past_the_statement_timeout_is_made_again_and_hints_are_served(self):
        backend = PyPostgresBackend(self.url, statement_timeout_secs=1)
        client = PyWorkflowClient(PyPostgresBackend(self.url))
        with session(self.url) as locker:
            # The worker's first look waits for the table past its statement
            # timeout and fails; the start returns once it has.
            locker.execute("BEGIN")
            locker.execute("LOCK TABLE tamzel_workflow_snapshots IN ACCESS EXCLUSIVE MODE")
            handle = PyWorker("locked-out", backend, poll_interval_secs=HOUR).start([(self.flow, self.tasks())])
            locker.execute("COMMIT")
        try:
            # A stream of announced instances while the worker backs off.
            ids = [f"after-the-lock-{n}" for n in range(20)]
            for instance in ids:
                client.submit(self.flow, instance, 0)
            wait_for(lambda: self.completed(client, ids), "finished every instance after the lock", limit=60)
        finally:
            handle.shutdown()
            handle.join()
        self.assertEqual(sorted(self.runs), sorted([("a", 0)] * len(ids) + [("b", 0)] * len(ids)))

    def test_sessions_opened_while_the_database_was_read_only_are_replaced_once_it_is_not(self):
        # The worker's backend object migrates the tables before the window.
        backend = PyPostgresBackend(self.url, max_connections=2)
        database = urlsplit(self.url).path.lstrip("/")
        with session(self.url) as admin:
            # A database setting holds for each session from its start: the
            # sessions the worker opens now refuse every write for as long
            # as they last, whatever the database has become meanwhile.
            admin.execute(f"ALTER DATABASE {database} SET default_transaction_read_only = on")
            admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid() AND backend_type = 'client backend'")
            handle = PyWorker("opened-read-only", backend, poll_interval_secs=HOUR).start(
                [(self.flow, self.tasks())])
            admin.execute(f"ALTER DATABASE {database} RESET default_transaction_read_only")
        try:
            client = PyWorkflowClient(PyPostgresBackend(self.url))
            ids = [f"after-the-window-{n}" for n in range(20)]
            for instance in ids:
                client.submit(self.flow, instance, 0)
            wait_for(lambda: self.completed(client, ids), "finished every instance after the window", limit=60)
        finally:
            handle.shutdown()
            handle.join()
        self.assertEqual(sorted(self.runs), sorted([("a", 0)] * len(ids) + [("b", 0)] * len(ids)))

    def test_a_save_whose_session_is_ended_while_it_waits_at_a_row_lock_is_made_again(self):
        backend = PyPostgresBackend(self.url)
        client = PyWorkflowClient(backend)
        client.submit(self.flow, "ended", 7)
        body_ran = threading.Event()
        locked = threading.Event()

        def a(value):
            body_ran.set()
            locked.wait(30)
            with self.lock:
                self.runs.append(("a", value))
            return value

        handle = PyWorker("cut-off", backend, poll_interval_secs=HOUR, claim_ttl_secs=300.0).start(
            [(self.flow, self.tasks(a=a))])
        try:
            self.assertTrue(body_ran.wait(30))
            with session(self.url) as locker:
                locker.execute("BEGIN")
                locker.execute("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'ended' FOR UPDATE")
                holder = locker.execute("SELECT pg_backend_pid()")[0][0]
                locked.set()
                # The worker's save of a's result waits behind the lock; its
                # session is ended there, as a failover or a pooler does.
                blocked = []
                wait_for(lambda: blocked.extend(r[0] for r in sql(
                    "SELECT pid FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))", holder)) or blocked,
                    "saw the save wait at the row lock")
                sql("SELECT pg_terminate_backend($1::int)", blocked[0])
                locker.execute("COMMIT")
            wait_for(lambda: client.status("ended").is_completed(), "finished the instance", limit=60)
        finally:
            handle.shutdown()
            handle.join()
        self.assertEqual(self.runs, [("a", 7), ("b", 7)])
        self.assertEqual(client.status("ended").output, 7)

    def test_a_privilege_revoked_until_it_is_granted_again_holds_up_runs_and_workers_only_that_long(self):
        # A deploy that revokes and grants again: every change of a snapshot
        # row is refused meanwhile ("permission denied"), for every instance
        # alike. A worker and two durable runs are held in their first
        # bodies while the privilege is taken away; let go, each meets the
        # refusal at the save that follows and tries again as in an outage.
        # Once the grant is back each instance completes, none is failed or
        # set aside, and no body runs twice.
        backend = PyPostgresBackend(self.url, max_connections=4)
        client = PyWorkflowClient(backend)
        role = sql("SELECT current_user")[0][0]
        with open(server_log_path(), "rb") as log:
            logged_from = log.seek(0, os.SEEK_END)

        def refusals():
            with open(server_log_path(), "rb") as log:
                log.seek(logged_from)
                return log.read().count(b"permission denied for table tamzel_workflow_snapshots")

        let_go = threading.Event()
        entered = []

        def held_a(value):
            with self.lock:
                entered.append(value)
            let_go.wait(60)
            return self.body("a")(value)

        bodies = {"a": held_a, "b": self.body("b"), "c": self.body("c")}
        # Of a shape of their own: the worker, which knows only self.flow,
        # never takes them up.
        durable_flow = build("revoked", "a", "c")
        durable = ["revoked-run-1", "revoked-run-2"]
        outcomes = []

        def run_durably(instance):
            engine = PyDurableEngine(PyPostgresBackend(self.url, max_connections=1))
            status = engine.run(durable_flow, instance, 1, bodies)
            with self.lock:
                outcomes.append((instance, status.status))

        client.submit(self.flow, "revoked-worker", 0)
        handle = PyWorker("revoked", backend, poll_interval_secs=HOUR).start([(self.flow, bodies)])
        runs = [threading.Thread(target=run_durably, args=(instance,)) for instance in durable]
        granted = True
        try:
            for run in runs:
                run.start()
            wait_for(lambda: len(entered) == 1 + len(durable), "every party in its first body")
            sql(f"REVOKE UPDATE ON tamzel_workflow_snapshots FROM {role}")
            granted = False
            let_go.set()
            wait_for(lambda: refusals() >= 1 + len(durable), "saw the saves refused")
            sql(f"GRANT UPDATE ON tamzel_workflow_snapshots TO {role}")
            granted = True
            for run in runs:
                run.join(120)
                self.assertFalse(run.is_alive())
            wait_for(lambda: self.completed(client, ["revoked-worker"]), "finished the worker's instance")
        finally:
            let_go.set()
            if not granted:
                sql(f"GRANT UPDATE ON tamzel_workflow_snapshots TO {role}")
            for run in runs:
                run.join()
            handle.shutdown()
            handle.join()
        self.assertEqual(sorted(outcomes), [(instance, "completed") for instance in durable])
        self.assertEqual(sorted(self.runs), sorted([("a", 0), ("b", 0)] + [("a", 1), ("c", 1)] * len(durable)))

if __name__ == "__main__":
    unittest.main()
