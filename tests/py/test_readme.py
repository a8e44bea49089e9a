"""The README's "Using it" runs as written: its fenced Python blocks, in
order, as one program in a fresh interpreter, print what their `# -> `
comments say. On the in-memory run the blocks that need a PostgreSQL server
(those that read TAMZEL_PG_URL) are left out; the PostgreSQL run takes them
all, against a database of the test cluster."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from durable_support import ON_POSTGRES, DurableCase, database_url

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
EXPECTED = re.compile(r"#\s->\s(.*)$")


def using_it_blocks():
    """The Python blocks of the "Using it" section, in order."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Using it\n(.*?)(?=^## )", text, re.S | re.M)
    if section is None:
        raise AssertionError("README has no 'Using it' section")
    return re.findall(r"^```python\n(.*?)^```", section.group(1), re.S | re.M)


def needs_postgres(block):
    return "TAMZEL_PG_URL" in block


class ReadmeRunsAsWritten(DurableCase):
    def test_using_it_prints_what_it_says(self):
        blocks = using_it_blocks()
        self.assertTrue(any(needs_postgres(b) for b in blocks), "a PostgreSQL example is documented")
        chosen = blocks if ON_POSTGRES else [b for b in blocks if not needs_postgres(b)]
        self.assertTrue(chosen)
        program = "\n".join(chosen)
        expected = [m.group(1) for line in program.splitlines() if (m := EXPECTED.search(line))]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAMZEL_LOG", "OTEL_"))}
        env.pop("TAMZEL_PG_URL", None)
        if ON_POSTGRES:
            env["TAMZEL_PG_URL"] = database_url()
        with tempfile.TemporaryDirectory() as cwd:
            done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env,
                                  cwd=cwd, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
