#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Corvane and starts it.
#   scripts/run-corvane.sh [build directory]      (default build/release)
#
# COM1 is whatever $SERLINK_PREFIX/dosdevices/com1 names (prefix default ~/.serlink). When that
# mapping does not exist, COM1 becomes a virtual port for the session: a pseudo-terminal whose
# other end prints everything Corvane writes, as hex and as text, in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target Corvane serlink_tool -j"$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'MSG'
No display to show the window on. On a machine without one, run it on a virtual display:
  xvfb-run -a -s "-screen 0 1024x768x24" scripts/run-corvane.sh
(and watch it with a VNC server such as x11vnc on that display), or forward X over SSH (ssh -X).
MSG
  exit 1
fi

# Qt warns on every start when the session has no runtime directory.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=/tmp/runtime-$(id -u)
  export XDG_RUNTIME_DIR
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

# The library's prefix rule (serlink/prefix/platform/prefix.h) for a session that has $HOME.
prefix=${SERLINK_PREFIX:-$HOME/.serlink}
link=$prefix/dosdevices/com1
if [ -e "$link" ]; then
  echo "COM1 is $link -> $(readlink -f "$link")"
  exec "$build/app/corvane"
fi

"$build/tools/serlink/serlink" virtual 1 &
helper=$!
trap 'kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -L "$link" ] && break
  kill -0 "$helper" 2>/dev/null || exit 1
  sleep 0.1
done
"$build/app/corvane"
