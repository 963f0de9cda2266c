#!/usr/bin/env bash
# Fails, naming the file and line of each fault, on a product function over 60 lines, an
# include against the layering of the folders, or a README over 250 lines; the rules and their
# table of allowed includes are in scripts/conventions.py. Runs from a fresh clone in a second,
# with nothing built: .ci/run and tests/all.sh run it.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || { echo "check-conventions: needs python3" >&2; exit 1; }
exec "$python" scripts/conventions.py .
