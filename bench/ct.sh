#!/usr/bin/env bash
# headmesh end to end on a full-size CT beside VTK's pipelines, in one run: three runs of
# each, alternating, with the wall time and peak memory of each process measured from outside
# by GNU time, then the stages of one run of each.
#   raw:     headmesh --smooth 0 --triangles 0 --all-pieces, against VTK's NIfTI reader,
#            flying edges and binary PLY writer;
#   default: headmesh with its defaults (largest piece, smoothing, 200 000 triangles), against
#            VTK's flying edges, largest region, windowed-sinc smoothing, quadric decimation
#            to 200 000 triangles and binary PLY writer (bench/vtk_pipeline.py --default).
#   bench/ct.sh [VOLUME.nii]
# Without a volume, the real head CT of Debian's invesalius-examples, resampled to
# 512 x 512 x 432 (bench/cranium.py).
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
    /usr/bin/python3 bench/cranium.py "$volume"
fi
measure() { # label command...: prints "label seconds peak_MiB"
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
        { cat "$work/err" >&2; exit 1; }
    read -r seconds kib <"$work/time"
    echo "$label $seconds $((kib / 1024))"
}
headmesh=build-bench/headmesh/headmesh
raw="--iso 300 --smooth 0 --triangles 0 --all-pieces"
for run in 1 2 3; do
    # shellcheck disable=SC2086
    measure headmesh-raw "$headmesh" volume "$volume" "$work/out.dat" $raw
    measure vtk-raw /usr/bin/python3 bench/vtk_pipeline.py "$volume" "$work/out.ply" 300
    measure headmesh-default "$headmesh" volume "$volume" "$work/out.dat" --iso 300
    measure vtk-default /usr/bin/python3 bench/vtk_pipeline.py "$volume" "$work/out.ply" 300 \
        --default
done | tee "$work/runs"
echo "stages of one run of each:"
for options in "$raw" "--iso 300"; do
    echo "headmesh volume $options"
    # shellcheck disable=SC2086
    "$headmesh" volume "$volume" "$work/out.dat" $options --times 2>&1 >/dev/null | grep '^time:'
done
echo "vtk_pipeline.py --default"
/usr/bin/python3 bench/vtk_pipeline.py "$volume" "$work/out.ply" 300 --default 2>&1 >/dev/null
/usr/bin/python3 - "$work/runs" <<'PY'
import sys
runs = {}
for line in open(sys.argv[1]):
    label, seconds, mib = line.split()
    runs.setdefault(label, []).append((float(seconds), int(mib)))
def best(label):
    return min(s for s, _ in runs[label]), max(m for _, m in runs[label])
for kind in ("raw", "default"):
    ours, ours_mib = best("headmesh-" + kind)
    theirs, theirs_mib = best("vtk-" + kind)
    print(f"{kind}: headmesh {ours:.2f} s, {ours_mib} MiB peak; VTK {theirs:.2f} s, "
          f"{theirs_mib} MiB peak; headmesh is {theirs / ours:.1f}x VTK's speed in "
          f"{ours_mib / theirs_mib:.0%} of its memory")
PY
