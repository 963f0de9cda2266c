#!/usr/bin/env bash
# Installs the Debian packages that building and running headview need, and with each option
# those of one more task:
#   --headless  running the viewer without a display, under xvfb-run
#   --test      the tests (tests/all.sh), the workflow's among them
#   --workflow  running workflow/Snakefile on Snakemake, or the GNU parallel line of the README
#   --no-workflow  with --test: all but the workflow engine, which tests/all.sh installs while
#               it builds
#   --bench     the benchmarks (bench/run.sh)
#   --package   building the Debian package with cpack
# Installs only what is missing, so it is quick on a ready machine.
set -euo pipefail

workflow=(snakemake parallel)
no_workflow=false
# libegl-dev, libopengl-dev, libegl-mesa0 and libpng-dev: headmesh picture, which draws with no
# display through EGL (Mesa's software renderer, as the viewer's) and writes PNG.
packages=(g++ make cmake freeglut3-dev libglu1-mesa-dev libgl-dev libx11-dev libgl1-mesa-dri
          libfreetype-dev libfontconfig-dev fonts-liberation2
          zlib1g-dev libarchive-dev libassimp-dev libmeshoptimizer-dev libgdcm-dev libnifti2-dev
          libegl-dev libopengl-dev libegl-mesa0 libpng-dev)
for option in "$@"; do
    case "$option" in
    --headless) packages+=(xvfb xauth) ;;
    # DejaVu: a font test draws the caption with a face other than Liberation Sans; x11-utils:
    # tests/viewer_window.sh finds the window with xwininfo and xprop; clang-format-14:
    # scripts/check-format.sh, which CI runs; admesh, python3-jsonschema, lib3mf-dev and
    # libcgal-dev: the mesh files and their records, judged by tools that are not ours, on the
    # real heads of invesalius-examples and mricron-data (tests/judges/); chromium,
    # chromium-driver and python3-selenium: the workflow's report, opened in a real browser.
    --test) packages+=(libgtest-dev libxtst-dev xvfb xauth valgrind clang-14 libclang-rt-14-dev
                   python3-pydicom python3-nibabel python3-numpy libgdcm-tools dcmtk assimp-testmodels
                   fonts-dejavu-core x11-utils clang-format-14 admesh python3-jsonschema
                   lib3mf-dev libcgal-dev invesalius-examples mricron-data
                   chromium chromium-driver python3-selenium "${workflow[@]}") ;;
    --workflow) packages+=("${workflow[@]}") ;;
    --no-workflow) no_workflow=true ;;
    --bench) packages+=(libbenchmark-dev xvfb xauth python3 gnuplot-nox python3-skimage
                    python3-nibabel python3-numpy python3-scipy python3-vtk9 time
                    invesalius-examples dcm2niix) ;;
    # cpack's DEB generator reads each program's libraries with file and dpkg-shlibdeps.
    --package) packages+=(file dpkg-dev) ;;
    *) echo "usage: $0 [--headless] [--test [--no-workflow]] [--workflow] [--bench] [--package]" >&2
       exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    [ "$no_workflow" = true ] && [[ " ${workflow[*]} " == *" $p "* ]] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
