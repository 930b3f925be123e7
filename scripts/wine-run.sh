#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit), headless: the emulator of the x86_64 MinGW build.
# WINEPREFIX must name a prefix made for the purpose (scripts/wine-test.sh makes a throw-away
# one): the tests write to its drive C: and link its COM ports to pseudo-terminals.
#   wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX/dosdevices" ]; then
  echo "wine-run.sh: WINEPREFIX must name an initialised Wine prefix; run the tests with" >&2
  echo "  scripts/wine-test.sh BUILD_DIR" >&2
  exit 2
fi
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY
exec "$wine" "$@"
