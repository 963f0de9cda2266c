#!/usr/bin/env bash
# Rebuilds data/dataTest.dat, the bundled head: the bone surface of the head CT of Debian's
# invesalius-examples (Cranium.inv3, 256 x 256 x 108 voxels), with headmesh's defaults and
# 40 000 triangles, few enough for the viewer's tests and CI to draw many frames of it.
#   scripts/make-sample.sh
# Writes the CT as a DICOM series into samples/ first (scripts/sample-scans.sh, which installs
# the package where it is missing). Needs headmesh built in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/sample-scans.sh"
"$root/build/headmesh/headmesh" volume "$root/samples/cranium-dicom" "$root/data/dataTest.dat" \
    --triangles 40000 --no-record
