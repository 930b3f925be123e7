#!/usr/bin/env bash
# Runs the ctest suite of a 64-bit MinGW build under Wine, in a throw-away prefix made for the
# run and removed after it, with nothing of Wine left running.
#   wine-test.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
build=$1
shift
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/serlink-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "Wine prefix $WINEPREFIX ($("$wine" --version))"
"$wineserver" -p  # one server for the whole run, so that each test program starts faster
"$wine" wineboot --init 2>/dev/null
ctest --test-dir "$build" --output-on-failure "$@"
