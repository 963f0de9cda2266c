#!/usr/bin/env bash
# Rebuilds data/dataTest.dat from the skull CT that Debian's libcgal-demo ships.
#   scripts/make-sample.sh [SKULL.inr]
# Without an argument the package is downloaded (not installed) and the volume taken from it.
# Needs headmesh built in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
volume=${1:-}
if [ -z "$volume" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get download libcgal-demo >/dev/null && dpkg -x libcgal-demo_*.deb pkg &&
        tar -xzf pkg/usr/share/doc/libcgal-dev/data.tar.gz data/images/skull_2.9.inr)
    volume=$work/data/images/skull_2.9.inr
fi
# The bundled head is the surface as marching cubes gives it: unsmoothed and unsimplified.
"$root/build/headmesh/headmesh" volume "$volume" "$root/data/dataTest.dat" --iso 2.9 --all-pieces \
    --smooth 0 --triangles 0 --no-record
