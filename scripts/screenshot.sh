#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes docs/corvane.png: Corvane's window as it opens, framed by a window manager (openbox) on a
# virtual X display whose screen is exactly the window's outer size (the window opens centred, so
# it fills the screen).
#   scripts/screenshot.sh [build directory] [output file]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-docs/corvane.png}

if [ ! -x "$build/app/corvane" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" --target Corvane -j"$(nproc)"
fi
mkdir -p "$(dirname "$out")"

# Inside the display: the window manager, then the window; give it time to map, take its frame
# and paint; grab the screen.
# shellcheck disable=SC2016  # the inner shell expands its own variables
xvfb-run -a -s "-screen 0 459x466x24 -nolisten tcp" bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  sleep 1
  "$1" & pid=$!
  sleep 3
  import -window root "$2"
  kill "$pid"
' _ "$build/app/corvane" "$out"
echo "wrote $out"
