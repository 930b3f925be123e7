#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything the project checks, stage by stage as the workflow presets of CMakePresets.json
# define them (cmake --list-presets=workflow lists them):
#   release     the build and every Linux test, the installed tree, the Debian packages (lintian)
#               and the ABI against its baseline
#   sanitizers  the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan        the library's tests under ThreadSanitizer
#   fuzzing     a short libFuzzer run over the frame checks and conversions
#   win-i686    the 32-bit Windows DLL, its exports, import libraries and release zip
#   win64       the 64-bit Windows build with its tests under Wine
#   testbed     a qemu guest with real UART and USB serial drivers (tests/vm)
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# One test more than there are cores: most tests spend their time waiting on a line or a time-out.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 1))}

scripts/setup.sh
times=()
for stage in release sanitizers tsan fuzzing win-i686 win64 testbed; do
  echo "== $stage"
  start=$SECONDS
  # Every stage where this machine's /dev/ttyS* are /dev/null: no test reaches its console, and
  # Wine's COM links (win64) lead nowhere.
  scripts/console-guard.sh cmake --workflow --preset "$stage"
  times+=("$stage $((SECONDS - start)) s")
done
echo "== every stage passed, in ${SECONDS} s:"
printf '   %s\n' "${times[@]}"
