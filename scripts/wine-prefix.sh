#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Wine prefix the 64-bit Windows tests run in: $WINEPREFIX, made for the test run and removed
# after it (the win64 test preset names one inside the build tree).
#   wine-prefix.sh init   make the prefix when it is missing (test discovery needs it first)
#   wine-prefix.sh up     init, then keep one Wine server up for the run: each program starts faster
#   wine-prefix.sh down   stop Wine in the prefix and remove it
set -euo pipefail
here=$(dirname "$0")
"$here/console-guard.sh" --check || exec "$here/console-guard.sh" "$0" "$@"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the test run (ctest --preset win64 sets it)}"
case $WINEPREFIX in
  /*) ;;
  *) echo "wine-prefix.sh: WINEPREFIX must be an absolute path" >&2; exit 2 ;;
esac
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

# Wine links COM1-4 to this machine's /dev/ttyS0-3, the first often its console: those links go.
# A test that needs a COM port links it to a device of its own. (Wine makes them again when its
# server restarts; console-guard.sh keeps them harmless then.)
drop_console_links() {
  local link
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    case $(readlink "$link") in
      /dev/ttyS* | /dev/console) rm -f "$link" ;;
    esac
  done
}

init() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Discovery of several test programs, or a test starting while another makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    "$wineserver" -w
  fi
  drop_console_links
  flock -u 9
}

case ${1:-} in
  init) init ;;
  up)
    init
    echo "Wine prefix $WINEPREFIX ($("$wine" --version))"
    "$wineserver" -w  # a server left from discovery ends first
    # One server for the whole run, until "down", and Wine's own services (started by the first
    # program) up with it. All of them go on in the background, so none may hold a test's output
    # open: ctest waits for that to close, and a service started by a test's program would keep
    # the test from ever ending.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
    drop_console_links
    ;;
  down)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
    ;;
  *) echo "usage: $0 init|up|down" >&2; exit 2 ;;
esac
