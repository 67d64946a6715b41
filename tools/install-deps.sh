#!/bin/sh
# Installs the Debian packages the build, the sample disc and the tests need, where missing,
# the Windows cross build and its wine tests included, and Chromium for the test of the gallery
# page. With --bench also what the benchmarks need.
set -eu
packages="cmake g++ make pkg-config xorriso libgtest-dev
libbenchmark-dev clang libclang-rt-dev clang-format mandoc python3 libdeflate-dev zlib1g-dev libpng-dev libcli11-dev libpugixml-dev
nlohmann-json3-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
wine wine64 dpkg-dev xz-utils bzip2 zip bsdextrautils liblzma-dev libzstd-dev libflac-dev mame-tools chromium"
# ImageMagick and optipng only for bench/vmxart_bench.py, which compares against mogrify and
# optipng; no test needs them.
if [ "${1:-}" = "--bench" ]; then
    packages="$packages imagemagick optipng"
fi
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
