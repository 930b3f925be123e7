#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine (64-bit), headless: the emulator of the x86_64 MinGW build.
# WINEPREFIX names the prefix made for the test run (ctest --preset win64 sets it; see
# scripts/wine-prefix.sh), which is made here when missing: test discovery runs first. The tests
# write to its drive C: and link its COM ports to pseudo-terminals.
#   wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX must name the test run's Wine prefix; run the tests with" >&2
  echo "  ctest --preset win64" >&2
  exit 2
fi
here=$(dirname "$0")
"$here/console-guard.sh" --check || exec "$here/console-guard.sh" "$0" "$@"
[ -f "$WINEPREFIX/system.reg" ] || "$here/wine-prefix.sh" init
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY
exec "$wine" "$@"
