#!/bin/sh
# Builds the strict configuration (warnings as errors, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test, then fuzzes each archive format for a minute
# (FUZZ_SECONDS to change that; 0 skips it).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/check-format.sh
cmake --preset develop >/dev/null
cmake --build --preset develop -j"$(nproc)"
ctest --preset develop -j"$(nproc)"
seconds=${FUZZ_SECONDS:-60}
[ "$seconds" -eq 0 ] || tools/fuzz-smoke.sh "$seconds"
