#!/usr/bin/env bash
# Fuzzes a target for the given number of seconds (default 60), starting from its committed
# seed corpus:
#   tests/fuzz/run.sh [SECONDS] [TARGET]
#   tests/fuzz/run.sh build TARGET...
# TARGET is mesh_fuzz (the viewer's loader, corpus/), volume_fuzz (headmesh's volume readers,
# volume_corpus/), model_fuzz (headmesh's model import, model_corpus/), delivery_fuzz (ZIPs and
# the grouping of DICOM stacks, delivery_corpus/), dicom_fuzz (the DICOM parse in its
# contained child, dicom_corpus/) or command_fuzz (the whole default volume command,
# command_corpus/ and volume_corpus/); default mesh_fuzz.
# Builds with clang in build-fuzz (with HEADVIEW_FUZZ_BUILT=1, takes it as built). New inputs
# go to build-fuzz/corpus-TARGET; a crash, leak, hang or an allocation beyond 1 GiB leaves its
# input in build-fuzz/artifacts and fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_targets() {
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DHEADVIEW_FUZZ=ON -DHEADVIEW_TESTS=OFF \
          >/dev/null
    cmake --build build-fuzz --target "$@" -j2 >/dev/null
}
# tests/fuzz/run.sh build TARGET...: only builds them.
if [ "${1:-}" = build ]; then
    shift
    build_targets "$@"
    exit 0
fi
seconds=${1:-60}
target=${2:-mesh_fuzz}
options=()
case "$target" in
mesh_fuzz) seeds=tests/fuzz/corpus ;;
volume_fuzz) seeds=tests/fuzz/volume_corpus ;;
# assimp leaks on some of its own error paths (a malformed STL facet, for one), and some of
# its readers never finish on some malformed headers (one PLY header, for one; headmesh ends
# such an import after its time budget). Those are not ours to fix: for this target leaks are
# not checked, and the inputs run in a child process whose hangs are recorded in the
# artifacts and skipped. A crash, a sanitizer report or an allocation beyond the limit still
# fails the run.
model_fuzz) seeds=tests/fuzz/model_corpus
            options=(-detect_leaks=0 -fork=1 -ignore_timeouts=1 -ignore_ooms=0 -ignore_crashes=0)
            export ASAN_OPTIONS=detect_leaks=0 ;;
delivery_fuzz) seeds=tests/fuzz/delivery_corpus ;;
# GDCM parses in a child process that headmesh forks for each delivery; its crashes, hangs and
# allocations are headmesh's to contain, and each input costs a fork, so inputs are few and
# small. The child is a copy of the fuzzer, whose own malloc limit would report the child's
# allocations as the input's: headmesh's budget and time limit (3 s an item in this build)
# bound the child instead, and the input's time limit covers a few such items.
dicom_fuzz) seeds=tests/fuzz/dicom_corpus
            options=(-max_len=65536 -timeout=60 -malloc_limit_mb=1000000) ;;
# The whole command, from the volume readers' seeds and its own (NaN, infinite and constant
# volumes, an Enhanced CT, a ZIP of a series). Its DICOM inputs are parsed in a child as
# dicom_fuzz's are, so the child's allocations are bounded by headmesh's budget, not
# libFuzzer's malloc limit; the volume readers keep theirs under volume_fuzz.
command_fuzz) seeds="tests/fuzz/command_corpus tests/fuzz/volume_corpus"
            options=(-max_len=65536 -timeout=60 -malloc_limit_mb=1000000) ;;
*) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
# Two runs at once (tests/all.sh) share the build: it is made first, and then taken as made.
[ "${HEADVIEW_FUZZ_BUILT:-0}" = 1 ] || build_targets "$target"
mkdir -p "build-fuzz/corpus-$target" build-fuzz/artifacts
"build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    ${options[@]+"${options[@]}"} \
    "build-fuzz/corpus-$target" $seeds
