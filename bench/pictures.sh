#!/usr/bin/env bash
# headmesh picture against the default run it draws, and the workflow's report of a cohort in
# a real browser: three rounds each, medians.
#   bench/pictures.sh [BUILD]      (BUILD: default build/, built with headmesh)
# The head is the CT of invesalius-examples (scripts/sample-scans.sh writes it), 200 000
# triangles as the default run makes them; the cohort is 200 copies of its results, one of
# them refused, opened from the disk in headless Chromium by Selenium (bench/report_open.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
headmesh=$build/headmesh/headmesh
[ -d "$root/samples/cranium-dicom" ] || "$root/scripts/sample-scans.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
seconds() { /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }
run=() dat=() stl=()
for _ in 1 2 3; do
    run+=("$(seconds "$headmesh" volume "$root/samples/cranium-dicom" "$work/head.dat")")
    "$headmesh" volume "$root/samples/cranium-dicom" "$work/head.stl" >/dev/null 2>&1
    dat+=("$(seconds "$headmesh" picture "$work/head.dat" "$work/face.png")")
    stl+=("$(seconds "$headmesh" picture "$work/head.stl" "$work/face.png")")
done
echo "default run (DICOM folder to .dat): $(median "${run[@]}") s"
echo "picture of its .dat, face view 640 x 480: $(median "${dat[@]}") s"
echo "picture of its .stl (read by assimp, as check reads it): $(median "${stl[@]}") s"
/usr/bin/python3 "$root/bench/report_open.py" "$headmesh" "$work" 200
