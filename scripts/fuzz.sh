#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes the frame checks and conversions for a while: the "fuzzing" preset with the time given.
#   scripts/fuzz.sh [seconds]      (default 40)
# The corpus grows in build/fuzzing/fuzz/corpus from run to run; a failing input is written to
# build/fuzzing/fuzz/crash-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzzing -DSERLINK_FUZZ_SECONDS="${1:-40}" >/dev/null
cmake --build --preset fuzzing
ctest --preset fuzzing
