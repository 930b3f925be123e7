#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program on a virtual X display with a window manager (openbox), as a user's desktop
# frames windows: for the tests of what a window looks like from outside.
#   on-display.sh PROGRAM [ARGS...]
set -euo pipefail
# shellcheck disable=SC2016  # the inner shell expands "$@" and its own variables
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  sleep 1  # the program waits for the frame of its window as well
  status=0
  "$@" || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"
' _ "$@"
