#!/bin/sh
# Cross-builds the Windows programs and packs dist/vmxbmp-<version>-win64.zip: the .exe files,
# the README for Windows users, LICENSE and the manual pages as plain text, every text in UTF-8
# with a byte order mark (which Notepad needs to tell UTF-8) and CR LF line ends.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build-windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"${JOBS:-6}" --target vmxbmp vmxart

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
name=vmxbmp-$version-win64
stage=build-windows/dist/$name
rm -rf "$stage"
mkdir -p "$stage" dist
for exe in vmxbmp vmxart; do
    cp "build-windows/$exe.exe" "$stage/"
done
bom=$(printf '\357\273\277')
# The developers' README.md speaks of Debian and CMake; Windows users get their own.
if grep -n -i -E 'debian|cmake|apt-get|/usr/|linux|\.md\b' docs/windows/README.txt; then
    echo "docs/windows/README.txt speaks of more than Windows (lines above)" >&2
    exit 1
fi
{ printf %s "$bom"; cat docs/windows/README.txt; } >"$stage/README.txt"
{ printf %s "$bom"; cat LICENSE; } >"$stage/LICENSE.txt"
for page in man/*.[1-9]; do
    # Plain text without the overstrikes of bold and underline.
    { printf %s "$bom"; LC_ALL=C.UTF-8 MANWIDTH=78 mandoc -T utf8 -O width=78 "$page" |
        LC_ALL=C.UTF-8 col -bx; } >"$stage/$(basename "${page%.*}").txt"
done
rm -f "dist/$name.zip"
# -l gives the text files the CR LF that Windows editors expect.
(cd build-windows/dist && zip -q -r -l "../../dist/$name.zip" "$name" -x '*.exe' &&
    zip -q -r "../../dist/$name.zip" "$name" -i '*.exe')
# What a user unzips: every text marked as UTF-8, with CR LF line ends only.
python3 - "dist/$name.zip" "$name" <<'PY'
import sys, zipfile
package = zipfile.ZipFile(sys.argv[1])
for text in ("README.txt", "LICENSE.txt", "vmxbmp.txt", "vmxart.txt"):
    data = package.read(sys.argv[2] + "/" + text)
    lines = data.count(b"\n")
    if not data.startswith(b"\xef\xbb\xbf") or lines == 0 or data.count(b"\r\n") != lines:
        sys.exit(text + " in the package is not UTF-8 text with CR LF line ends")
PY
echo "dist/$name.zip"
