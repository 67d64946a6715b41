#!/bin/sh
# Builds vmxbmp and vmxart, makes the sample disc (a directory and an ISO image of it) and
# converts every command of it into sample/out/; then makes a set of three sample discs and
# extracts all of it as PNG into sample/art/ with vmxart.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVMXBMP_STATIC=ON >/dev/null
cmake --build build -j"$(nproc)" --target vmxbmp vmxart make_sample_disc vmx_bench_pixels vmx_bench_spawn
rm -rf sample
build/make_sample_disc sample/disc
xorriso -as mkisofs -quiet -r -J -o sample/disc.iso sample/disc 2>/dev/null
for kind in plain aspect image; do
    mkdir -p "sample/out/$kind"
done
for c in e w n d s v m; do
    build/vmxbmp "$c" sample/out/plain sample/disc >/dev/null
    build/vmxbmp "$c" -a sample/out/aspect sample/disc >/dev/null
    build/vmxbmp "$c" sample/out/image sample/disc.iso >/dev/null
done 2>sample/written.txt
echo "$(wc -l <sample/written.txt) pictures written; look at sample/out/plain/*.bmp" \
     "(sample/out/aspect: with -a, sample/out/image: read from sample/disc.iso)"
build/make_sample_disc --set 3 sample/set >/dev/null
build/src/vmxart/vmxart extract -q -o sample/art sample/set/disc1 sample/set/disc2 sample/set/disc3
echo "vmxart: $(find sample/art -name '*.png' | wc -l) PNG files in sample/art/disc1 to disc3"
