#!/bin/bash
# Whether headmesh's outputs come out closed at the targets people ask for: each INPUT at
# 50 000, 200 000 and 500 000 triangles, the largest piece and every piece, smoothed and not.
# Prints one line a run: the counts of border edges and of edges of three or more faces that
# headmesh names when it refuses an open surface (exit 4), or "closed".
#
#   bench/closed_targets.sh HEADMESH INPUT[:OPTIONS]...
#
# OPTIONS are headmesh's, with commas for spaces: ct.nii:--tissue,skin. A T1-like head to try:
# python3 bench/t1_phantom.py t1.nii SEED.
set -u
headmesh=$1
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for given in "$@"; do
    input=${given%%:*}
    options=""
    [[ $given == *:* ]] && options=${given#*:} && options=${options//,/ }
    for target in 50000 200000 500000; do
        for pieces in "" "--all-pieces"; do
            for smooth in "" "--smooth 0"; do
                # shellcheck disable=SC2086
                "$headmesh" volume "$input" "$out/o.dat" --triangles $target $pieces $smooth \
                    $options >"$out/said" 2>&1
                status=$?
                counts=$(grep -o '([0-9]* border edges, [0-9]* edges of three or more faces' \
                    "$out/said" | tr -d '(')
                [[ $status == 0 ]] && counts="closed"
                echo "$(basename "$input") $options $target ${pieces:-largest} ${smooth:-smoothed}: exit $status, $counts"
            done
        done
    done
done
