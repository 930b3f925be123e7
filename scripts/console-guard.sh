#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a mount namespace of its own where every /dev/ttyS* of this machine is
# /dev/null. Wine links COM1 to COM4 to /dev/ttyS0-3 in every new prefix, and again whenever its
# server restarts, and /dev/ttyS0 is often the machine's console: a Windows program that opened
# COM1 would set the console raw and write into it. Every Wine program of the project runs under
# this guard, besides the prefix's links being taken away where the prefix is made
# (wine-prefix.sh). Already guarded (each /dev/ttyS* is /dev/null): the command runs as it is.
#   console-guard.sh COMMAND [ARGS...]
#   console-guard.sh --check      exit 0 when already guarded, 1 when not
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...] | --check" >&2; exit 2; }

guarded=1
for dev in /dev/ttyS*; do
  [ -e "$dev" ] || continue
  [ "$dev" -ef /dev/null ] || guarded=0
done
if [ "$1" = --check ]; then
  [ "$guarded" -eq 1 ]
  exit
fi
[ "$guarded" -eq 0 ] || exec "$@"

# As root a mount namespace; as another user one inside a user namespace of its own.
options=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || options=(--user --map-root-user "${options[@]}")
# shellcheck disable=SC2016  # the inner shell expands "$dev" and "$@"
exec unshare "${options[@]}" bash -c '
  for dev in /dev/ttyS*; do
    [ -e "$dev" ] || continue
    mount --bind /dev/null "$dev" || { echo "console-guard: cannot cover $dev" >&2; exit 1; }
  done
  exec "$@"' console-guard "$@"
