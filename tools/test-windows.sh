#!/bin/sh
# The Windows job: cross-builds the libraries (skipped when built), the programs and the test
# suite for 64-bit Windows, makes the disc images and the Linux build's reference output that
# the tests under wine compare with (wine cannot start xorriso), and runs ctest under wine.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)
jobs=${JOBS:-6}
tools/install-deps.sh
tools/build-windows-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"

# Reference: the sample disc, its ISO and every command's BMP files from the Linux build.
# The Linux programs that make the fixtures and the outputs to compare with: NATIVE names a
# configured native build to reuse (run-tests.sh passes its develop build), else one of its own.
native=${NATIVE:-build-windows/native}
fixtures=$root/build-windows/fixtures
[ -n "${NATIVE:-}" ] ||
    cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DVMXBMP_TESTS=ON -DVMXBMP_BENCH=OFF >/dev/null
cmake --build "$native" -j"$jobs" --target vmxbmp vmxart make_sample_disc vmx_tests
# The folder that cannot be written (below) must be writable again to be removed.
writable_again() {
    [ ! -d "$fixtures/readonly" ] && return 0
    chattr -i "$fixtures/readonly" 2>/dev/null || true
    chmod u+w "$fixtures/readonly"
}
trap writable_again EXIT
writable_again
rm -rf "$fixtures"
mkdir -p "$fixtures/temp" "$fixtures/images"
# The disc images of the image tests (their suites have Image in the name), made by xorriso and
# chdman and found under Windows by what goes into them. IMAGES names a folder a native test run
# has already filled (run-tests.sh's develop run does); else the image tests run here to fill it.
images=${IMAGES:-$fixtures/images}
if [ -z "${IMAGES:-}" ]; then
    VMXBMP_TEST_IMAGES=$images ctest --test-dir "$native" -R Image -j"$jobs" \
        >"$fixtures/images.log" 2>&1 || { cat "$fixtures/images.log"; exit 1; }
fi
"$native/make_sample_disc" "$fixtures/disc"
xorriso -as mkisofs -R -J -o "$fixtures/disc.iso" "$fixtures/disc" >/dev/null 2>&1
# The same image as raw Mode 1 frames (sync, address, mode, data; EDC and ECC left zero, which
# the reader does not check), with a cue sheet and without.
python3 - "$fixtures/disc.iso" "$fixtures/disc.bin" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    for n in range(len(data) // 2048):
        lba = n + 150
        bcd = lambda v: (v // 10) << 4 | v % 10
        out.write(b"\x00" + b"\xff" * 10 + b"\x00")
        out.write(bytes([bcd(lba // 4500), bcd(lba // 75 % 60), bcd(lba % 75), 1]))
        out.write(data[n * 2048:(n + 1) * 2048] + bytes(288))
PY
cp "$fixtures/disc.bin" "$fixtures/raw.bin"
printf 'FILE "disc.bin" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n' \
    >"$fixtures/disc.cue"
for command in e w n d s v m; do
    for option in "" -a; do
        out=$fixtures/linux/$command$option
        mkdir -p "$out"
        # shellcheck disable=SC2086
        LANG=C TEMP=$fixtures/temp "$native/vmxbmp" "$command" $option "$out" "$fixtures/disc" \
            >/dev/null 2>&1
    done
done

# Dropped on vmxart.exe: three discs of a sample set, two of them as images, and the Linux
# build's extract of them; one image in a folder that cannot be written (for root only with the
# immutable flag), and readonly.ok when the folder really refuses a file.
"$native/make_sample_disc" --set 3 "$fixtures/drop-set" >/dev/null
mkdir -p "$fixtures/drop" "$fixtures/readonly"
for n in 1 2; do
    xorriso -as mkisofs -R -J -o "$fixtures/drop/disc$n.iso" "$fixtures/drop-set/disc$n" \
        >/dev/null 2>&1
done
mv "$fixtures/drop-set/disc3" "$fixtures/drop/disc3"
"$native/src/vmxart/vmxart" extract -q -o "$fixtures/drop-linux" "$fixtures/drop/disc1.iso" \
    "$fixtures/drop/disc2.iso" "$fixtures/drop/disc3"
cp "$fixtures/drop/disc2.iso" "$fixtures/readonly/vmxdrop-disc2.iso"
chmod a-w "$fixtures/readonly"
[ "$(id -u)" -ne 0 ] || chattr +i "$fixtures/readonly" 2>/dev/null || true
if (: >"$fixtures/readonly/probe") 2>/dev/null; then
    rm -f "$fixtures/readonly/probe"
else
    : >"$fixtures/readonly.ok"
fi

# wine keeps its state inside the build tree. A wine service started from inside a test would
# hold ctest's pipes open; start the server and the services first, and end them afterwards.
export WINEPREFIX="$root/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export VMXBMP_FIXTURES="$fixtures" VMXBMP_TEST_IMAGES="$images"
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # already running for this prefix is fine
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# wine links the user's folders to the home directory's; the tests write into Pictures, so it
# is a folder of the prefix.
for pictures in "$WINEPREFIX"/drive_c/users/*/Pictures; do
    if [ -L "$pictures" ]; then
        rm "$pictures"
        mkdir "$pictures"
    fi
done
status=0
# Every image kind is read by the same code on both hosts; under wine, whose runs cost ten times
# more, the crowded-image runs keep one image and one sheet (the windows test preset).
# wine now and then fails to start a process at all (no output, a few milliseconds, seen once in
# a loaded 2-core run); a test is run once more before it counts as failed.
ctest --preset windows -j"$jobs" --repeat until-pass:2 </dev/null || status=$?
wineserver -k || true
# The package users download, from the programs just tested.
[ $status -ne 0 ] || tools/build-windows.sh || status=$?
echo "windows job: $(($(date +%s) - start)) s"
exit $status
