"""What the PostgreSQL benchmarks share: a throwaway cluster with
pg_stat_statements loaded, and the statements its server ran for one
database, by kind, per unit of work."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import pg_cluster  # noqa: E402
import pq  # noqa: E402


def start_cluster(state, settings):
    """Starts a throwaway cluster in `state` with `settings` and
    pg_stat_statements, whose counts the benchmark's role may reset."""
    pg_cluster.start(state, settings=tuple(settings) + ("shared_preload_libraries=pg_stat_statements",),
                     database_sql=("CREATE EXTENSION pg_stat_statements",
                                   f"GRANT EXECUTE ON FUNCTION pg_stat_statements_reset TO {pg_cluster.ROLE}"))


def on_a_server(figures, prefix, settings=()):
    """Calls `figures(url)` on the server TAMZEL_BENCH_PG_URL names or, when
    it names none, on a throwaway cluster started for it and stopped after.
    Answers False, saying why, when no throwaway server could be started."""
    url = os.environ.get("TAMZEL_BENCH_PG_URL")
    if url:
        figures(url)
        return True
    state = tempfile.mkdtemp(prefix=prefix)
    try:
        start_cluster(state, settings)
    except (Exception, SystemExit) as error:
        print(f"  PostgreSQL figures skipped (no throwaway server: {error})")
        return False
    try:
        with open(os.path.join(state, "url")) as f:
            figures(f.read().strip())
    finally:
        pg_cluster.stop(state)
    return True


class StatementCounter:
    """Statements the server ran in the database of `url` (or in the one
    named `database`, read through `url`'s, which has the extension), from
    pg_stat_statements; unavailable when the server does not have it."""

    def __init__(self, url, database=None):
        self.url = url
        self.database = database
        try:
            self.reset()
            self.available = True
        except pq.Error:
            self.available = False

    def reset(self):
        with pq.Connection(self.url) as admin:
            admin.execute("SELECT pg_stat_statements_reset()")

    def counts(self):
        """Calls and mean execution time on the server (us) by statement."""
        with pq.Connection(self.url) as admin:
            rows = admin.execute(
                "SELECT query, sum(calls), sum(total_exec_time) / sum(calls) FROM pg_stat_statements "
                "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = COALESCE($1, current_database())) "
                "AND query NOT LIKE '%pg_stat_statements%' AND query NOT LIKE 'LISTEN%' GROUP BY query",
                self.database)
        return {" ".join(q.split()): (int(calls), float(mean) * 1e3) for q, calls, mean in rows}

    def print_per(self, unit, units, runs_of, width=70, least=0.0):
        """Prints the statements counted since the last reset per `unit`
        (`units` of them; `runs_of` names the run), each kind with the
        server's mean time; kinds under `least` per unit are left out."""
        counts = self.counts()
        total = sum(calls for calls, _ in counts.values())
        print(f"  statements per {unit:6}    {total / units:9.2f}      (pg_stat_statements, {runs_of}; "
              "each kind with its mean server time)")
        for query, (calls, mean) in sorted(counts.items(), key=lambda item: -item[1][0]):
            if calls / units >= least:
                print(f"    {calls / units:6.2f}  {mean:8.1f} us  {query[:width]}")
