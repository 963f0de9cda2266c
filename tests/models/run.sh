#!/usr/bin/env bash
# Runs `headmesh mesh` over every model file of Debian's assimp-testmodels, two at a time,
# each under a time limit and a memory limit, and compares what became of each file with the
# table of expected outcomes beside this script:
#   ok                        exit 0, and `headmesh check` accepts the output
#   refused (CHECK): REASON   exit 1 with one line "headmesh: FILE: REASON"
# CHECK says which check refused the file: assimp's own reader (assimp), headmesh's check of
# the header's counts (counts), of the coordinates (not finite) or of the triangles
# (no triangles), or the child process that runs assimp (crashed, timed out). Anything else (a
# signal, a hang, a sanitizer report, several lines) fails the run, and so does a different
# outcome or CHECK, which shows a change in assimp or in the tool. REASON is kept for the
# reader and not compared: assimp's wording may change with any Debian update.
#   tests/models/run.sh HEADMESH [--update]
set -euo pipefail
headmesh=$1
here=$(cd "$(dirname "$0")" && pwd)
models=/usr/share/assimp/models
[ -d "$models" ] || { echo "assimp-testmodels is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sanitized=false
# Not `ldd | grep -q`: under pipefail, grep's early exit can end ldd by SIGPIPE and the
# pipeline then reads as "no match".
case "$(ldd "$headmesh")" in *libasan*) sanitized=true ;; esac

one() {
    local file=$1 work=$2 headmesh=$3 models=$4
    local name=${file#"$models"/}
    local out="$work/$(echo "$name" | tr '/' '_').dat"
    local err="$out.err"
    local limit="ulimit -v 2097152;" check=("$headmesh" check "$out")
    # The sanitizers' shadow memory needs far more address space than a real run. headmesh has
    # already read its output back with the viewer's loader; the plain build checks it again,
    # and the sanitizer build, where each process costs far more, leaves that to it.
    if [ "$sanitized" = true ]; then
        limit=""
        check=(test -s "$out")
    fi
    set +e
    timeout 120 bash -c "$limit exec \"\$0\" mesh \"\$1\" \"\$2\" --triangles 0" \
        "$headmesh" "$file" "$out" >/dev/null 2>"$err" </dev/null
    local status=$?
    set -e
    local lines
    lines=$(wc -l <"$err")
    if [ "$status" -eq 0 ] && [ "$lines" -eq 0 ] && "${check[@]}" >/dev/null 2>&1; then
        echo "$name: ok"
    elif [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && grep -qF "headmesh: $file: " "$err"; then
        local reason check
        reason=$(sed "s|^headmesh: $file: ||" "$err")
        case "$reason" in
        "cannot read the mesh: the header claims"*) check=counts ;;
        "cannot read the mesh: the importer failed on it"*) check=crashed ;;
        "cannot read the mesh: the import did not finish in time"*) check="timed out" ;;
        "cannot read the mesh: "*) check=assimp ;;
        "coordinates must be finite numbers"*) check="not finite" ;;
        "the file holds no triangles"*) check="no triangles" ;;
        *) check=other ;;
        esac
        echo "$name: refused ($check): $reason"
    else
        echo "$name: FAILED with status $status: $(head -c 300 "$err" | tr '\n' ' ')"
    fi
    rm -f "$out" "$err"
}
export -f one
export sanitized

find "$models" -type f | grep -viE '\.(png|jpe?g|bmp|tga|dds|gif|tiff?|txt|bin|mtl|glsl|md|pdf|htm|html|psd|pcx|ppm)$' |
    sort >"$work/files"
# The sanitizer build, where each process costs several times as much, takes the first model
# of each folder: every format and variant, 90 files instead of 445, so that the whole test
# command stays within its time; so does the quick lane (HEADVIEW_MODEL_SAMPLE=1). The plain
# build otherwise takes them all.
sampled=$sanitized
[ "${HEADVIEW_MODEL_SAMPLE:-0}" = 1 ] && sampled=true
if [ "$sampled" = true ]; then
    awk '{ folder = $0; sub(/\/[^\/]*$/, "", folder) } !(folder in seen) { seen[folder]; print }' \
        "$work/files" >"$work/first"
    mv "$work/first" "$work/files"
fi
xargs -P2 -I{} bash -c 'one "$@"' _ {} "$work" "$headmesh" "$models" <"$work/files" |
    sort >"$work/outcomes"

if [ "${2:-}" = "--update" ]; then
    [ "$sampled" = false ] || { echo "update the table with the plain build, every model" >&2; exit 2; }
    cp "$work/outcomes" "$here/expected.txt"
fi
total=$(wc -l <"$work/outcomes")
ok=$(grep -c ': ok$' "$work/outcomes" || true)
refused=$(grep -c ': refused (' "$work/outcomes" || true)
failed=$(grep -c ': FAILED ' "$work/outcomes" || true)
echo "$total model files: $ok converted, $refused refused, $failed failed"
grep ': FAILED ' "$work/outcomes" || true
# The expected outcomes of the files that ran: all of them, or the sample.
if [ "$sampled" = true ]; then
    awk -F': ' 'NR == FNR { ran[$1]; next } $1 in ran' "$work/outcomes" "$here/expected.txt" \
        >"$work/expected"
else
    cp "$here/expected.txt" "$work/expected"
fi
# The outcome and the check, without the reason.
outcome_only() { sed -E 's/^(.*: refused \([^)]*\)): .*$/\1/' "$1"; }
if ! diff -u <(outcome_only "$work/expected") <(outcome_only "$work/outcomes"); then
    echo "the outcomes differ from tests/models/expected.txt" >&2
    exit 1
fi
[ "$failed" -eq 0 ]
