#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes docs/corvane-windows.png: Corvane's Windows window as it opens, taken under Wine on a
# virtual X display in a Wine desktop exactly the window's size (the window opens centred, so it
# fills the desktop). Uses a throw-away Wine prefix.
#   scripts/screenshot-windows.sh [64-bit Windows build directory] [output file]
set -euo pipefail
# Wine links the machine's serial ports as COM ports: run where every /dev/ttyS* is /dev/null.
here=$(cd "$(dirname "$0")" && pwd)
"$here/console-guard.sh" --check || exec "$here/console-guard.sh" "$0" "$@"
cd "$(dirname "$0")/.."
build=${1:-build/win64}
out=${2:-docs/corvane-windows.png}

if [ ! -f "$build/app/corvane.exe" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DSERLINK_BUILD_TESTS=OFF -DSERLINK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target Corvane -j"$(nproc)"
fi
mkdir -p "$(dirname "$out")"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/corvane-shot.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT

"$here/wine-prefix.sh" init  # the prefix without Wine's links to this machine's serial ports

# shellcheck disable=SC2016  # the inner shell expands its own variables
xvfb-run -a -s "-screen 0 459x466x24 -nolisten tcp" bash -c '
  set -e
  # Wine as Debian builds it does not find the fonts of fonts-wine by itself: the face of the
  # form and the glyphs of the frame.
  for f in sserife.fon marlett.ttf tahoma.ttf tahomabd.ttf; do
    ln -sf "/usr/share/wine/fonts/$f" "$WINEPREFIX/drive_c/windows/Fonts/$f"
  done
  "$1" explorer /desktop=shot,459x466 "$2" &
  sleep 8
  import -window root "$3"
' _ "$wine" "$build/app/corvane.exe" "$out"
echo "wrote $out"
