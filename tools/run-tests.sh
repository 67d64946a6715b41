#!/bin/sh
# Builds the strict configuration (warnings as errors, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test, runs them again built for Windows under wine,
# then fuzzes each archive format for a minute
# (FUZZ_SECONDS to change that; 0 skips it).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/check-format.sh
cmake --preset develop >/dev/null
cmake --build --preset develop -j"$(nproc)"
ctest --preset develop -j"$(nproc)"
# The same suite cross-built for Windows and run under wine (VMXBMP_WINDOWS=0 skips it).
[ "${VMXBMP_WINDOWS:-1}" = 0 ] || JOBS=$(nproc) tools/test-windows.sh
seconds=${FUZZ_SECONDS:-60}
[ "$seconds" -eq 0 ] || tools/fuzz-smoke.sh "$seconds"
