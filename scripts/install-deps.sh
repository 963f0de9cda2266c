#!/usr/bin/env bash
# Installs the Debian packages that building and running headview need; with --test, also
# those of the tests, and with --bench those of the benchmarks. Installs only what is missing,
# so it is quick on a ready machine.
set -euo pipefail

packages=(g++ make cmake freeglut3-dev libglu1-mesa-dev libgl-dev libx11-dev libgl1-mesa-dri
          libfreetype-dev libfontconfig-dev fonts-liberation2
          zlib1g-dev libassimp-dev libmeshoptimizer-dev libgdcm-dev libnifti2-dev)
case "${1:-}" in
--test) packages+=(libgtest-dev libxtst-dev xvfb xauth valgrind clang-14 libclang-rt-14-dev
               python3-pydicom python3-nibabel python3-numpy libgdcm-tools assimp-testmodels) ;;
--bench) packages+=(libbenchmark-dev xvfb xauth python3 gnuplot-nox python3-skimage
                python3-nibabel python3-numpy python3-vtk9 time) ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
