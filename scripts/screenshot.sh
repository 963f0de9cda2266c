#!/usr/bin/env bash
# A picture of the viewer showing a mesh file, under a virtual X server, for docs/.
#   scripts/screenshot.sh MESH.dat OUT.png [--face]
# --face turns the model a half turn first (72 presses of Right, 2.5 degrees each), so the lit
# face shows. Needs the viewer built in build/, and Xvfb, xdotool and ImageMagick
# (apt-get install xvfb xdotool imagemagick).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mesh=$(realpath "$1")
out=$(realpath -m "$2")
face=${3:-}
work=$(mktemp -d)
trap 'kill "$viewer" "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$mesh" "$work/dataTest.dat"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
export DISPLAY=$display
sleep 1
(cd "$work" && exec "$root/build/headview") >/dev/null &
viewer=$!
window=$(xdotool search --sync --onlyvisible --name mrq2718 | head -n 1)
sleep 1
if [ "$face" = "--face" ]; then
    for _ in $(seq 72); do
        xdotool key --window "$window" Right 2>/dev/null
        sleep 0.05
    done
    sleep 1
fi
/usr/bin/import -window "$window" "$out"
echo "$out"
