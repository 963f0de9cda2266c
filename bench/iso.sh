#!/usr/bin/env bash
# headmesh's reconstruction beside scikit-image's marching cubes, on the same 256^3 volume, in
# one run: best of five for each, and the peak memory of a single extraction.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHEADVIEW_BENCH=ON >/dev/null
cmake --build build-bench --target iso_bench -j2 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-bench/bench/iso_bench write "$work/volume.nii"
ours=$(build-bench/bench/iso_bench run "$work/volume.nii" 0 5)
# Debian's own python3, which has python3-skimage, whatever python3 comes first on PATH.
theirs=$(/usr/bin/python3 bench/iso_skimage.py "$work/volume.nii" 0 5)
single=$(build-bench/bench/iso_bench run "$work/volume.nii" 0 1)
echo "$ours"
echo "$theirs"
echo "$single (one run, for memory)"
python3 - "$ours" "$theirs" "$single" <<'PY'
import sys
def fields(line):
    return {k: float(v) for k, v in (f.split("=") for f in line.split()[1:])}
ours, theirs, single = (fields(a) for a in sys.argv[1:4])
print(f"speed-up over scikit-image: {theirs['seconds'] / ours['seconds']:.2f}x")
allowed = (single["volume_mib"] + single["mesh_mib"]) * 1.2
print(f"peak memory: {single['peak_mib']:.1f} MiB; volume + mesh + 20% = {allowed:.1f} MiB")
PY
