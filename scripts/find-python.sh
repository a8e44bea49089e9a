#!/bin/sh
# Prints the path of a CPython 3.13+ interpreter. pyenv shims may exist for
# versions that are not selected, so every candidate is actually run.
for candidate in \
    "${PYTHON:-}" \
    "$(pyenv prefix 3.13 2>/dev/null)/bin/python3.13" \
    "$(command -v python3.13 2>/dev/null)" \
    /usr/local/bin/python3.13 /usr/bin/python3.13; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if "$candidate" -c 'import sys; sys.exit(0 if sys.version_info[:2] >= (3, 13) else 1)' 2>/dev/null; then
    "$candidate" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "error: no Python 3.13 interpreter found (set PYTHON=/path/to/python3.13)" >&2
exit 1
