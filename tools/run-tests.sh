#!/bin/sh
# Builds the strict configuration (warnings as errors, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset develop >/dev/null
cmake --build --preset develop -j"$(nproc)"
ctest --preset develop -j"$(nproc)"
