#!/usr/bin/env bash
# Every check of the project, from a fresh clone: installs what is missing, then builds and
# runs the whole suite twice, plainly (with the viewer under valgrind's memcheck) and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes the mesh loader and headmesh's
# volume readers briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
# Line tables (-g1) are all that the sanitizers' reports need; full debug information would
# add a fifth to each build.
flags=(-DHEADVIEW_TESTS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
cmake -S . -B build "${flags[@]}"
cmake --build build -j2
tests/run.sh build
cmake -S . -B build-asan "${flags[@]}" -DHEADVIEW_SANITIZE=ON
cmake --build build-asan -j2
tests/run.sh build-asan
tests/fuzz/run.sh 25 mesh_fuzz
tests/fuzz/run.sh 15 volume_fuzz
