#!/usr/bin/env bash
# headmesh end to end on a full-size CT beside VTK's pipeline (NIfTI reader, flying edges with
# its default threads, binary PLY writer), in one run: three runs of each, alternating, with
# the wall time and peak memory of each process measured from outside by GNU time.
#   bench/ct.sh [VOLUME.nii]
# Without a volume, bench/ct_phantom.py writes a 512 x 512 x 432 head phantom.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHEADVIEW_BENCH=ON >/dev/null
cmake --build build-bench --target headmesh -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
volume=${1:-}
if [ -z "$volume" ]; then
    volume=$work/ct.nii
    /usr/bin/python3 bench/ct_phantom.py "$volume"
fi
measure() { # label command...: prints "label seconds peak_MiB"
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
        { cat "$work/err" >&2; exit 1; }
    read -r seconds kib <"$work/time"
    echo "$label $seconds $((kib / 1024))"
}
for run in 1 2 3; do
    measure headmesh build-bench/headmesh/headmesh volume "$volume" "$work/out.dat" \
        --iso 300 --triangles 0 --all-pieces
    measure vtk /usr/bin/python3 bench/vtk_pipeline.py "$volume" "$work/out.ply" 300
    measure headmesh-200k build-bench/headmesh/headmesh volume "$volume" "$work/out.dat" --iso 300
    measure headmesh-largest build-bench/headmesh/headmesh volume "$volume" "$work/out.dat" \
        --iso 300 --triangles 0
done | tee "$work/runs"
echo "stages of one run of each, as headmesh --times reports them:"
for options in "--triangles 0 --all-pieces" ""; do
    echo "headmesh volume --iso 300 $options"
    # shellcheck disable=SC2086
    build-bench/headmesh/headmesh volume "$volume" "$work/out.dat" --iso 300 $options --times \
        2>&1 >/dev/null | grep '^time:'
done
/usr/bin/python3 - "$work/runs" "$volume" <<'PY'
import os, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, seconds, mib = line.split()
    runs.setdefault(label, []).append((float(seconds), int(mib)))
def best(label):
    return min(s for s, _ in runs[label]), max(m for _, m in runs[label])
ours, ours_mib = best("headmesh")
theirs, theirs_mib = best("vtk")
simplified, _ = best("headmesh-200k")
largest, _ = best("headmesh-largest")
print(f"headmesh {ours:.2f} s, {ours_mib} MiB peak; VTK {theirs:.2f} s, {theirs_mib} MiB peak")
print(f"headmesh is {theirs / ours:.2f}x VTK's speed")
print(f"default run (largest piece, simplified to 200 000 triangles): {simplified:.2f} s; "
      f"the largest piece unsimplified: {largest:.2f} s; simplifying and writing the smaller "
      f"file instead of the larger: {simplified - largest:+.2f} s "
      f"({100 * (simplified - largest) / simplified:.0f} % of the default run)")
PY
