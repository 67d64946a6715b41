#!/bin/sh
# Builds the libFuzzer targets with clang into build-fuzz, cuts seeds from a freshly made sample
# disc, runs the targets side by side for SECONDS each (default 60) and fails on any
# finding: a crash, a leak, a timeout, a sanitizer report or a broken output check.
#
#   tools/fuzz-smoke.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in
    '' | *[!0-9]*) echo "usage: tools/fuzz-smoke.sh [SECONDS]" >&2; exit 2 ;;
esac

tools/install-deps.sh
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DVMXBMP_FUZZ=ON -DVMXBMP_TESTS=OFF \
    -DVMXBMP_BENCH=OFF >/dev/null
if ! cmake --build "$build" -j"$(nproc)" >"$build/fuzz-build.log" 2>&1; then
    cat "$build/fuzz-build.log" >&2
    exit 1
fi

work=$build/smoke
rm -rf "$work"
mkdir -p "$work/scratch"
"$build/make_sample_disc" "$work/disc" >/dev/null
"$build/fuzz/make_seeds" "$work/disc" "$work/seeds"
# The image route: a small image of the sample disc (the disc-info file, the first sectors of
# two archives, and enough names for velmor1's directory to span two sectors), framed and sheeted.
tree=$work/image-tree
mkdir -p "$tree/velmor1" "$tree/velmor3"
cp "$work/disc/velmor5.inf" "$tree/"
head -c 8192 "$work/disc/velmor1/eyecatch.all" >"$tree/velmor1/eyecatch.all"
head -c 6144 "$work/disc/velmor3/moal.ab" >"$tree/velmor3/moal.ab"
for i in $(seq 1 30); do : >"$tree/velmor1/extra$i.dat"; done
xorriso -as mkisofs -R -J -no-pad -quiet -o "$work/image.iso" "$tree" >/dev/null 2>&1
"$build/fuzz/make_image_seeds" "$work/image.iso" "$work/seeds/image" "$work/seeds"

# The manifest vmxart writes of the sample disc, palette files and all.
"$build/src/vmxart/vmxart" extract -q --palette act,gpl,pal -o "$work/art" "$work/disc"
mkdir -p "$work/seeds/manifest"
cp "$work/art/manifest.json" "$work/seeds/manifest/"
# Edited pictures: the PNG files of that run (indexed and RGB) and the BMP files of another.
mkdir -p "$work/seeds/edited_picture"
cp "$work/art/disc2/Vmxed003.png" "$work/art/disc2/Vmxev01.png" "$work/seeds/edited_picture/"
"$build/src/vmxart/vmxart" extract -q -f bmp --only d,v -o "$work/art-bmp" "$work/disc"
cp "$work/art-bmp/disc2/Vmxed003.bmp" "$work/art-bmp/disc2/Vmxev01.bmp" "$work/seeds/edited_picture/"

# The CHD reader: chdman's CHDs of the same image, with the default codecs and each other one.
mkdir -p "$work/seeds/chd"
for codecs in "" cdzl cdfl lzma zlib huff flac none; do
    chdman createcd ${codecs:+-c $codecs} -i "$work/image.iso" \
        -o "$work/seeds/chd/image${codecs:+-$codecs}.chd" -f >/dev/null 2>&1
done
chdman createcd -hs 2448 -i "$work/image.iso" -o "$work/seeds/chd/image-hs.chd" -f >/dev/null 2>&1
# And hostile ones: 2^21 copies in long repeats, a map cut short, an incomplete code, header
# lengths one off.
"$build/fuzz/make_chd_seeds" "$work/seeds/chd"
# The image route through a CHD the target builds of the image's sectors: byte 0 chooses the
# command and the hunks' form, three bytes of damage (none but in the last: the map's length
# bits changed), then the sectors.
mkdir -p "$work/seeds/chd_image"
for choice in 000 070 116 066; do
    { printf "\\$choice\\000\\000\\000"; cat "$work/image.iso"; } >"$work/seeds/chd_image/image-$choice"
done
{ printf '\270\014\000\001'; cat "$work/image.iso"; } >"$work/seeds/chd_image/image-damaged"

# vmxart's disc arguments: a playlist, packed-file heads, a cue sheet and a set folder (byte 0
# chooses the parser).
seeds=$work/seeds/disc_arguments
mkdir -p "$seeds"
printf '\000\357\273\277#EXTM3U\r\n#EXTINF:0,Disc 1\r\n../set/disc1.cue\r\ndisc2.iso\n' \
    >"$seeds/playlist"
printf '\001\037\213\010\000' >"$seeds/gzip"
printf '\001BZh91AY&SY' >"$seeds/bzip2"
printf '\002FILE "disc1 (Track 1).bin" BINARY\r\n  TRACK 01 MODE1/2352\r\nFILE x.bin WAVE\n' \
    >"$seeds/cue"
printf '\003f disc1.cue\tFILE "disc1.bin" BINARY\\n\nf disc1.bin\nd disc2\nf disc3.ccd\n%s\n' \
    'f disc3.img' >"$seeds/folder"

# verify: the volume map takes the tree's seeds; a dat with a matching entry and a sheet.
mkdir -p "$work/seeds/disc_map" "$work/seeds/dat"
cp "$work/seeds/disc_tree/"* "$work/seeds/disc_map/" 2>/dev/null || true
printf '<?xml version="1.0"?>\n<datafile><header><name>x</name></header><game name="A (Disc 1)">%s%s</game></datafile>\n' \
    '<rom name="a.cue" size="80" crc="0a0b0c0d"/>' \
    '<rom name="a (Track 1).bin" size="2352" crc="ffffffff" md5="00" sha1="11"/>' >"$work/seeds/dat/dat"
# target:max_len, each a little over two records of its format (image: over its largest seed;
# the disc layer's parsers: the image, a sheet, a Nero image; chd: over its largest seed;
# disc_arguments: over the largest playlist; manifest: twice the sample's; chd_image: over the
# image's sectors).
targets="eyecatch:80000 background:125000 event32k:170000 minigame:140000 image:200000
disc_tree:200000 disc_sheets:8192 disc_nero:200000 chd:200000 disc_arguments:70000
manifest:120000 chd_image:200000 disc_map:200000 dat:8192 edited_picture:130000"
for entry in $targets; do
    name=${entry%%:*}
    max_len=${entry##*:}
    mkdir -p "$work/corpus/$name" "$work/artifacts/$name"
    (
        status=0
        VMXBMP_FUZZ_DIR="$PWD/$work/scratch" \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" \
            -timeout=30 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/$name/" \
            "$work/corpus/$name" "$work/seeds/$name" >"$work/$name.log" 2>&1 || status=$?
        echo "$status" >"$work/$name.status"
    ) &
done
wait

failed=0
passed=0
for entry in $targets; do
    name=${entry%%:*}
    status=$(cat "$work/$name.status")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts/$name")" ] ||
        grep -q -e 'runtime error:' -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' \
            -e 'ERROR: libFuzzer' -e 'vmxbmp fuzz finding' "$work/$name.log"; then
        echo "fuzz_$name: FINDING (exit $status), see $work/$name.log and $work/artifacts/$name/"
        grep -m 5 -e 'ERROR:' -e 'runtime error:' -e 'vmxbmp fuzz finding' "$work/$name.log" || true
        failed=$((failed + 1))
    else
        echo "fuzz_$name: ${runs:-?} inputs in ${seconds} s, no finding"
        passed=$((passed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
