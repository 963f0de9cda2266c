#!/usr/bin/env bash
# Writes two public scans to try headmesh on into samples/ in the clone:
#   samples/cranium-dicom/   a head CT as a DICOM series: Debian's invesalius-examples
#                            (Cranium.inv3, an InVesalius project of 108 slices of 256 x 256)
#                            written one CT file a slice
#   samples/ch2.nii.gz       an MR head (the Colin 27 average, "ch2") from Debian's mricron-data
# Installs those two packages, python3-numpy and python3-pydicom where they are missing (as
# root, or with sudo). Run from anywhere; samples/ is not tracked by git.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
samples=$root/samples
inv3=/usr/share/doc/invesalius-examples/examples/Cranium.inv3
ch2=/usr/share/mricron/templates/ch2.nii.gz

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
missing=()
for package in invesalius-examples mricron-data python3-numpy python3-pydicom; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing ${missing[*]}"
    # apt's own notes only when the install fails.
    log=$(mktemp)
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
        --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    rm -f "$log"
fi

mkdir -p "$samples"
# Written beside, then moved in whole: an interrupted run leaves no half series.
rm -rf "$samples/cranium-dicom" "$samples/.cranium-dicom"
/usr/bin/python3 "$root/bench/cranium.py" --dicom "$samples/.cranium-dicom" --as-scanned "$inv3" \
    >/dev/null
mv "$samples/.cranium-dicom" "$samples/cranium-dicom"
echo "$samples/cranium-dicom: the CT of invesalius-examples, one DICOM file a slice"
cp "$ch2" "$samples/ch2.nii.gz"
echo "$samples/ch2.nii.gz: the MR head of mricron-data"
