#!/bin/sh
# Installs the Debian packages a job needs, where missing.
#   tools/install-deps.sh           everything the tests need: the build, the sample disc, the
#                                   Windows cross build and its wine tests, the fuzzing, CHD
#                                   images (chdman) and Chromium for the test of the gallery page
#   tools/install-deps.sh --sample  only what tools/try-sample.sh needs: the compiler, CMake, the
#                                   libraries vmxbmp and vmxart link and xorriso for the ISO image
#   tools/install-deps.sh --bench   everything the tests need and what the benchmarks compare with
set -eu
# The build of vmxbmp, vmxart and make_sample_disc, and xorriso for the sample disc's ISO image.
sample="cmake g++ make pkg-config xorriso libdeflate-dev zlib1g-dev liblzma-dev libzstd-dev
libflac-dev libcli11-dev nlohmann-json3-dev libpugixml-dev libpng-dev"
# The tests (GoogleTest, libpng to read the PNG files back, Google Benchmark for the pixel
# benchmark of the full build, clang for the fuzzing and ThreadSanitizer, mandoc for the manual
# pages, chdman for CHD images, Chromium for the gallery page), the formatting check and the
# Windows cross build with wine.
tests="libgtest-dev libpng-dev libbenchmark-dev clang libclang-rt-dev clang-format mandoc python3
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
xz-utils bzip2 zip bsdextrautils mame-tools chromium"
case "${1:-}" in
    --sample) packages="$sample" ;;
    "") packages="$sample $tests" ;;
    # ImageMagick and optipng only for bench/vmxart_bench.py, which compares against mogrify and
    # optipng; no test needs them.
    --bench) packages="$sample $tests imagemagick optipng" ;;
    *)
        echo "usage: tools/install-deps.sh [--sample | --bench]" >&2
        exit 2
        ;;
esac
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root, or: sudo apt-get install$missing)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
