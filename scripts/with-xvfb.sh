#!/usr/bin/env bash
# Runs a command with an X display: the one in DISPLAY, or else a private Xvfb started for the
# command and stopped after it.
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi
dir=$(mktemp -d)
env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    sleep 0.1
done
[ -s "$dir/display" ] || { cat "$dir/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$dir/display")"
"$@"
