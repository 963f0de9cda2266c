#!/usr/bin/env bash
# Judges that are not ours, on the default outputs of real heads and of an MR phantom with thin
# folds: CGAL's self-intersection test on each STL, admesh's count of parts on it (without
# repairing first: --exact --normal-directions, which counts them), the shells that tests/mesh_files.py finds, and lib3mf's strict read of each
# 3MF.
#   tests/judges/run.sh BUILD
# BUILD holds headmesh and the judges (tests/judges/). The real heads come from Debian's
# invesalius-examples (a CT, written as a DICOM series by bench/cranium.py, as bone and as
# skin) and mricron-data (ch2, an MR); a package that is missing is skipped with a line.
# Fails on any crossing pair, on a skin or an MR of more than one part or shell, or on a 3MF
# that the strict read refuses.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
headmesh=$build/headmesh/headmesh
judges=$build/tests/judges
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

inputs=()
inv3=/usr/share/doc/invesalius-examples/examples/Cranium.inv3
if [ -f "$inv3" ]; then
    /usr/bin/python3 "$root/bench/cranium.py" --dicom "$work/ct" --as-scanned "$inv3" >/dev/null &&
        inputs+=("ct-bone|$work/ct|" "ct-skin|$work/ct|--tissue skin")
else
    echo "skipped the real CT: invesalius-examples is not installed"
fi
ch2=/usr/share/mricron/templates/ch2.nii.gz
if [ -f "$ch2" ]; then inputs+=("ch2|$ch2|"); else
    echo "skipped ch2: mricron-data is not installed"
fi
"$judges/t1_phantom" "$work/t1.nii" && inputs+=("t1-phantom|$work/t1.nii|")

printf '%-12s %8s %6s %6s %7s %8s  %s\n' head triangles shells parts pairs "spot mm" "3MF strict"
for entry in "${inputs[@]}"; do
    IFS='|' read -r name input options <<<"$entry"
    # shellcheck disable=SC2086
    for format in stl 3mf; do
        "$headmesh" volume "$input" "$work/$name.$format" $options >"$work/$name.$format.log" 2>&1 ||
            { fail "$name.$format: headmesh said $(tail -1 "$work/$name.$format.log")"; continue 2; }
    done
    stl=$work/$name.stl
    judged=$("$judges/self_intersections" "$stl")
    pairs=$(awk '$1 == "pairs" { print $2 }' <<<"$judged")
    spot=$(awk '$1 == "largest_spot_mm" { print $2 }' <<<"$judged")
    read_back=$(/usr/bin/python3 "$root/tests/mesh_files.py" "$stl")
    shells=$(awk '$1 == "shells" { print $2 }' <<<"$read_back")
    triangles=$(awk '$1 == "triangles" { print $2 }' <<<"$read_back")
    parts=$(admesh --exact --normal-directions "$stl" 2>/dev/null | awk '/Number of parts/ { print $5 }')
    strict=$("$judges/three_mf_strict" "$work/$name.3mf" 2>&1)
    verdict=$([ $? = 0 ] && echo "read" || echo "$strict" | head -1)
    printf '%-12s %8s %6s %6s %7s %8s  %s\n' "$name" "$triangles" "$shells" "${parts:-?}" "$pairs" "$spot" "$verdict"
    [ "$pairs" = 0 ] || fail "$name: $pairs pairs of triangles cross"
    [ "$verdict" = read ] || fail "$name.3mf: lib3mf's strict read refused it"
    if [ "$name" != ct-bone ]; then
        [ "$shells" = 1 ] || fail "$name: $shells shells, not one"
        [ "${parts:-1}" = 1 ] || fail "$name: admesh counts $parts parts, not one"
    fi
done
[ "$failed" = 0 ] && echo "every output is one clean shell as the judges see it"
exit "$failed"
