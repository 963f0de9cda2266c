#!/usr/bin/env bash
# Runs every test of the build folder given (default: build). Tests that open windows need an
# X display; without one, a private Xvfb is started for the run and stopped after it.
set -euo pipefail
build=${1:-build}

if [ -z "${DISPLAY:-}" ]; then
    dir=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
    for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    [ -s "$dir/display" ] || { cat "$dir/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(cat "$dir/display")"
fi

ctest --test-dir "$build" --output-on-failure -j2
