#!/usr/bin/env bash
# Installs the build folder given into a temporary prefix, then starts the installed viewer
# from the folder that holds the installed head, as a user of the package would: it must show
# its window and keep running until it is closed (tests/viewer_window.sh).
#   tests/install_test.sh BUILD
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/headview"
test -s "$prefix/share/headview/dataTest.dat"
if grep -q '^HEADVIEW_HAVE_HEADMESH:INTERNAL=ON' "$build/CMakeCache.txt"; then
    "$prefix/bin/headmesh" check "$prefix/share/headview/dataTest.dat"
    # The installed headmesh finds its DICOM parser module where it was installed.
    mkdir "$prefix/scan"
    /usr/bin/python3 "$root/tests/phantom.py" dicom-axial "$prefix/scan" >/dev/null
    "$prefix/bin/headmesh" volume "$prefix/scan" "$prefix/head.stl" --iso 0 --triangles 5000 2>/dev/null
elif [ -e "$prefix/bin/headmesh" ]; then
    echo "headmesh was installed, but the build says it was not built" >&2
    exit 1
fi
cd "$prefix/share/headview"
"$root/scripts/with-xvfb.sh" "$root/tests/viewer_window.sh" "$prefix/bin/headview"
echo "installed viewer ran from $prefix/share/headview"
