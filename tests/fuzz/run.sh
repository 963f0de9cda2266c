#!/usr/bin/env bash
# Fuzzes the mesh loader for the given number of seconds (default 60), starting from the
# committed seed corpus. Builds the target with clang in build-fuzz. New inputs go to
# build-fuzz/corpus; a crash, leak or hang leaves its input in build-fuzz/artifacts and fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DHEADVIEW_FUZZ=ON -DHEADVIEW_TESTS=OFF >/dev/null
cmake --build build-fuzz --target mesh_fuzz -j2 >/dev/null
mkdir -p build-fuzz/corpus build-fuzz/artifacts
build-fuzz/tests/fuzz/mesh_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    build-fuzz/corpus tests/fuzz/corpus
