#!/usr/bin/env bash
# Starts the viewer given, in the current folder and on the X display of the environment, waits
# for its window to appear (found by its title with xwininfo), checks that it is still running
# a second later, and stops it. Fails if the viewer ends first or shows no window in a minute.
#   tests/viewer_window.sh VIEWER
set -euo pipefail
viewer=$1
shown() { xwininfo -root -children | grep -q '"mrq2718 '; }
"$viewer" & pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 600); do
    shown && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
if ! shown; then
    status=0
    wait $pid || status=$?
    echo "$viewer showed no window (status $status)" >&2
    exit 1
fi
# What must not happen: an end right after the first frames.
sleep 1
kill -0 $pid 2>/dev/null || { echo "$viewer ended after showing its window" >&2; exit 1; }
echo "$viewer showed its window"
