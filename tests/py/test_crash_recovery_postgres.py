"""Crash recovery on PostgreSQL: a child process runs a generated workflow
(durable engine or a worker) and is killed with SIGKILL after a chosen body
call; fresh processes resume the instance until it ends. The outcome must
equal the in-process engine's, a step whose result was saved must not run
again, only the step in flight at a kill may run twice, and no claim is
left behind. A second group drops the engine's database connections from the
server side in the middle of live runs."""
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest
from collections import Counter
from urllib.parse import urlsplit

from crash_scenarios import EveryKind, RetriedInBranch, Scenario, expected, read_calls, scenario_of
from pg_support import cluster_url, private_database, psql, unique

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "crash_scenarios.py")
TERMINAL = ("completed", "failed", "cancelled")
CLAIM_TTL = 0.4


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


class Run:
    """One child process; `status` is its last printed status, or None when it was killed."""

    def __init__(self, mode, url, seed, instance, log, kill_at, kill_mode, resume):
        args = [sys.executable, CHILD, mode, url, str(seed), instance, log, str(kill_at), kill_mode,
                "1" if resume else "0", str(CLAIM_TTL)]
        # The limit only keeps a hung child from stalling the suite.
        done = subprocess.run(args, capture_output=True, text=True, timeout=120)
        self.killed = done.returncode == -9
        self.stderr = done.stderr
        self.status = json.loads(done.stdout.strip().splitlines()[-1]) if done.returncode == 0 else None
        if not self.killed and done.returncode != 0:
            raise AssertionError(f"child failed ({done.returncode}):\n{done.stderr}")


def drive(test, mode, seed, kills, kill_mode):
    """Runs scenario `seed` in child processes, the i-th killed at body call
    kills[i] (0: not killed), then resumes until the instance ends; checks
    the invariants and returns the final status."""
    # Workers poll every instance of their database, and one another
    # suite's instance (or a stuck one left by an earlier seed) at the head
    # of the queue would hold them off: each scenario gets a database of its
    # own.
    url = private_database(test) if mode == "worker" else cluster_url()
    scenario = scenario_of(seed, worker=mode == "worker")
    (want_kind, want_value), want_calls = expected(scenario)
    instance = unique(f"crash-{mode}-{seed}")
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "calls.log")
        inflight = []
        killed = [0]
        plan = list(kills)
        status = None
        for round_ in range(40):
            kill_at = plan.pop(0) if plan else 0
            before = len(read_calls(log, instance))
            run = Run(mode, url, seed, instance, log, kill_at, kill_mode, resume=round_ > 0)
            if run.killed:
                killed[0] += 1
                calls = read_calls(log, instance)
                if kill_mode == "inflight" and len(calls) > before:
                    inflight.append(calls[-1])
                continue
            status = run.status
            if status[0] in TERMINAL:
                break
            test.assertIn(status[0], ("waiting", "in_progress"), run.stderr)
        else:
            test.fail(f"seed {seed}: instance never ended (last status {status})")
        calls = read_calls(log, instance)
    context = f"seed {seed}, kills {kills} ({kill_mode}), in flight {inflight}"
    if want_kind == "completed":
        test.assertEqual((status[0], status[1]), ("completed", want_value), context)
    else:
        test.assertEqual((status[0], status[2]), ("failed", want_value), context)
    # Every logical step ran; only a step in flight at a kill ran once more.
    got, want = Counter(map(json.dumps, calls)), Counter(map(json.dumps, want_calls))
    test.assertEqual(+(want - got), Counter(), f"steps that never ran; {context}")
    again = +(got - want)
    # A branch node's key is saved with the node, once its chosen chain is
    # done: a kill inside the chain asks for the key again (same input, same
    # key), once per interrupted process at most.
    keys_again = sum(n for call, n in again.items() if json.loads(call)[0] == "key_fn")
    test.assertLessEqual(keys_again, killed[0], f"keys asked again; {context}")
    again = Counter({call: n for call, n in again.items() if json.loads(call)[0] != "key_fn"})
    test.assertLessEqual(again, Counter(map(json.dumps, inflight)), f"steps run again; {context}")
    claims = psql(url, f"SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = {sql_text(instance)}")
    test.assertEqual(claims, "0", f"claims left behind; {context}")
    return status


SEEDS = [3, 7, 11, 19, 23, 42]


class EngineKilled(unittest.TestCase):
    def test_a_run_killed_inside_a_body_resumes_to_the_in_process_outcome(self):
        for seed in SEEDS:
            rng = random.Random(seed)
            kills = [rng.randint(1, 6), rng.randint(1, 4)]
            with self.subTest(seed=seed, kills=kills):
                drive(self, "engine", seed, kills, "inflight")

    def test_a_run_killed_between_steps_runs_each_step_once(self):
        for seed in SEEDS:
            rng = random.Random(seed * 31)
            kills = [rng.randint(1, 6)]
            with self.subTest(seed=seed, kills=kills):
                drive(self, "engine", seed, kills, "between")


class RetriesKilled(unittest.TestCase):
    def test_a_branch_task_s_retries_stay_counted_across_kills(self):
        """A task that always fails, in a fork branch and in a keyed branch's
        chain, killed during its third attempt (call 5: after the first
        task, and a sibling branch or the key) and, in the second case, again
        during the second attempt of the resumed run: it runs max_retries + 1
        times, plus once per kill."""
        for seed in (RetriedInBranch.FORK, RetriedInBranch.KEYED):
            for kills in ([5], [5, 2]):
                with self.subTest(seed=seed, kills=kills):
                    self.assertEqual(drive(self, "engine", seed, kills, "inflight")[0], "failed")


class WorkerKilled(unittest.TestCase):
    def test_a_killed_worker_is_replaced_after_its_lease_runs_out(self):
        for seed in SEEDS[:4]:
            rng = random.Random(seed * 7)
            kills = [rng.randint(1, 5)]
            with self.subTest(seed=seed, kills=kills):
                drive(self, "worker", seed, kills, "inflight")


def drop_connections(url):
    """Ends every other server process of the database, as a server restart or a network cut would."""
    name = urlsplit(url).path.lstrip("/")
    psql(url, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
              f"WHERE datname = {sql_text(name)} AND pid <> pg_backend_pid() "
              # Autovacuum workers visit the database too, and are not ours to end.
              "AND backend_type = 'client backend' AND usename = current_user")


def drive_dropped(test, seed, drops):
    """Runs scenario `seed` in this process, dropping the engine's
    connections inside the body calls numbered in `drops`; a call that
    fails is resumed. Returns the errors raised on the way."""
    from _tamzel import BackendError, PyDurableEngine, PyPostgresBackend
    url = private_database(test)
    scenario = Scenario(seed)
    (want_kind, want_value), want_calls = expected(scenario)
    calls = []

    def record(name, value):
        calls.append((name, value))
        if len(calls) in drops:
            drop_connections(url)

    registry = scenario.registry(record)
    engine = PyDurableEngine(PyPostgresBackend(url, max_connections=2))
    instance = unique(f"dropped-{seed}")
    errors = []
    status = None
    for round_ in range(40):
        try:
            if round_ == 0:
                status = engine.run(scenario.workflow, instance, scenario.input, registry)
            else:
                status = engine.resume(scenario.workflow, instance, registry)
        except BackendError as error:
            errors.append(str(error))
            continue
        if status.status in TERMINAL:
            break
    else:
        test.fail(f"seed {seed}: instance never ended")
    context = f"seed {seed}, drops {drops}, errors {errors}, status {status.status} {status.error}"
    if want_kind == "completed":
        test.assertEqual((status.status, status.output), ("completed", want_value), context)
    else:
        test.assertEqual((status.status, status.error), ("failed", want_value), context)
    got, want = Counter(map(json.dumps, calls)), Counter(map(json.dumps, want_calls))
    test.assertEqual(+(want - got), Counter(), f"steps that never ran; {context}")
    return status, errors


class ConnectionsDropped(unittest.TestCase):
    def test_a_run_whose_connections_are_dropped_completes_or_fails_clearly(self):
        for seed in SEEDS:
            rng = random.Random(seed * 13)
            drops = {rng.randint(1, 6), rng.randint(1, 6)}
            with self.subTest(seed=seed, drops=drops):
                drive_dropped(self, seed, drops)


# Holds the n-th history write of an instance (every save of it writes one:
# snapshots, task results, consumed events) in a sleep, for the test to kill
# the process that made it and end its transaction: the save never happens,
# as when a process dies just before it.
SAVE_TRAP = """
CREATE TABLE crash_trap (instance_id text PRIMARY KEY, stop_at int NOT NULL, seen int NOT NULL DEFAULT 0);
CREATE FUNCTION crash_trap() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE n int; stop int;
BEGIN
  UPDATE crash_trap SET seen = seen + 1 WHERE instance_id = NEW.instance_id RETURNING seen, stop_at INTO n, stop;
  IF n = stop THEN PERFORM pg_sleep(120); END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER crash_trap BEFORE INSERT ON tamzel_workflow_snapshot_history
FOR EACH ROW EXECUTE FUNCTION crash_trap();
"""


def trapped_database(test):
    """A private database, migrated, with the save trap installed."""
    from _tamzel import PyPostgresBackend
    url = private_database(test)
    PyPostgresBackend(url, max_connections=1)
    psql(url, SAVE_TRAP)
    return url


def kill_at_save(url, seed, instance, log, stop_at):
    """Runs the instance in a child process until its `stop_at`-th save,
    kills it there and ends the save's transaction. False when the run ended
    before that save (there is no such boundary)."""
    psql(url, f"INSERT INTO crash_trap (instance_id, stop_at) VALUES ({sql_text(instance)}, {stop_at})")
    args = [sys.executable, CHILD, "engine", url, str(seed), instance, log, "0", "between", "0", str(CLAIM_TTL)]
    try:
        with subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as child:
            deadline = time.monotonic() + 60
            while child.poll() is None and time.monotonic() < deadline:
                held = psql(url, "SELECT pid FROM pg_stat_activity WHERE wait_event = 'PgSleep' "
                                 "AND datname = current_database()")
                if held:
                    child.kill()
                    child.communicate()
                    psql(url, f"SELECT pg_terminate_backend({held})")
                    return True
                time.sleep(0.01)
            if child.poll() is None:
                child.kill()
            _, errors = child.communicate(timeout=60)
            if child.returncode != 0:
                raise AssertionError(f"child failed ({child.returncode}):\n{errors}")
            return False
    finally:
        psql(url, f"DELETE FROM crash_trap WHERE instance_id = {sql_text(instance)}")


class EngineKilledAtSaves(unittest.TestCase):
    def test_a_run_killed_at_each_save_resumes_to_the_in_process_outcome(self):
        """Every save of a workflow with every kind of node in turn: between a
        branch's last task and its branch record, a loop's progress, a consumed
        event's recording, finalization. The save is lost; a fresh process
        resumes from what was stored before it."""
        url = trapped_database(self)
        scenario = EveryKind()
        (want_kind, want_value), want_calls = expected(scenario)
        self.assertEqual(want_kind, "completed")
        for stop_at in range(1, 200):
            instance = unique(f"saves-{stop_at}")
            with self.subTest(stop_at=stop_at), tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "calls.log")
                if not kill_at_save(url, EveryKind.SEED, instance, log, stop_at):
                    break
                # A creation lost with the process leaves nothing to resume.
                created = psql(url, f"SELECT count(*) FROM tamzel_workflow_snapshots "
                                    f"WHERE instance_id = {sql_text(instance)}") == "1"
                status = None
                for _ in range(5):
                    status = Run("engine", url, EveryKind.SEED, instance, log, 0, "between", resume=created).status
                    created = True
                    if status[0] in TERMINAL:
                        break
                self.assertEqual((status[0], status[1]), ("completed", want_value))
                got, want = Counter(map(json.dumps, read_calls(log, instance))), Counter(map(json.dumps, want_calls))
                self.assertEqual(+(want - got), Counter(), "steps that never ran")
                # Only the body whose result the lost save held may run again
                # (and a key function, whose answer is kept with its node).
                again = +(got - want)
                self.assertLessEqual(sum(n for call, n in again.items() if json.loads(call)[0] != "key_fn"), 1,
                                     f"steps run again: {again}")
        self.assertGreater(stop_at, 10, "the workflow saves at more boundaries than that")


def explore(mode, kill_mode, seeds):
    """Many seeds, locally: python test_crash_recovery_postgres.py engine inflight 0 200"""
    class Probe(unittest.TestCase):
        def runTest(self):
            pass
    probe = Probe()
    failures = 0
    for seed in seeds:
        rng = random.Random(seed ^ 0x5eed)
        kills = [rng.randint(1, 8) for _ in range(rng.randint(1, 3))]
        try:
            if mode == "dropped":
                print(seed, kills, drive_dropped(probe, seed, set(kills)), flush=True)
                probe.doCleanups()
                continue
            drive(probe, mode, seed, kills, kill_mode)
        except AssertionError as error:
            failures += 1
            print(f"FAIL seed={seed} kills={kills}: {error}", flush=True)
    print(f"{failures} failures", flush=True)


if __name__ == "__main__":
    explore(sys.argv[1], sys.argv[2], range(int(sys.argv[3]), int(sys.argv[4])))
