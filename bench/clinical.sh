#!/usr/bin/env bash
# headmesh on what clinics deliver, beside dcm2niix converting the same folders: the public
# head CT as a folder of 432 DICOM files (bench/cranium.py --dicom), the same CT as a NIfTI
# (the bench CT that every other row is held to), and each public QA exam whose mirror is
# present (MIRRORS_DIR as tests/real.sh takes it). For each: the default run to a .dat, and
# --tissue skin for a CT, three rounds alternating with dcm2niix -z n after one untimed
# warm-up of each; the medians, the peak memory, and the steps of one run (--times).
#   bench/clinical.sh [MIRRORS_DIR] [BUILD]   (BUILD: default build/, built with headmesh)
# A missing mirror is skipped with a line. Prints a Markdown table for docs/performance.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirrors=$(realpath "${1:-/nonexistent}" 2>/dev/null || echo /nonexistent)
build=$(realpath "${2:-$root/build}")
headmesh=$build/headmesh/headmesh
[ -x "$headmesh" ] || { echo "bench/clinical.sh: $headmesh is not built" >&2; exit 2; }
command -v dcm2niix >/dev/null || { echo "bench/clinical.sh: needs dcm2niix (apt-get install dcm2niix)" >&2; exit 2; }
work=$(mktemp -d /tmp/headmesh-clinical-XXXXXX)
trap 'rm -rf "$work"' EXIT

# label seconds MiB: one timed run of the command, its output removed first.
timed() {
    rm -rf "$work/out.dat" "$work/out.dat.json" "$work/nii"
    mkdir -p "$work/nii"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
        { echo "failed: $*" >&2; sed 's/^/  /' "$work/err" >&2; return 1; }
    read -r seconds kib <"$work/time"
    echo "$seconds $((kib / 1024))"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

# name folder [options]: one row.
row() {
    local name=$1 input=$2
    shift 2
    local h=() d=() mem=0 t m
    timed "$headmesh" volume "$input" "$work/out.dat" "$@" >/dev/null || return 0
    [ -d "$input" ] && { timed dcm2niix -z n -o "$work/nii" "$input" >/dev/null || true; }
    for _ in 1 2 3; do
        read -r t m < <(timed "$headmesh" volume "$input" "$work/out.dat" "$@")
        h+=("$t")
        mem=$((m > mem ? m : mem))
        if [ -d "$input" ]; then
            read -r t m < <(timed dcm2niix -z n -o "$work/nii" "$input")
            d+=("$t")
        fi
    done
    "$headmesh" volume "$input" "$work/out.dat" --times "$@" 2>"$work/times" >/dev/null
    local steps
    steps=$(grep '^time:' "$work/times" | grep -v 'in all' |
        awk '{ n = $2; for (i = 3; i < NF - 1; i++) n = n " " $i; print $(NF - 1) "\t" n }' |
        sort -gr | head -3 | awk -F'\t' '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')
    local hm dm ratio
    hm=$(median "${h[@]}")
    dm=$([ ${#d[@]} -gt 0 ] && median "${d[@]}" || echo "")
    ratio=$([ -n "$dm" ] && awk -v a="$hm" -v b="$dm" 'BEGIN { printf "%.1f×", a / b }' || echo "")
    echo "| $name${*:+ (\`$*\`)} | $hm s | $mem MiB | ${dm:+$dm s} | $ratio | $steps |"
}

echo "bench/clinical.sh on $(date +%F), $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "| delivery | headmesh (median of 3) | peak | dcm2niix (median of 3) | against dcm2niix | largest steps (s) |"
echo "|---|---|---|---|---|---|"
/usr/bin/python3 "$root/bench/cranium.py" "$work/ct.nii" >/dev/null
/usr/bin/python3 "$root/bench/cranium.py" --dicom "$work/ct-dicom" >/dev/null
row "bench CT, NIfTI 512 × 512 × 432" "$work/ct.nii" --iso 300
row "bench CT, 432 DICOM files" "$work/ct-dicom" --iso 300
for name in dcm_qa_ct dcm_qa_deident dcm_qa_fmap dcm_qa_philips_asl dcm_qa_polar dcm_qa_mosaic \
    dcm_qa_xa30i; do
    copy=$work/$name
    if [ -d "$mirrors/neurolabusc+$name/repo" ]; then
        mkdir -p "$copy"
        git --git-dir="$mirrors/neurolabusc+$name/repo" archive HEAD In 2>/dev/null | tar -x -C "$copy" ||
            { echo "$name: skipped: its mirror holds no In/" >&2; continue; }
    elif [ -d "$mirrors/$name/In" ]; then
        mkdir -p "$copy" && cp -r "$mirrors/$name/In" "$copy/"
    else
        echo "$name: skipped: no mirror at $mirrors" >&2
        continue
    fi
    find "$copy" -name '*.gz' -exec gunzip -f {} + 2>/dev/null || true
    row "$name" "$copy/In"
    [ "$name" = dcm_qa_ct ] && row "$name/GE" "$copy/In/GE" --tissue skin
    rm -rf "$copy"
done
