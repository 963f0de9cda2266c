#!/usr/bin/env bash
# The Debian package on a system that has never seen the project: builds the package, makes a
# minimal Debian 12 with debootstrap in a temporary folder, installs the package there with
# apt-get (which must bring every library it needs), and starts its viewer under Xvfb and its
# headmesh. Needs root, a few minutes and about 150 MB of downloads, so it is not part of
# tests/all.sh; run it whenever the packaging changes.
#   tests/package.sh [BUILD]      (default: build-package)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
[ "$(id -u)" -eq 0 ] || { echo "tests/package.sh: needs root, for debootstrap and chroot" >&2; exit 2; }

"$root/scripts/install-deps.sh" --package
command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/headview_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/headview_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "tests/package.sh: cpack made no package" >&2; exit 1; }
deb=${debs[0]}

# debootstrap reads neither apt's sources nor its proxy: take both from apt.
mirror=""
for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -r "$sources" ] || continue
    mirror=$(awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }
                  /^deb / && $3 == "bookworm" { print $2; exit }' "$sources")
    [ -n "$mirror" ] && break
done
mirror=${mirror:-http://deb.debian.org/debian}
eval "$(apt-config shell http_proxy Acquire::http::Proxy https_proxy Acquire::https::Proxy)"
export http_proxy=${http_proxy:-} https_proxy=${https_proxy:-}

target=$(mktemp -d /tmp/headview-package-XXXXXX)
# apt downloads as _apt, who must be able to enter the root.
chmod 755 "$target"
mounted=()
cleanup() {
    local failed=0
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[i]}" || failed=1
    done
    # Never remove a tree that still has the machine's /dev or /proc inside it.
    if [ "$failed" -eq 0 ] && ! grep -q " $target/" /proc/self/mounts; then
        rm -rf --one-file-system "$target"
    else
        echo "tests/package.sh: left $target, which still has mounts" >&2
    fi
}
trap cleanup EXIT

echo "making a minimal Debian 12 in $target from $mirror"
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$target.log" 2>&1 ||
    { tail -20 "$target.log" >&2; rm -f "$target.log"; exit 1; }
rm -f "$target.log"
for fs in proc sys dev; do
    mount --rbind "/$fs" "$target/$fs"
    mount --make-rslave "$target/$fs"
    mounted+=("$target/$fs")
done
cp "$deb" "$root/tests/viewer_window.sh" "$target/tmp/"
name=$(basename "$deb")

# x11-utils for xwininfo and xprop, with which tests/viewer_window.sh finds the viewer's window.
chroot "$target" env DEBIAN_FRONTEND=noninteractive http_proxy="$http_proxy" \
    https_proxy="$https_proxy" bash -euc "
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends ./tmp/$name xvfb xauth x11-utils >/dev/null
    echo installed: \$(dpkg-query -W -f='\${Package} \${Version}, section \${Section}' headview)"

chroot "$target" bash -euc '
    headmesh --help >/dev/null
    echo "headmesh --help: status 0"
    headmesh check /usr/share/headview/dataTest.dat
    cd /usr/share/headview
    xvfb-run -a -s "-screen 0 1280x1024x24" /tmp/viewer_window.sh headview'
echo "tests/package.sh: $name installs and runs on a minimal Debian 12"
