"""Runs a script in a fresh interpreter, since the logging set-up is once per
process, and reads the console events it prints."""
import os
import re
import subprocess
import sys

LINE = re.compile(r"^\S+\s+(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)$")
LOGGING_VARIABLES = ("TAMZEL_LOG", "NO_COLOR", "OTEL_EXPORTER_OTLP_ENDPOINT")


def run_fresh(script, env_changes):
    """The script's standard output, run with none of the caller's logging
    variables but `env_changes`; a failing script fails the test."""
    env = {k: v for k, v in os.environ.items() if k not in LOGGING_VARIABLES}
    env.update(env_changes)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout


def parse_event(line):
    """(level, target, text) of one uncoloured console line."""
    match = LINE.match(line)
    if match is None:
        raise AssertionError(f"unexpected output line: {line!r}")
    return match.groups()


def labelled_events(output, target):
    """The events of one target as "LEVEL text", grouped under the "-- label"
    line the script printed before them."""
    parts = {}
    current = None
    for line in output.splitlines():
        if line.startswith("-- "):
            current = parts.setdefault(line[3:], [])
            continue
        level, line_target, text = parse_event(line)
        if line_target == target:
            current.append(f"{level} {text}")
    return parts
