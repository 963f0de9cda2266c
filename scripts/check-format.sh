#!/usr/bin/env bash
# Checks every C++ file that git tracks against .clang-format, with Debian 12's clang-format
# (scripts/install-deps.sh --test installs it); names each file that differs.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "$format is not installed" >&2; exit 1; }
bad=0
while IFS= read -r -d '' file; do
    "$format" --dry-run --Werror "$file" 2>/dev/null || { echo "not formatted: $file" >&2; bad=1; }
# safe.directory: CI may run as another user than the clone's owner.
done < <(git -c safe.directory="$PWD" ls-files -z '*.cpp' '*.h')
[ "$bad" -eq 0 ] && echo "every C++ file follows .clang-format"
exit "$bad"
