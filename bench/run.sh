#!/usr/bin/env bash
# Measures loading, memory, drawing and the time to the first frame, as docs/performance.md
# reports them: builds the benchmarks in build-bench (Release), makes the test meshes, runs
# everything with five repetitions, prints the tables and draws docs/load-time.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHEADVIEW_BENCH=ON >/dev/null
cmake --build build-bench -j2 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for faces in 100000 1000000 4000000; do
    build-bench/bench/meshgen "$faces" "$work/torus-$faces.dat"
done

# Repetitions interleaved at random, so that a slow spell of the machine falls on all alike.
runs=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
      --benchmark_enable_random_interleaving=true)
build-bench/bench/load_bench "${runs[@]}" --benchmark_out="$work/load.json" \
    "$work"/torus-{100000,1000000,4000000}.dat >&2
for _ in 1 2 3 4 5; do
    build-bench/bench/load_peak "$work/torus-1000000.dat"
done >"$work/peak.jsonl"
scripts/with-xvfb.sh bash -c "
    build-bench/bench/draw_bench --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_out='$work/draw.json' >&2
    LP_NUM_THREADS=0 build-bench/bench/draw_bench --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_out='$work/draw-serial.json' >&2
    build-bench/bench/first_frame build-bench/headview '$work/torus-1000000.dat' 5 >'$work/first.txt'"
python3 bench/report.py "$work" docs/load-time.png
