#!/bin/sh
# Builds vmxbmp and vmxart (the release preset, into build/), makes the sample disc (a directory
# and an ISO image of it) and converts every command of it three times into sample/out/: plain,
# with -a, and from the image; then makes a set of three sample discs and extracts all of it as
# PNG into sample/art/ with vmxart, with its gallery page. Installs only the packages this needs
# (tools/install-deps.sh --sample). JOBS sets the build's parallel jobs (default: every core).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh --sample
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target vmxbmp vmxart make_sample_disc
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
# vmxbmp echoes the path of every file it writes on standard error: one line per picture.
written() {
    echo "vmxbmp: $(grep -c "^sample/out/$1/" sample/written.txt) pictures written into" \
         "sample/out/$1/ ($2)"
}
written plain "from sample/disc"
written aspect "with -a"
written image "read from sample/disc.iso"
build/make_sample_disc --set 3 sample/set >/dev/null
build/src/vmxart/vmxart extract -q -o sample/art sample/set/disc1 sample/set/disc2 sample/set/disc3
echo "vmxart: $(find sample/art -name '*.png' | wc -l) PNG files in sample/art/disc1 to disc3;" \
     "open sample/art/index.html in a browser to see them all"
