#!/usr/bin/env bash
# headmesh end to end on a full-size CT beside VTK's pipelines, in one run: three runs of
# each (VTK's default pipeline, a minute long, once), alternating, with the wall time, peak memory, time in the kernel and page faults of
# each process measured from outside by GNU time, then the stages of one run of each. What
# varies from one two-core machine to the next is printed first: the CPU, the kernel's
# transparent huge pages, the cores and the load.
#   raw:     headmesh --smooth 0 --triangles 0 --all-pieces --no-record, against VTK's NIfTI reader,
#            flying edges and binary PLY writer;
#   default: headmesh with its defaults (largest piece, smoothing, 200 000 triangles), against
#            VTK's flying edges, largest region, windowed-sinc smoothing, quadric decimation
#            to 200 000 triangles and binary PLY writer (bench/vtk_pipeline.py --default).
#   dicom:   headmesh's default run from a folder of the same CT as one DICOM file a slice,
#            against dcm2niix converting that folder to NIfTI (a reference for reading only).
#   bench/ct.sh [VOLUME.nii]
# Without a volume, the real head CT of Debian's invesalius-examples, resampled to
# 512 x 512 x 432 (bench/cranium.py), and its DICOM folder; with a volume, no DICOM race.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHEADVIEW_BENCH=ON >/dev/null
cmake --build build-bench --target headmesh -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
volume=${1:-}
dicom=""
if [ -z "$volume" ]; then
    volume=$work/ct.nii
    /usr/bin/python3 bench/cranium.py "$volume"
    dicom=$work/dicom
    /usr/bin/python3 bench/cranium.py --dicom "$dicom" >/dev/null
fi
echo "cpu: $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null)"
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
measure() { # label command...: prints "label seconds peak_MiB kernel_s minor_faults"
    local label=$1
    shift
    # Each run writes a new file, as a cohort's runs do: replacing the last run's output
    # would add the freeing of its pages (165 MB of text after a raw run) to the next run.
    rm -f "$work/out.dat" "$work/out.ply"
    /usr/bin/time -f "%e %M %S %R" -o "$work/time" "$@" >/dev/null 2>"$work/err.$label" ||
        { cat "$work/err.$label" >&2; exit 1; }
    read -r seconds kib kernel faults <"$work/time"
    echo "$label $seconds $((kib / 1024)) $kernel $faults"
}
headmesh=build-bench/headmesh/headmesh
raw="--iso 300 --smooth 0 --triangles 0 --all-pieces --no-record"
for run in 1 2 3; do
    # shellcheck disable=SC2086
    measure headmesh-raw "$headmesh" volume "$volume" "$work/out.dat" $raw
    measure vtk-raw /usr/bin/python3 bench/vtk_pipeline.py "$volume" "$work/out.ply" 300
    measure headmesh-default "$headmesh" volume "$volume" "$work/out.dat" --iso 300
    # VTK's default pipeline takes about a minute: once.
    [ "$run" = 1 ] && measure vtk-default /usr/bin/python3 bench/vtk_pipeline.py "$volume" \
        "$work/out.ply" 300 --default
    if [ -n "$dicom" ]; then
        measure headmesh-dicom "$headmesh" volume "$dicom" "$work/out.dat" --iso 300
        rm -rf "$work/nifti" && mkdir "$work/nifti"
        measure dcm2niix-dicom dcm2niix -z n -o "$work/nifti" "$dicom"
    fi
done | tee "$work/runs"
echo "stages of one run of each:"
for options in "$raw" "--iso 300"; do
    echo "headmesh volume $options"
    # shellcheck disable=SC2086
    rm -f "$work/out.dat"
    "$headmesh" volume "$volume" "$work/out.dat" $options --times 2>&1 >/dev/null | grep '^time:'
done
if [ -n "$dicom" ]; then
    echo "headmesh volume DICOM-FOLDER --iso 300"
    rm -f "$work/out.dat"
    "$headmesh" volume "$dicom" "$work/out.dat" --iso 300 --times 2>&1 >/dev/null | grep '^time:'
fi
echo "vtk_pipeline.py --default (its timed run)"
cat "$work/err.vtk-default"
/usr/bin/python3 - "$work/runs" <<'PY'
import sys
runs = {}
import statistics
for line in open(sys.argv[1]):
    label, seconds, mib, kernel, faults = line.split()
    runs.setdefault(label, []).append((float(seconds), int(mib), float(kernel), int(faults)))
def median(label, field):
    return statistics.median(r[field] for r in runs[label])
for kind, reference in (("raw", "vtk"), ("default", "vtk"), ("dicom", "dcm2niix")):
    if "headmesh-" + kind not in runs:
        continue
    ours, theirs = "headmesh-" + kind, reference + "-" + kind
    print(f"{kind}: headmesh {median(ours, 0):.2f} s, {median(ours, 1):.0f} MiB peak, "
          f"{median(ours, 2):.2f} s in the kernel, {median(ours, 3):.0f} page faults; "
          f"{reference} {median(theirs, 0):.2f} s, {median(theirs, 1):.0f} MiB peak; "
          f"headmesh is {median(theirs, 0) / median(ours, 0):.2f}x {reference}'s speed in "
          f"{median(ours, 1) / median(theirs, 1):.0%} of its memory (medians of "
          f"{len(runs[ours])})")
PY
