#!/bin/sh
# Builds the strict configuration (warnings as errors, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test, runs vmxart's under ThreadSanitizer, runs them
# all again built for Windows under wine,
# then tries the sample as the README's first command does (the release build), then fuzzes each
# archive format for a minute
# (FUZZ_SECONDS to change that; 0 skips it).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/check-format.sh
cmake --preset develop >/dev/null
cmake --build --preset develop -j"$(nproc)"
# The disc images the tests make with xorriso and chdman are kept for the Windows run below.
images=$(pwd)/build-develop/test-images
rm -rf "$images"
mkdir -p "$images"
VMXBMP_TEST_IMAGES=$images ctest --preset develop -j"$(nproc)"
# vmxart's tests again under ThreadSanitizer; only the test program and what it runs are built.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)"
ctest --preset tsan -j"$(nproc)"
# The same suite cross-built for Windows and run under wine (VMXBMP_WINDOWS=0 skips it).
[ "${VMXBMP_WINDOWS:-1}" = 0 ] || NATIVE=build-develop IMAGES=$images JOBS=$(nproc) tools/test-windows.sh
# The README's other command: the release build, linked as users get it, on the sample discs.
tools/try-sample.sh
seconds=${FUZZ_SECONDS:-60}
[ "$seconds" -eq 0 ] || tools/fuzz-smoke.sh "$seconds"
