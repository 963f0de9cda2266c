#!/usr/bin/env bash
# Runs a command with an X display: the one in DISPLAY, or else a private Xvfb started for the
# command and stopped after it.
set -euo pipefail

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi
dir=$(mktemp -d)
xvfb=""
trap '[ -z "$xvfb" ] || kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT

# Starts Xvfb on the first free display and sets DISPLAY to it once a client has been let in:
# a server that named its display but does not answer there (seen once on a busy CI machine,
# where a client was refused at once) is stopped, and another one is started.
start() {
    : >"$dir/display"
    # -noreset: the check's client leaving does not start the server over.
    env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
        3>"$dir/display" 2>"$dir/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    [ -s "$dir/display" ] || return 1
    export DISPLAY=":$(cat "$dir/display")"
    command -v xdpyinfo >/dev/null || return 0
    for _ in $(seq 20); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
for attempt in 1 2 3; do
    start && break
    echo "with-xvfb.sh: Xvfb ${DISPLAY:-(no display)} did not answer (attempt $attempt):" >&2
    cat "$dir/xvfb.log" >&2
    kill $xvfb 2>/dev/null || true
    wait $xvfb 2>/dev/null || true
    xvfb=""
    unset DISPLAY
    [ $attempt = 3 ] && { echo "Xvfb did not start" >&2; exit 1; }
done
"$@"
