#!/usr/bin/env bash
# Every check of the project, from a fresh clone: installs what is missing, then builds and
# runs the whole suite twice, plainly (with the viewer under valgrind's memcheck) and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes the mesh loader, headmesh's
# volume readers, its ZIP and DICOM stack code and its contained DICOM parse briefly.
#   tests/all.sh           everything, as CI runs it
#   tests/all.sh --quick   the plain build and its tests, without memcheck, the long run, the
#                          full model table (a model of each folder instead) and fuzzing
# With HEADVIEW_WERROR=1 (as .ci/run sets it) a compiler warning fails the build; a user's
# newer compiler with a new warning does not.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
"") ;;
--quick) quick=true ;;
*) echo "usage: tests/all.sh [--quick]" >&2; exit 2 ;;
esac
scripts/install-deps.sh --test --no-workflow
# The conventions first: a long function or an include against the layering fails in seconds.
scripts/check-conventions.sh
# The workflow engine, some seventy Python packages that only the workflow test needs, installs
# while the build runs; the build is configured again once it is in, which adds that test.
workflow_log=$(mktemp)
trap 'rm -f "$workflow_log"' EXIT
scripts/install-deps.sh --workflow >"$workflow_log" 2>&1 &
installing=$!
# Line tables (-g1) are all that the sanitizers' reports need; full debug information would
# add a fifth to each build.
flags=(-DHEADVIEW_TESTS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
werror=OFF
[ "${HEADVIEW_WERROR:-0}" = 1 ] && werror=ON
flags+=("-DCMAKE_COMPILE_WARNING_AS_ERROR=$werror")
cmake -S . -B build "${flags[@]}"
cmake --build build -j2
wait "$installing" || { cat "$workflow_log"; echo "tests/all.sh: the workflow engine did not install" >&2; exit 1; }
cmake -S . -B build >/dev/null
if [ "$quick" = true ]; then
    HEADVIEW_MODEL_SAMPLE=1 tests/run.sh build -E '^(Memcheck|LongRun)\.'
    exit 0
fi
tests/run.sh build
cmake -S . -B build-asan "${flags[@]}" -DHEADVIEW_SANITIZE=ON
cmake --build build-asan -j2
tests/run.sh build-asan
# Every fuzz target built once, then two fuzzers at a time: each is one process, on a core of
# its own, for as long as it would run alone.
tests/fuzz/run.sh build mesh_fuzz volume_fuzz delivery_fuzz dicom_fuzz command_fuzz
export HEADVIEW_FUZZ_BUILT=1
{ tests/fuzz/run.sh 15 mesh_fuzz && tests/fuzz/run.sh 10 delivery_fuzz; } &
other=$!
tests/fuzz/run.sh 10 volume_fuzz
tests/fuzz/run.sh 10 dicom_fuzz
tests/fuzz/run.sh 10 command_fuzz
wait "$other"
