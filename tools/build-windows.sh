#!/bin/sh
# Cross-builds the Windows programs and packs dist/vmxbmp-<version>-win64.zip: the .exe files,
# README, LICENSE and the manual pages as plain text.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build-windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"${JOBS:-6}" --target vmxbmp $(
    # vmxart joins the package once it is a target of the build.
    cmake --build --preset windows --target help | sed -n 's/^\.\.\. \(vmxart\)$/\1/p')

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
name=vmxbmp-$version-win64
stage=build-windows/dist/$name
rm -rf "$stage"
mkdir -p "$stage" dist
for exe in vmxbmp vmxart; do
    [ -f "build-windows/$exe.exe" ] && cp "build-windows/$exe.exe" "$stage/"
done
[ -f "$stage/vmxbmp.exe" ] || { echo "build-windows.sh: vmxbmp.exe was not built" >&2; exit 1; }
cp README.md "$stage/README.md"
cp LICENSE "$stage/LICENSE.txt"
for page in man/*.[1-9]; do
    # Plain text without the overstrikes of bold and underline.
    LC_ALL=C.UTF-8 MANWIDTH=78 mandoc -T utf8 -O width=78 "$page" | LC_ALL=C.UTF-8 col -bx \
        >"$stage/$(basename "${page%.*}").txt"
done
rm -f "dist/$name.zip"
# -l gives the text files the CR LF that Windows editors expect.
(cd build-windows/dist && zip -q -r -l "../../dist/$name.zip" "$name" -x '*.exe' &&
    zip -q -r "../../dist/$name.zip" "$name" -i '*.exe')
echo "dist/$name.zip"
