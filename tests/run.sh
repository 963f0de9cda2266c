#!/usr/bin/env bash
# Runs every test of the build folder given (default: build). Tests that open windows need an
# X display; without one, a private Xvfb is started for the run and stopped after it.
set -euo pipefail
build=${1:-build}
"$(dirname "$0")/../tools/with-xvfb.sh" ctest --test-dir "$build" --output-on-failure -j2
