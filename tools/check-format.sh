#!/bin/sh
# Fails when a C++ source of the project is not as clang-format (.clang-format) writes it.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files -co --exclude-standard '*.cpp' '*.hpp')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files
