#!/usr/bin/env bash
# Starts the viewer given, in the current folder and on the X display of the environment, waits
# for its window to appear (found by its title), checks that it is still running a second
# later, and stops it. Fails if the viewer ends first or shows no window in a minute.
#   tests/viewer_window.sh VIEWER
set -euo pipefail
viewer=$1
# xprop prints the title's bytes as they are, whatever the locale; xwininfo would need one
# that can convert them.
shown() {
    local id
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
        xprop -id "$id" WM_NAME 2>/dev/null | grep -q '^WM_NAME(STRING) = "mrq2718 ' && return 0
    done
    return 1
}
log=$(mktemp)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
# Twice at most: a viewer that could not reach the X server at all (seen at the end of two
# full test runs on busy machines, the installed viewer on a private Xvfb) is started once
# more, and the run says so. Any other failure to show the window fails at once.
for attempt in 1 2; do
    "$viewer" 2>"$log" & pid=$!
    for _ in $(seq 600); do
        shown && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    shown && break
    kill $pid 2>/dev/null || true
    status=0
    wait $pid || status=$?
    cat "$log" >&2
    if [ $attempt = 1 ] && grep -q "failed to open display" "$log"; then
        answer=$(xdpyinfo >/dev/null 2>&1 && echo "it answers xdpyinfo" || echo "nor can xdpyinfo")
        echo "viewer_window.sh: $viewer could not open $DISPLAY ($answer); starting it again" >&2
        continue
    fi
    echo "$viewer showed no window (status $status)" >&2
    exit 1
done
cat "$log" >&2
# What must not happen: an end right after the first frames.
sleep 1
kill -0 $pid 2>/dev/null || { echo "$viewer ended after showing its window" >&2; exit 1; }
echo "$viewer showed its window"
