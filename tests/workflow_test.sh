#!/usr/bin/env bash
# The workflow (workflow/Snakefile) on a small archive, with the real headmesh and Snakemake:
# two NIfTI heads (one .nii.gz), an MR series as a folder and as a ZIP, a damaged NIfTI, a
# hidden file and a MetaImage data file. Checks the layout and summary.tsv, the refused row, that
# a second run does nothing, that an interrupted run leaves no partial file and resumes, and
# that two deliveries of one name are refused before any work.
#   tests/workflow_test.sh HEADMESH
set -euo pipefail
headmesh=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
in=$work/in out=$work/out
mkdir -p "$in"
fail() { echo "workflow test: $*" >&2; exit 1; }
snake() {
    snakemake --snakefile "$root/workflow/Snakefile" --cores 2 --keep-going --rerun-incomplete \
        --config deliveries="$in" results="$out" headmesh="$headmesh" formats="dat stl" "$@"
}

# The archive.
for layout in nifti-sform nifti-qform; do
    mkdir "$work/$layout"
    # The whole output, then its first line: head would end the writer early, and pipefail
    # would report it.
    path=$(/usr/bin/python3 "$root/tests/phantom.py" "$layout" "$work/$layout")
    path=${path%%$'\n'*}
    case "$path" in
    *.nii.gz) cp "$path" "$in/$layout.nii.gz" ;;
    *) cp "$path" "$in/$layout.nii" ;;
    esac
done
/usr/bin/python3 "$root/tests/deliveries.py" multiecho "$in/1.2.840.99.7" >/dev/null
(cd "$in/1.2.840.99.7" && /usr/bin/python3 -m zipfile -c "$in/mr.zip" *)
head -c 200 "$in/nifti-sform.nii" >"$in/damaged.nii"
touch "$in/.DS_Store" "$in/leftover.raw"

# The first run: every delivery has its result, the damaged one refused.
snake >"$work/first.txt" 2>&1 || { cat "$work/first.txt"; fail "the first run failed"; }
for name in nifti-sform nifti-qform 1.2.840.99.7 mr; do
    for file in dataTest.dat dataTest.dat.json head.stl head.stl.json headmesh.log status.json; do
        [ -s "$out/$name/$file" ] || fail "$name/$file is missing"
    done
    "$headmesh" check "$out/$name/dataTest.dat" | grep -q "^closed: yes" ||
        fail "$name/dataTest.dat is not closed"
done
[ ! -e "$out/damaged/dataTest.dat" ] || fail "the damaged delivery has a mesh"
[ ! -e "$out/.DS_Store" ] && [ ! -e "$out/leftover" ] || fail "a file that is no delivery ran"
[ "$(head -1 "$out/summary.tsv")" = \
  "$(printf 'name\tstatus\tmessage\tseries_instance_uid\ttriangles\tenclosed_volume_ml\tseconds')" ] ||
    fail "summary.tsv's header: $(head -1 "$out/summary.tsv")"
[ "$(wc -l <"$out/summary.tsv")" = 6 ] || fail "summary.tsv has not 5 rows: $(cat "$out/summary.tsv")"
grep -qP '^damaged\trefused\tdamaged: ' "$out/summary.tsv" ||
    fail "the damaged delivery's row: $(grep damaged "$out/summary.tsv")"
grep -qP '^mr\tok\t\t1\.2\.[0-9.]+\t[0-9]+\t[0-9.]+\t' "$out/summary.tsv" ||
    fail "the ZIP's row: $(grep '^mr' "$out/summary.tsv")"
! grep -rq "$in" "$out" || fail "a delivery's path is written in the results"
for name in nifti-sform nifti-qform 1.2.840.99.7 mr; do
    for picture in face.png left.png; do
        [ -s "$out/$name/$picture" ] || fail "$name/$picture is missing"
    done
done
[ ! -e "$out/damaged/face.png" ] && [ -e "$out/damaged/pictures.done" ] ||
    fail "the refused delivery's pictures"
[ -s "$out/report.html" ] || fail "report.html is missing"
echo "first run: 4 results, 1 refused"
# The report in a real browser, where the test command installed one.
if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] &&
    /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
    /usr/bin/python3 "$root/tests/report_test.py" "$out" 5 || fail "the report in Chromium"
else
    echo "report in a browser: skipped (chromium, chromium-driver or python3-selenium missing)"
fi

# Nothing new: nothing is done.
stamp=$(stat -c %Y "$out/summary.tsv" "$out"/*/status.json | md5sum)
snake >"$work/second.txt" 2>&1 || { cat "$work/second.txt"; fail "the second run failed"; }
grep -q "Nothing to be done" "$work/second.txt" || { cat "$work/second.txt"; fail "the second run did work"; }
[ "$(stat -c %Y "$out/summary.tsv" "$out"/*/status.json | md5sum)" = "$stamp" ] ||
    fail "the second run changed results"
echo "second run: nothing to be done"

# A new delivery, interrupted while headmesh works on it: no partial file; the next run
# finishes it alone. It is large enough (240^3 voxels, a rough ball) to be caught at work.
/usr/bin/python3 -c "
import sys, numpy as np, nibabel
n = 240
z, y, x = np.ogrid[:n, :n, :n]
r = np.sqrt((x - n / 2) ** 2 + (y - n / 2) ** 2 + (z - n / 2) ** 2)
v = 100 - r + 3 * np.sin(x / 3.0) * np.sin(y / 4.0) * np.sin(z / 5.0)
nibabel.save(nibabel.Nifti1Image(v.astype(np.float32), np.eye(4)), sys.argv[1])
" "$in/added.nii"
# As Ctrl-C does: SIGINT to the whole process group, Snakemake, the job and headmesh alike.
set -m
snake >"$work/third.txt" 2>&1 &
runner=$!
set +m
for _ in $(seq 400); do
    pgrep -f "headmesh volume $in/added.nii" >/dev/null && break
    sleep 0.02
done
pgrep -f "headmesh volume $in/added.nii" >/dev/null || fail "headmesh never ran on the new delivery"
kill -INT -- "-$runner"
wait "$runner" || true
leftovers=$(find "$out" -name '.*' -o -name '*.part')
[ -z "$leftovers" ] || fail "the interrupted run left: $leftovers"
[ ! -e "$out/added/status.json" ] || fail "the interrupted run left a status"
snake >"$work/fourth.txt" 2>&1 || { cat "$work/fourth.txt"; fail "the resumed run failed"; }
[ -s "$out/added/dataTest.dat" ] && [ "$(wc -l <"$out/summary.tsv")" = 7 ] ||
    fail "the resumed run did not finish the new delivery"
[ "$(grep -c '^rule convert:\|^localrule convert:' "$work/fourth.txt")" = 1 ] ||
    fail "the resumed run did more than the new delivery: $(grep -c 'rule convert' "$work/fourth.txt")"
echo "interrupted run: no partial file; resumed with the new delivery alone"

# Two deliveries of one name: refused before any work.
cp "$in/nifti-qform.nii.gz" "$in/twice.nii.gz"
cp "$in/nifti-sform.nii" "$in/twice.nii"
if snake >"$work/fifth.txt" 2>&1; then fail "two deliveries named alike were accepted"; fi
grep -q "two deliveries would share a name" "$work/fifth.txt" || { cat "$work/fifth.txt"; fail "no reason given"; }
[ ! -e "$out/twice" ] || fail "work was done before the names were checked"
echo "two deliveries of one name: refused before any work"
echo "workflow test: passed"
