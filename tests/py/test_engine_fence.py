"""A durable run writes only over the instance as it last read or wrote it,
and keeps a body's result when the store fails its save once.

Another writer (a second engine serving the same instance, a signal that
ends its wait) moves the instance on while the first engine's run is held
inside a body, by a Python event, before that run's next save and its park:
the run then writes nothing, answers the stored status, and runs nothing of
what the other writer reached. The payload is taken once and e runs once.

A resumed run passes what is done without a write: the instance stays
stored where it stands while the run walks up to it, so a worker serving it
meanwhile goes on from there, and never finds the wait whose payload was
taken offered again.

A save that the server fails once (a trigger that raises on the first save
after a body, as a statement cancelled behind a lock does) is tried again:
the body runs once and the run completes."""
import threading
import unittest

from _tamzel import PyDurableEngine, PyWorker, PyWorkflowClient
from durable_support import ON_POSTGRES, DurableCase, build, new_backend, only_on, sql, wait_for

SOON = 30


def flow():
    return build("fenced", "a", "b", ("wait_for_signal", "w", "go", None), "e")


class Calls:
    def __init__(self):
        self.lock = threading.Lock()
        self.made = []

    def body(self, who, name, result=lambda value: value):
        def run(value):
            with self.lock:
                self.made.append((who, name))
            return result(value)
        return run

    def of(self, name):
        with self.lock:
            return [who for who, called in self.made if called == name]


class HeldRun:
    """A run or resume on a thread of its own, held in one body (`body`)
    until the test lets it go."""

    def __init__(self, test):
        self.test = test
        self.entered, self.release = threading.Event(), threading.Event()
        self.answered = {}
        self.runner = None

    def body(self, value):
        self.entered.set()
        self.test.assertTrue(self.release.wait(SOON), "the test never let the body go")
        return value

    def start(self, call, where):
        self.runner = threading.Thread(target=lambda: self.answered.setdefault("report", call()))
        self.runner.start()
        self.test.addCleanup(self.runner.join, SOON)
        self.test.addCleanup(self.release.set)
        self.test.assertTrue(self.entered.wait(SOON), f"the run never reached {where}")

    def let_go(self):
        """The held run's report, once it has ended."""
        self.release.set()
        self.runner.join(SOON)
        self.test.assertFalse(self.runner.is_alive())
        return self.answered["report"]


class AnotherWriterFirst(DurableCase):
    def test_a_run_held_in_a_body_writes_nothing_over_an_instance_moved_on_meanwhile(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = flow()
        calls = Calls()
        held = HeldRun(self)
        first = PyDurableEngine(backend)
        first_tasks = {"a": calls.body("first", "a"), "b": calls.body("first", "b", held.body),
                       "e": calls.body("first", "e")}
        held.start(lambda: first.run(workflow, "x1", {"order": 1}, first_tasks), "b")

        # The second engine runs b and parks at the wait; the signal, sent
        # as users send it, ends the wait (on PostgreSQL at once; in memory
        # it is buffered for the next resume).
        second = PyDurableEngine(backend)
        second_tasks = {"a": calls.body("second", "a"), "b": calls.body("second", "b"),
                        "e": calls.body("second", "e")}
        self.assertEqual(second.resume(workflow, "x1", second_tasks).status, "awaiting_signal")
        client.send_signal("x1", "go", {"approved": True})
        stored_then = client.status("x1").status

        report = held.let_go()
        self.assertEqual(report.status, stored_then, "the held run answers the stored status")
        self.assertEqual(client.status("x1").status, stored_then, "and writes nothing over it")
        self.assertEqual(calls.of("e"), [], "nothing after the other writer's point ran")

        finished = second.resume(workflow, "x1", second_tasks)
        self.assertEqual(finished.status, "completed")
        self.assertEqual(finished.output, {"approved": True}, "the payload is not lost")
        self.assertEqual(calls.of("e"), ["second"], "e runs once")
        self.assertEqual(calls.of("b"), ["first", "second"])


class AResumePassesWhatIsDone(DurableCase):
    def test_a_worker_meanwhile_finds_the_instance_where_the_signal_left_it(self):
        backend = new_backend()
        client = PyWorkflowClient(backend)
        workflow = flow()
        calls = Calls()
        engine = PyDurableEngine(backend)
        plain = {name: calls.body("engine", name) for name in ("a", "b", "e")}
        self.assertEqual(engine.run(workflow, "r1", {"order": 1}, plain).status, "awaiting_signal")
        # On PostgreSQL the send ends the wait at once; in memory the resume
        # below takes the payload, before it walks from a.
        client.send_signal("r1", "go", {"approved": True})

        held = HeldRun(self)
        held_tasks = dict(plain, e=calls.body("engine", "e", held.body))
        held.start(lambda: engine.resume(workflow, "r1", held_tasks), "e")

        worker_tasks = {name: calls.body("worker", name) for name in ("a", "b", "e")}
        handle = PyWorker("beside", backend, 0.005, 30.0).start([(workflow, worker_tasks)])
        try:
            wait_for(lambda: client.status("r1").status != "in_progress", "the worker moved the instance")
        finally:
            handle.shutdown()
            self.assertIsNone(handle.join())
        stored = client.status("r1")
        self.assertEqual((stored.status, stored.output), ("completed", {"approved": True}),
                         "the worker went on from e with the payload, not from the spent wait")

        report = held.let_go()
        self.assertEqual((report.status, report.output), ("completed", {"approved": True}))
        self.assertEqual([calls.of(n) for n in ("a", "b")], [["engine"]] * 2, "nothing done ran again")
        self.assertEqual(sorted(calls.of("e")), ["engine", "worker"])


def times(factor, plus=0):
    return lambda value: value * factor + plus


class ReplacedMeanwhile(DurableCase):
    """A run held inside s1 while another caller replaces the instance under
    "terminate_existing" writes nothing on the replacement once let go, and
    answers the replacement's status: whatever the replacement is (the same
    definition and input, whose stored state may equal the old one's to the
    second; another input; another definition parked at a signal wait) and
    however far it went meanwhile (held in its own s1 at the version the old
    run holds; or held there by a worker's claim). The old run's s1 adds 1,
    so its result could not pass unnoticed; the replacement then ends as if
    the old run had never been."""

    def test_a_run_of_a_replaced_instance_writes_nothing_on_its_replacement(self):
        for case in ("same input", "another input", "another definition", "a worker holds it"):
            with self.subTest(case):
                self.replaced_under_a_held_run(case)

    def replaced_under_a_held_run(self, case):
        backend = new_backend()
        client = PyWorkflowClient(backend, "terminate_existing")
        workflow = build("replaced", "a", "s1", "s2", "s3")
        other = build("replacement", "a", ("wait_for_signal", "w", "go", None))
        tasks = {"a": times(1), "s1": times(10), "s2": times(10), "s3": times(1)}
        old = HeldRun(self)
        old_engine = PyDurableEngine(backend)
        old.start(lambda: old_engine.run(workflow, "r1", 1, dict(tasks, s1=lambda v: old.body(v) * 10 + 1)), "s1")
        new_input = 1 if case == "same input" else 7

        if case == "another definition":
            replaced = PyDurableEngine(backend, "terminate_existing").run(other, "r1", new_input, {"a": times(1)})
            self.assertEqual(replaced.status, "awaiting_signal")
            report = old.let_go()
            stored = client.status("r1")
            self.assertEqual((report.status, stored.status), ("awaiting_signal", "awaiting_signal"))
            client.send_signal("r1", "go", "approved")
            finished = PyDurableEngine(backend).resume(other, "r1", {"a": times(1)})
            self.assertEqual((finished.status, finished.output), ("completed", "approved"))
            return

        client.submit(workflow, "r1", new_input)
        new = HeldRun(self)
        new_tasks = dict(tasks, s1=lambda value: new.body(value) * 10)
        if case == "a worker holds it":
            handle = PyWorker("beside", backend, 0.005, 30.0).start([(workflow, new_tasks)])
            self.addCleanup(handle.join)
            self.addCleanup(handle.shutdown)
            self.assertTrue(new.entered.wait(SOON), "the worker never reached s1")
        else:
            new.start(lambda: PyDurableEngine(backend).resume(workflow, "r1", new_tasks), "s1")

        report = old.let_go()
        stored = client.status("r1")
        self.assertEqual((report.status, stored.status), ("in_progress", "in_progress"))
        self.assertIsNone(client.get_task_result("r1", "s1"), "the old run's s1 is not on the replacement")

        new.release.set()
        if case == "a worker holds it":
            wait_for(lambda: client.status("r1").status == "completed", "the worker completed the replacement")
        else:
            finished = new.let_go()
            self.assertEqual((finished.status, finished.output), ("completed", new_input * 100))
        self.assertEqual(client.status("r1").output, new_input * 100)


@only_on("postgres", "a server-side trigger fails the save; the in-memory store never fails one")
class SaveFailsOnce(DurableCase):
    def test_a_save_the_server_fails_once_is_tried_again_and_the_body_runs_once(self):
        backend = new_backend()
        # The first save that records b's result fails, as a statement
        # cancelled behind a lock does; the sequence is not rolled back with
        # the failed statement, so only that one attempt fails.
        sql("CREATE SEQUENCE fail_once")
        sql("""CREATE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$
               BEGIN
                 IF NEW.completed_task_count = 2 AND nextval('fail_once') = 1 THEN
                   RAISE EXCEPTION 'canceling statement due to statement timeout' USING ERRCODE = '57014';
                 END IF;
                 RETURN NEW;
               END $$""")
        sql("CREATE TRIGGER fail_once BEFORE UPDATE ON tamzel_workflow_snapshots "
            "FOR EACH ROW EXECUTE FUNCTION fail_once()")
        database = sql("SELECT current_database()")[0][0]
        self.addCleanup(sql, "DROP SEQUENCE fail_once", database=database)
        self.addCleanup(sql, "DROP FUNCTION fail_once() CASCADE", database=database)
        calls = Calls()
        engine = PyDurableEngine(backend)
        workflow = build("twice", "a", "b", "c")
        tasks = {name: calls.body("engine", name, lambda v, n=name: f"{v}>{n}") for name in ("a", "b", "c")}
        report = engine.run(workflow, "s1", "in", tasks)
        self.assertEqual(sql("SELECT last_value FROM fail_once")[0][0], "2", "the failing save was tried again")
        self.assertEqual((report.status, report.output), ("completed", "in>a>b>c"))
        self.assertEqual([calls.of(n) for n in ("a", "b", "c")], [["engine"]] * 3, "each body ran once")


if __name__ == "__main__":
    unittest.main()
