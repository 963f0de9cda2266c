#!/usr/bin/env bash
# Every check of the project, from a fresh clone: installs what is missing, then builds and
# runs the whole suite twice, plainly (with the viewer under valgrind's memcheck) and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes the mesh loader and headmesh's
# volume readers briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake -S . -B build -DHEADVIEW_TESTS=ON
cmake --build build -j2
tests/run.sh build
cmake -S . -B build-asan -DHEADVIEW_TESTS=ON -DHEADVIEW_SANITIZE=ON
cmake --build build-asan -j2
tests/run.sh build-asan
tests/fuzz/run.sh 25 mesh_fuzz
tests/fuzz/run.sh 15 volume_fuzz
