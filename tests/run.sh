#!/usr/bin/env bash
# Runs every test of the build folder given (default: build); arguments after the folder go to
# ctest, such as `-R Hostile --repeat until-fail:10`. Tests that open windows need an X display;
# without one, a private Xvfb is started for the run and stopped after it.
# A folder configured with HEADVIEW_SANITIZE gets the sanitizers' settings described below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
shift || true
settings=()
if grep -q '^HEADVIEW_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    # Mesa's driver is unloaded at exit, before LeakSanitizer names the stacks of its blocks;
    # preloaded, it stays, so its own blocks can be told apart (tests/lsan.supp) from ours.
    # The runtime then no longer comes first, which ASan would otherwise refuse.
    driver=""
    for candidate in /usr/lib/*/dri/swrast_dri.so; do
        [ -e "$candidate" ] && driver=$candidate && break
    done
    if [ -z "$driver" ]; then
        echo "tests/run.sh: Mesa's software driver (swrast_dri.so) is missing; install" \
             "libgl1-mesa-dri (scripts/install-deps.sh --test)" >&2
        exit 1
    fi
    # A copy that every user can read: some tests run the viewer as nobody, who may not be
    # able to enter the clone's folder.
    suppressions=$(mktemp /tmp/headview-lsan-XXXXXX.supp)
    trap 'rm -f "$suppressions"' EXIT
    cp "$root/tests/lsan.supp" "$suppressions"
    chmod 644 "$suppressions"
    settings=(env "LD_PRELOAD=$driver"
              "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:detect_stack_use_after_return=1"
              "LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=0"
              "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi
"$root/scripts/with-xvfb.sh" ${settings[@]+"${settings[@]}"} \
    ctest --test-dir "$build" --output-on-failure -j2 "$@"
