#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the ctest suite of a 64-bit MinGW build under Wine, in a prefix made for the run inside the
# build tree and removed after it (the wine_prefix fixture), with nothing of Wine left running.
# The same as `ctest --preset win64` for a build directory of one's choice.
#   wine-test.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
here=$(dirname "$0")
"$here/console-guard.sh" --check || exec "$here/console-guard.sh" "$0" "$@"
build=$(realpath "$1")
shift
export WINEPREFIX=$build/wine-prefix
ctest --test-dir "$build" --output-on-failure "$@"
