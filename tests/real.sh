#!/usr/bin/env bash
# The real-data lane: headmesh on public QA exams of real DICOM, as a user hands them over,
# beside Debian's dcm2niix. Not part of the test command: it needs the mirrors, which CI has
# not, and dcm2niix (installed here where missing, as root).
#   tests/real.sh MIRRORS_DIR [BUILD]      (BUILD: a build with the tests, default build/)
# MIRRORS_DIR holds each repository as the search tool's fetch leaves it
# (MIRRORS_DIR/neurolabusc+NAME/repo, a bare git mirror) or unpacked (MIRRORS_DIR/NAME). Each is
# copied into a temporary folder with its gzipped files inflated (headmesh reads no gzipped
# DICOM); then In/ is handed over whole, and so is each folder directly under In/. For each:
# the default run and `list`; a table of the series chosen, triangles, shells, seconds, and the
# largest distance between a corner of headmesh's volume and the nearest corner of dcm2niix's
# NIfTI of the same series, in LPS millimetres and in voxels, and how far apart the centres of
# their values lie (a mirrored image moves it, though its corners stay); for the GE head CT on
# its headrest (dcm_qa_ct/GE), the share of its skin (--tissue skin) more than 3 mm outside the
# head; and, where the judges are built (tests/judges/), the pairs of triangles of the default
# STL that cross, by CGAL. A missing mirror is skipped with a line. Fails when a run crashes, a
# surface comes out open, a default STL has a crossing, that skin keeps more than 1 % outside
# the head, or `list` fails where the run did not.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: tests/real.sh MIRRORS_DIR [BUILD]" >&2; exit 2; }
mirrors=$(realpath "$1")
build=$(realpath "${2:-$root/build}")
headmesh=$build/headmesh/headmesh
corners=$build/tests/volume_corners
judge=$build/tests/judges/self_intersections
for program in "$headmesh" "$corners"; do
    [ -x "$program" ] || { echo "tests/real.sh: $program is not built (cmake -DHEADVIEW_TESTS=ON)" >&2; exit 2; }
done
if ! command -v dcm2niix >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y -qq --no-install-recommends dcm2niix >/dev/null 2>&1 ||
            { apt-get update -qq && apt-get install -y -qq --no-install-recommends dcm2niix >/dev/null; }
    fi
fi
command -v dcm2niix >/dev/null || echo "tests/real.sh: no dcm2niix; the placement columns stay empty"
/usr/bin/python3 -c 'import scipy' 2>/dev/null ||
    { [ "$(id -u)" = 0 ] && apt-get install -y -qq --no-install-recommends python3-scipy >/dev/null 2>&1; }

names=(dcm_qa_ct dcm_qa_polar dcm_qa_fmap dcm_qa_philips_asl dcm_qa_xa30i dcm_qa_mosaic
    dcm_qa_deident)
# Any other mirror of the same kind that is present.
for found in "$mirrors"/*dcm_qa*; do
    name=$(basename "$found")
    name=${name#*+}
    [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
done

work=$(mktemp -d /tmp/headmesh-real-XXXXXX)
trap 'rm -rf "$work"' EXIT
measure=$work/measure.py
cat >"$measure" <<'EOF'
"""measure.py KIND ...: the lane's figures, from headmesh's outputs and dcm2niix's."""
import glob
import json
import sys


def shells(dat):
    """Connected pieces of a .dat, joined through shared corners."""
    with open(dat) as f:
        numbers = f.read().split()
    n = int(numbers[0])
    at = 1 + 3 * n
    m = int(numbers[at])
    parent = list(range(n))

    def root(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for t in range(m):
        a, b, c = (int(x) - 1 for x in numbers[at + 1 + 3 * t:at + 4 + 3 * t])
        ra, rb, rc = root(a), root(b), root(c)
        parent[rb] = ra
        parent[root(rc)] = ra
    used = set()
    for t in range(m):
        used.add(root(int(numbers[at + 1 + 3 * t]) - 1))
    return len(used)


def record(path):
    r = json.load(open(path))
    s = r.get("dicom_stack", {})
    series = s.get("series_number", "")
    said = f'{series} "{s.get("series_description", "")}" {s.get("modality", "")}'
    if s.get("volumes"):
        said += f' vol {s["volume"]}/{s["volumes"]}'
    return series, said.strip(), r["triangles"], r["closed"]


def nifti_corners(path):
    """The corners of the first volume in LPS, and the centre of its values, weighted as
    volume_corners weighs them."""
    import nibabel
    import numpy
    image = nibabel.load(path)
    shape = image.shape[:3]
    lps = numpy.diag([-1.0, -1.0, 1.0, 1.0]) @ image.affine
    out = []
    for c in range(8):
        ijk = [shape[0] - 1 if c & 1 else 0, shape[1] - 1 if c & 2 else 0,
               shape[2] - 1 if c & 4 else 0, 1]
        out.append((lps @ numpy.array(ijk, dtype=float))[:3])
    data = numpy.asanyarray(image.dataobj, dtype=float)
    data = data.reshape(shape + (-1,))[..., 0]
    w = data - data.min()
    i, j, k = numpy.indices(shape)
    total = w.sum()
    index = [float((w * a).sum() / total) if total > 0 else 0.0 for a in (i, j, k)]
    centre = (lps @ numpy.array(index + [1.0]))[:3]
    return out, centre


def placement(corners_txt, folder, series):
    """The largest distance from a corner of ours to the nearest of dcm2niix's, over its
    files of the same series, taking the file that matches best."""
    lines = open(corners_txt).read().split("\n")
    ours = [[float(x) for x in line.split()] for line in lines[:8]]
    voxel = max(float(x) for x in lines[8].split())
    our_centre = [float(x) for x in lines[9].split()]
    best = None
    # dcm2niix puts what it splits off a series (one polarity of a GE reverse-polarity EPI)
    # into series 1000 more.
    split = [f"{int(series) + 1000}_"] if series.isdigit() else []
    paths = [p for prefix in [f"{series}_"] + split for p in glob.glob(f"{folder}/{prefix}*.nii")]
    for path in paths:
        try:
            theirs, centre = nifti_corners(path)
        except Exception:
            continue
        worst = max(min(sum((a - b) ** 2 for a, b in zip(p, q)) ** 0.5 for q in theirs)
                    for p in ours)
        moved = sum((a - b) ** 2 for a, b in zip(our_centre, centre)) ** 0.5
        if best is None or (worst, moved) < best:
            best = (worst, moved)
    if best is None:
        return ""
    return f"{best[0]:.2f}\t{best[0] / voxel:.2f}\t{best[1]:.2f}"


def outside(stl, folder, series):
    """The share of the STL's corners more than 3 mm outside the head, in the DICOM series as
    stored: the head is the piece above -400 HU, after an in-plane opening of 3.5 mm, that holds
    the most voxels above 300 HU, grown back and filled in plane. A corner between two slices
    is outside when it is so in both."""
    import os
    import struct
    import numpy
    import pydicom
    from scipy import ndimage
    slices = []
    for top, _, names in os.walk(folder):
        for name in names:
            try:
                d = pydicom.dcmread(os.path.join(top, name))
            except Exception:
                continue
            if str(d.get("SeriesNumber", "")) == series and "PixelData" in d:
                slices.append(d)
    o = numpy.array([float(x) for x in slices[0].ImageOrientationPatient])
    row, column = o[:3], o[3:]
    normal = numpy.cross(row, column)
    slices.sort(key=lambda d: numpy.dot([float(x) for x in d.ImagePositionPatient], normal))
    vol = numpy.stack([d.pixel_array * float(d.RescaleSlope) + float(d.RescaleIntercept)
                       for d in slices])
    spacing = float(slices[0].PixelSpacing[0])
    r = int(round(3.5 / spacing))
    y, x = numpy.mgrid[-r:r + 1, -r:r + 1]
    disk = x * x + y * y <= r * r
    tissue = vol > -400
    opened = numpy.stack([ndimage.binary_opening(s, disk) for s in tissue])
    label, _ = ndimage.label(opened)
    bone = numpy.bincount(label.ravel(), weights=(vol > 300).ravel())
    bone[0] = -1
    head = label == numpy.argmax(bone)
    dist = numpy.stack([ndimage.distance_transform_edt(~ndimage.binary_fill_holes(
        ndimage.binary_dilation(h, disk) & t)) * spacing for h, t in zip(head, tissue)])
    corner = numpy.array([[float(x) for x in d.ImagePositionPatient] for d in slices])
    along = corner @ normal
    data = open(stl, "rb").read()
    n = struct.unpack("<I", data[80:84])[0]
    kind = numpy.dtype([("n", "<3f4"), ("v", "<9f4"), ("a", "<u2")])
    points = numpy.unique(numpy.frombuffer(data[84:], kind, n)["v"].reshape(-1, 3), axis=0)
    above = numpy.clip(numpy.searchsorted(along, points @ normal), 1, len(along) - 1)

    def at(k):
        rel = points - corner[k]
        i = numpy.clip(numpy.rint(rel @ row / spacing).astype(int), 0, vol.shape[2] - 1)
        j = numpy.clip(numpy.rint(rel @ column / spacing).astype(int), 0, vol.shape[1] - 1)
        return dist[k, j, i]

    d = numpy.minimum(at(above - 1), at(above))
    return f"{100 * numpy.mean(d > 3):.2f}"


kind = sys.argv[1]
if kind == "outside":
    print(outside(sys.argv[2], sys.argv[3], sys.argv[4]))
elif kind == "record":
    series, said, triangles, closed = record(sys.argv[2])
    print(f"{series}\t{said}\t{triangles}\t{'closed' if closed else 'OPEN'}")
elif kind == "shells":
    print(shells(sys.argv[2]))
elif kind == "placement":
    print(placement(sys.argv[2], sys.argv[3], sys.argv[4]))
EOF

failed=0
row() { printf '%-44s %-44s %9s %6s %7s %8s %6s %8s %6s\n' "$@"; }
row exam "chosen series" triangles shells seconds "mm off" voxels "centre" "pairs"
one() { # LABEL FOLDER
    local label=$1 exam=$2 out=$work/out/$1
    mkdir -p "$out" "$out/nifti"
    local began ended status
    began=$(date +%s.%N)
    "$headmesh" volume "$exam" "$out/head.dat" >"$out/log" 2>&1
    status=$?
    ended=$(date +%s.%N)
    local seconds
    seconds=$(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
    "$headmesh" list "$exam" >"$out/list" 2>&1
    local listed=$?
    if [ "$status" != 0 ]; then
        row "$label" "refused ($status): $(tail -1 "$out/log" | sed 's/^headmesh: [^:]*: //' | cut -c1-60)" "" "" "$seconds" "" "" ""
        if [ "$status" -ge 4 ]; then failed=1; fi
        return
    fi
    [ "$listed" = 0 ] || { echo "  list failed: $(tail -1 "$out/list")"; failed=1; }
    local series said triangles closed shells placed=""
    IFS=$'\t' read -r series said triangles closed < <(/usr/bin/python3 "$measure" record "$out/head.dat.json")
    [ "$closed" = closed ] || failed=1
    shells=$(/usr/bin/python3 "$measure" shells "$out/head.dat")
    if command -v dcm2niix >/dev/null && "$corners" "$exam" >"$out/corners" 2>/dev/null; then
        dcm2niix -z n -f '%s_%p' -o "$out/nifti" "$exam" >/dev/null 2>&1
        placed=$(/usr/bin/python3 "$measure" placement "$out/corners" "$out/nifti" "$series")
    fi
    local mm="" voxels="" centre="" pairs=""
    [ -n "$placed" ] && IFS=$'\t' read -r mm voxels centre <<<"$placed"
    # The default STL, judged by CGAL where the judges are built: crossing pairs.
    if [ -x "$judge" ] && "$headmesh" volume "$exam" "$out/head.stl" >/dev/null 2>&1; then
        pairs=$("$judge" "$out/head.stl" | awk '$1 == "pairs" { print $2 }')
        [ "$pairs" = 0 ] || failed=1
    fi
    row "$label" "$(echo "$said" | cut -c1-44)" "$triangles" "$shells" "$seconds" "$mm" "$voxels" "$centre" "$pairs"
    # A real head CT on its headrest: its skin leaves the headrest and the table behind.
    if [ "$label" = dcm_qa_ct/GE ] && "$headmesh" volume "$exam" "$out/skin.stl" --tissue skin >/dev/null 2>&1; then
        local share
        share=$(/usr/bin/python3 "$measure" outside "$out/skin.stl" "$exam" "$series")
        echo "  skin: ${share:-?} % of its corners more than 3 mm outside the head (at most 1 %)"
        awk -v s="${share:-100}" 'BEGIN { exit !(s > 1) }' && failed=1
    fi
}

for name in "${names[@]}"; do
    copy=$work/$name
    if [ -d "$mirrors/neurolabusc+$name/repo" ]; then
        mkdir -p "$copy"
        git --git-dir="$mirrors/neurolabusc+$name/repo" archive HEAD In 2>/dev/null | tar -x -C "$copy" ||
            { echo "$name: skipped: its mirror holds no In/"; continue; }
    elif [ -d "$mirrors/$name/In" ]; then
        mkdir -p "$copy" && cp -r "$mirrors/$name/In" "$copy/"
    else
        echo "$name: skipped: no mirror at $mirrors/neurolabusc+$name/repo or $mirrors/$name"
        continue
    fi
    find "$copy" -name '*.gz' -exec gunzip -f {} + 2>/dev/null
    one "$name" "$copy/In"
    for exam in "$copy"/In/*/; do
        [ -d "$exam" ] && one "$name/$(basename "$exam")" "$exam"
    done
done
[ "$failed" = 0 ] && echo "real data: no crash, every surface closed" ||
    echo "real data: FAILED (a crash, an open surface or a failed list; see above)"
exit "$failed"
