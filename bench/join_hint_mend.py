"""How long a worker's mend of runs stored at a fork's join by an earlier
version takes, a transaction per run and in batches: runs the program
join_hint_mend_bench (its path in TAMZEL_JOIN_HINT_MEND_BENCH) on the server
TAMZEL_BENCH_PG_URL names or, when it names none, on a throwaway cluster
with the server's default durability (fsync and synchronous_commit on, as
users run PostgreSQL), whose settings are printed first. TAMZEL_BENCH_MARKED
and TAMZEL_BENCH_ROWS set other numbers than 2,000 marked runs among 200,000
rows."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from statement_counts import on_a_server, pq  # noqa: E402


def figures(url):
    with pq.Connection(url) as admin:
        print("server: " + ", ".join(f"{name}={admin.execute(f'SHOW {name}')[0][0]}"
                                     for name in ("fsync", "synchronous_commit", "full_page_writes")))
    sys.stdout.flush()
    subprocess.run([os.environ["TAMZEL_JOIN_HINT_MEND_BENCH"], url], check=True)


if __name__ == "__main__":
    on_a_server(figures, "tamzel-mend-bench-")
