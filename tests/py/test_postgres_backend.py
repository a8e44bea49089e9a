"""PyPostgresBackend against the throwaway cluster: construction, option
refusals, a server that is not there, and what is logged (never the
password)."""
import json
import os
import subprocess
import sys
import unittest

import uuid
from urllib.parse import urlsplit, urlunsplit

import _tamzel
import pq
from _tamzel import PyDurableEngine, PyFlowBuilder, PyPostgresBackend, PyWorkflowClient
from durable_support import database_url
from log_support import parse_event
from pg_support import closed_port, cluster_url, password_of, with_database, with_port


class Construction(unittest.TestCase):
    def setUp(self):
        self.url = cluster_url()

    def test_connects_with_and_without_options(self):
        for options in [{}, dict(max_connections=3, min_connections=1, acquire_timeout_secs=5, idle_timeout_secs=60.5,
                                 max_lifetime_secs=120, statement_timeout_secs=30,
                                 idle_in_transaction_session_timeout_secs=0.25)]:
            with self.subTest(options=options):
                backend = PyPostgresBackend(self.url, **options)
                self.assertEqual(repr(backend), "PostgresBackend(...)")
                self.assertEqual([name for name in dir(backend) if not name.startswith("__")], [])

    def test_refused_arguments_connect_nothing(self):
        unreachable = with_port(self.url, closed_port())
        for args, kwargs, kind, pattern in [
            ((self.url, 5), {}, TypeError, "positional"),
            ((1,), {}, TypeError, "url"),
            ((unreachable,), {"max_connections": "3"}, TypeError, "max_connections"),
            ((unreachable,), {"min_connections": -1}, OverflowError, ""),
            ((unreachable,), {"max_connections": 2**32}, OverflowError, ""),
            ((unreachable,), {"idle_timeout_secs": "1"}, TypeError, "idle_timeout_secs"),
            ((unreachable,), {"acquire_timeout_secs": -1.0}, ValueError,
             "^acquire_timeout_secs must be a finite non-negative number$"),
            ((unreachable,), {"statement_timeout_secs": float("nan")}, ValueError, "statement_timeout_secs"),
            ((unreachable,), {"max_lifetime_secs": 2.0**64}, ValueError, "max_lifetime_secs"),
        ]:
            with self.subTest(kwargs=kwargs, args=args), self.assertRaisesRegex(kind, pattern):
                PyPostgresBackend(*args, **kwargs)

    def test_texts_no_connection_could_use_are_refused_before_connecting(self):
        # libpq would read the first up to its NUL and connect to database
        # "tamzel", or take the others and keep retrying as if the server
        # were not up yet.
        for url, cause in [
            (self.url + "\0x", "the connection URL contains a NUL character"),
            ("", "the connection URL is empty (postgres:// takes every setting from the environment)"),
            (with_port(self.url, 99999), 'invalid port number: "99999" (a port is a number from 1 to 65535)'),
        ]:
            with self.subTest(cause):
                with self.assertRaises(RuntimeError) as caught:
                    PyPostgresBackend(url)
                self.assertNotIsInstance(caught.exception, _tamzel.WorkflowError)
                self.assertEqual(str(caught.exception), "Backend error: invalid connection settings: " + cause)

    def test_a_server_that_is_not_there_is_a_plain_runtime_error(self):
        with self.assertRaises(RuntimeError) as caught:
            PyPostgresBackend(with_port(self.url, closed_port()), acquire_timeout_secs=0.5)
        self.assertNotIsInstance(caught.exception, _tamzel.WorkflowError)
        self.assertTrue(str(caught.exception).startswith("Backend error: "), str(caught.exception))


class ReadWriteRole(unittest.TestCase):
    def test_a_role_that_may_not_create_tables_uses_a_migrated_database(self):
        # The owner migrates a database of its own; an application role that
        # may read and write its tables, but create nothing, then connects,
        # runs, pauses and resumes there.
        name = f"rw_{uuid.uuid4().hex[:16]}"
        admin_url = cluster_url()
        with pq.Connection(admin_url) as admin:
            admin.execute(f"CREATE DATABASE {name}")
            admin.execute(f"CREATE ROLE {name} LOGIN PASSWORD 'rw-password'")
        owner_url = with_database(admin_url, name)
        PyPostgresBackend(owner_url)
        with pq.Connection(owner_url) as owner:
            for statement in ["REVOKE CREATE ON SCHEMA public FROM PUBLIC",
                              f"GRANT USAGE ON SCHEMA public TO {name}",
                              f"GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {name}",
                              f"GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO {name}"]:
                owner.execute(statement)
        parts = urlsplit(owner_url)
        role_url = urlunsplit(parts._replace(netloc=f"{name}:rw-password@{parts.hostname}:{parts.port}"))
        with pq.Connection(role_url) as role, self.assertRaisesRegex(pq.Error, "permission denied for schema public"):
            role.execute("CREATE TABLE t (x int)")

        backend = PyPostgresBackend(role_url)
        engine = PyDurableEngine(backend)
        workflow_builder = PyFlowBuilder("rw")
        workflow_builder.then("a")
        workflow_builder.delay("d", 0.0)
        workflow_builder.then("b")
        workflow = workflow_builder.build()
        registry = {"a": lambda v: v + 1, "b": lambda v: v * 10}
        self.assertTrue(engine.run(workflow, "i", 1, registry).is_waiting())
        engine.pause("i", "check")
        self.assertEqual(engine.resume(workflow, "i", registry).status, "paused")
        engine.unpause("i")
        self.assertEqual(engine.resume(workflow, "i", registry).output, 20)
        self.assertEqual(PyWorkflowClient(backend).get_task_result("i", "a"), 2)


# The server's URL gets the default time to connect, however busy the
# machine; only the closed port's is cut short, so its refusals end soon.
SCRIPT = """
import sys, _tamzel
_tamzel.init_tracing()
url, unreachable = sys.argv[1:]
for target, timeout in ((url, 30.0), (unreachable, 0.5)):
    try:
        _tamzel.PyPostgresBackend(target, acquire_timeout_secs=timeout)
    except RuntimeError as error:
        print("raised", error, flush=True)
"""


def run_logged(script, args, log_filter):
    """`script` in a process of its own, given `args`, its log on stdout
    under `log_filter` and without colours or an exporter."""
    env = {k: v for k, v in os.environ.items() if k not in ("OTEL_EXPORTER_OTLP_ENDPOINT",)}
    env.update(NO_COLOR="1", TAMZEL_LOG=log_filter)
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env)


# Each text's events, then what it raised, after a line naming the text.
TEXTS_SCRIPT = """
import sys, _tamzel
_tamzel.init_tracing()
for index, text in enumerate(sys.argv[1:]):
    print("-- text", index, flush=True)
    try:
        _tamzel.PyPostgresBackend(text, acquire_timeout_secs=0.5)
    except RuntimeError as error:
        print("raised", error, flush=True)
"""


ONLY_URLS = " (libpq reads only postgresql:// and postgres:// URLs)"

# Texts libpq reads neither as a URL nor as keyword=value text, and the
# cause each is refused for: neither the cause nor the URL line quotes any
# of the text.
UNREADABLE_TEXTS = [
    ("postgresql+psycopg://app:S3cret@host/db",
     "the connection URL's scheme is postgresql+psycopg, not postgresql or postgres" + ONLY_URLS),
    ("POSTGRES://app:S3cret@host/db", "the connection URL's scheme must be written in lower case, as postgres://"),
    (" postgresql://app:S3cret@host/db",
     "the connection URL has blanks before its postgresql:// or postgres:// (libpq reads a URL only from the "
     "text's first byte)"),
    ("app:S3cret@host/db", "the connection URL is neither a postgresql:// or postgres:// URL nor keyword=value "
                           'text: the word at byte offset 0 has no "=" after it'),
    ("jdbc:postgresql://host/db?user=app&password=S3cret",
     "the connection URL's scheme is jdbc, not postgresql or postgres" + ONLY_URLS),
    ("postgres:/app:S3cret@host/db", 'the connection URL\'s scheme postgres must be followed by "://"'),
    ("postgres//app:S3cret@host/db", 'the connection URL\'s scheme postgres must be followed by "://"'),
    ("mysql://app:S3cret@host/db", "the connection URL's scheme is mysql, not postgresql or postgres" + ONLY_URLS),
    ("http://app:S3cret@host/db", "the connection URL's scheme is http, not postgresql or postgres" + ONLY_URLS),
    ("mysql://app:S3=cret@host/db", "the connection URL's scheme is mysql, not postgresql or postgres" + ONLY_URLS),
]

# Every text of a list in its own attempt, at the log level given, with
# what the attempt raised in every form it could be shown: its text, its
# repr, its arguments and those of any exception it was raised from.
SHOWN_SCRIPT = """
import json, sys, _tamzel
_tamzel.init_tracing()
for text in json.loads(sys.argv[1]):
    try:
        _tamzel.PyPostgresBackend(text, acquire_timeout_secs=0.5)
        print("connected", flush=True)
    except BaseException as error:
        for shown in (error, error.__cause__, error.__context__):
            if shown is not None:
                print("raised", type(shown).__name__, str(shown), repr(shown), repr(shown.args), flush=True)
"""


def pieces_of(secret):
    """Every 3-character piece of a password: none may show."""
    return {secret[i:i + 3] for i in range(len(secret) - 2)}


class Logging(unittest.TestCase):
    def test_events_show_the_url_without_its_password(self):
        url = cluster_url()
        password = password_of(url)
        self.assertTrue(password)
        unreachable = with_port(url, closed_port())
        result = run_logged(SCRIPT, [url, unreachable], "_tamzel::backend=debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(password, result.stdout + result.stderr)
        lines = [line.split(" _tamzel::backend: ", 1)[-1] if "_tamzel::backend" in line else line
                 for line in result.stdout.splitlines()]
        hidden = url.replace(password, "********")
        self.assertEqual(lines[:3], ["connecting to PostgreSQL backend", f"PostgreSQL connection URL url={hidden}",
                                     "PostgreSQL backend connected"])
        self.assertEqual(lines[3:5], ["connecting to PostgreSQL backend",
                                      f"PostgreSQL connection URL url={unreachable.replace(password, '********')}"])
        rest = "\n".join(lines[5:])
        self.assertRegex(rest, r"^failed to connect to PostgreSQL error=Backend error: ")
        self.assertRegex(rest, r"\nraised Backend error: ")


    def test_texts_libpq_cannot_read_are_never_shown(self):
        # libpq quotes such a text in its refusal: neither the URL line nor
        # the error show any of it, and the error says what is wrong.
        result = run_logged(TEXTS_SCRIPT, [text for text, _ in UNREADABLE_TEXTS], "_tamzel::backend=debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("S3", result.stdout + result.stderr)
        shown = {}
        for line in result.stdout.splitlines():
            if line.startswith("-- text "):
                current = shown.setdefault(int(line.split()[-1]), [])
            elif line.startswith("raised "):
                current.append(line)
            else:
                level, _, event = parse_event(line)
                current.append(f"{level} {event}")
        for index, (text, cause) in enumerate(UNREADABLE_TEXTS):
            with self.subTest(text=text):
                error = "Backend error: invalid connection settings: " + cause
                self.assertEqual(shown.get(index), [
                    "INFO connecting to PostgreSQL backend",
                    f"DEBUG PostgreSQL connection URL url=(not shown: {cause})",
                    f"ERROR failed to connect to PostgreSQL error={error}",
                    f"raised {error}",
                ])

    def test_no_piece_of_a_password_shows_in_errors_or_log_lines(self):
        # Passwords libpq reads otherwise than their writer meant, or in
        # texts it refuses, against the cluster (where the server quotes
        # the database name) and a closed port, at trace level and at the
        # default one.
        url = cluster_url()
        parts = urlsplit(url)
        server = f"{parts.hostname}:{parts.port}"
        closed = f"127.0.0.1:{closed_port()}"
        login = f"{parts.username}:{parts.password}"
        secret = "QZ7JK9XV"
        texts = [
            f"postgres://app:QZ7/JK9XV@{closed}/db",
            f"postgresql+psycopg://app:QZ7/JK9XV@{server}/db",
            f"postgresql+psycopg://app:QZ7 JK9XV@{server}/db",
            f"postgres://app:QZ7@JK9XV@{closed}/db",
            f"postgres://app:pw@x?QZ7JK9XV=1@{server}/db",
            f"postgres://app:QZ7?JK9XV@{closed}/db",
            f"password=QZ7 JK9XV battery host={parts.hostname} port={parts.port}",
            f"host={parts.hostname} port={parts.port} user=app Pwd={secret};",
            f"Driver={{PostgreSQL}};Server={parts.hostname};Uid=app;Pwd={secret};",
            f"host={parts.hostname} pasword={secret}",
            f"postgres://{server}/db?pasword={secret}",
            f"postgres://{server}/db?PASSWORD={secret}",
            f"postgres://{login}@{server}/postgresql%3A%2F%2Fapp%3A{secret}%40h%2Fdb",
            f"host={parts.hostname} port={parts.port} user={parts.username} password={parts.password} "
            f"dbname='user=app password={secret}'",
            f"dbname=postgresql://app:{secret}@h/db host={parts.hostname} port={closed.split(':')[1]}",
            f"postgres://app:{secret}@{server}/db\0x",
            f"postgres://app:{secret}\ud800@{server}/db",
        ]
        for level in ("trace", ""):
            with self.subTest(level=level or "default"):
                result = run_logged(SHOWN_SCRIPT, [json.dumps(texts)], level)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count("raised RuntimeError"), len(texts), result.stdout)
                if level:
                    self.assertEqual(result.stdout.count("PostgreSQL connection URL"), len(texts), result.stdout)
                for piece in pieces_of(secret) | pieces_of("QZ7 JK9XV") | pieces_of("QZ7/JK9XV"):
                    self.assertNotIn(piece, result.stdout + result.stderr)
                # The errors still say what went wrong.
                self.assertIn('database "postgresql://app:********@h/db" does not exist', result.stdout)
                self.assertIn('database "user=app password=********" does not exist', result.stdout)
                self.assertIn("the connection URL is not valid UTF-8: it holds a lone surrogate at byte offset",
                              result.stdout)

    def test_connect_steps_are_news_once_per_url_and_routine_afterwards(self):
        # Every backend object, client and started worker opens a pool of its
        # own; only the first connection to a URL is worth an INFO line.
        script = r'''
import sys
import _tamzel
_tamzel.init_tracing()
url, unreachable = sys.argv[1], sys.argv[2]
for attempt in range(2):
    try:
        _tamzel.PyPostgresBackend(unreachable, acquire_timeout_secs=0.5)
    except RuntimeError:
        pass
backend = _tamzel.PyPostgresBackend(url)
_tamzel.PyPostgresBackend(url)
_tamzel.PyWorkflowClient(backend)
builder = _tamzel.PyFlowBuilder("news")
builder.then("a")
handle = _tamzel.PyWorker("news-worker", backend).start([(builder.build(), {"a": lambda v: v})])
handle.shutdown()
handle.join()
'''
        url = database_url()
        unreachable = with_port(url, closed_port())
        result = run_logged(script, [url, unreachable], "_tamzel::backend=debug,tamzel_postgres::backend=debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        levels = {}
        for line in result.stdout.splitlines():
            if line.startswith("\t"):
                continue  # the rest of a server's multi-line message
            level, _, text = parse_event(line)
            message = text.split(" url=")[0].split(" error=")[0]
            if message.startswith("connected to PostgreSQL "):
                message = "connected to PostgreSQL"
            levels.setdefault(message, []).append(level)
        # Four connections to the cluster: two backend objects, the client's
        # and the worker's. A failed connection announces nothing as known.
        for message in ("connected to PostgreSQL", "running postgres migrations", "postgres backend ready"):
            self.assertEqual(levels[message], ["INFO"] + ["DEBUG"] * 3, message)
        self.assertEqual(levels["connecting to PostgreSQL backend"], ["INFO", "INFO", "INFO", "DEBUG"])
        self.assertEqual(levels["PostgreSQL backend connected"], ["INFO", "DEBUG"])
        self.assertEqual(levels["failed to connect to PostgreSQL"], ["ERROR", "ERROR"])

    def test_admitting_a_new_instance_logs_no_error_under_any_policy(self):
        # Admission first looks for the id, which is normally not there yet:
        # finding nothing is the expected answer, not a failed load.
        script = r'''
import sys, uuid
import _tamzel
_tamzel.init_tracing()
backend = _tamzel.PyPostgresBackend(sys.argv[1])
builder = _tamzel.PyFlowBuilder("admit")
builder.then("a")
built = builder.build()
for policy in ("fail", "use_existing", "terminate_existing"):
    fresh = f"admit-{policy}-{uuid.uuid4().hex}"
    print("--", policy, _tamzel.PyDurableEngine(backend, policy).run(built, fresh, 1, {"a": lambda v: v}), flush=True)
    _tamzel.PyWorkflowClient(backend, policy).submit(built, fresh + "-client", 1)
    print("-- submitted", policy, flush=True)
'''
        env = {k: v for k, v in os.environ.items() if k not in ("OTEL_EXPORTER_OTLP_ENDPOINT",)}
        env.update(NO_COLOR="1", TAMZEL_LOG="info")
        result = subprocess.run([sys.executable, "-c", script, database_url()], capture_output=True, text=True,
                                env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count("WorkflowStatus::Completed"), 3, result.stdout)
        self.assertEqual(result.stdout.count("-- submitted"), 3, result.stdout)
        self.assertNotRegex(result.stdout, r"(?m)^\S+\s+ERROR ", result.stdout)

if __name__ == "__main__":
    unittest.main()
