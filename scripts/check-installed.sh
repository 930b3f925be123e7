#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An installed Serlink as a user meets it: the examples built against it and run, the serlink
# tool run, the manual pages rendered.
#   check-installed.sh PREFIX              a tree installed with cmake --install --prefix PREFIX
#   check-installed.sh --root ROOT         packages unpacked into ROOT, which stands for / (the
#                                          files in ROOT/usr, serlink.pc read the way a cross
#                                          build reads it, through PKG_CONFIG_SYSROOT_DIR)
#
# 1. Builds examples/ twice, through find_package(Serlink) and through pkg-config, with
#    warnings as errors, and checks that both link the library under PREFIX.
# 2. Runs each build's sender against the other build's receiver over a linked pseudo-terminal
#    pair (socat) mapped as COM1 and COM2, and checks what they print and the receiver's traffic
#    log, byte for byte; then a sender with nobody answering.
# 3. Runs the installed serlink tool: its frame check, and a frame it sends acknowledged by an
#    example's receiver.
# 4. Renders the manual pages of serlink and (when installed) corvane without a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
root=
if [ "${1:-}" = --root ]; then
  root=$(realpath "$2")
  prefix=$root/usr
else
  prefix=$(realpath "$1")
fi

work=$(mktemp -d)
socat_pid=
cleanup() {
  if [ -n "$socat_pid" ]; then kill "$socat_pid" 2>/dev/null || true; wait "$socat_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

lib=$(find "$prefix" -name 'libserlink.so.*.*.*' -type f)
[ -n "$lib" ] || fail "no libserlink.so.<version> under $prefix"
libdir=$(dirname "$lib")
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/serlink.pc")

# corvane and serlink find libserlink from their own place.
for program in corvane serlink; do
  [ -e "$prefix/bin/$program" ] || [ "$program" = corvane ] || fail "$program not installed"
  [ -e "$prefix/bin/$program" ] || continue
  resolved=$(LD_LIBRARY_PATH='' ldd "$prefix/bin/$program" | sed -n 's/.*libserlink\.so\.1 => \(.*\) (.*/\1/p')
  { [ -n "$resolved" ] && [ "$(readlink -f "$resolved")" = "$(readlink -f "$libdir/libserlink.so.1")" ]; } \
    || fail "$program does not find libserlink in $libdir (found: ${resolved:-nothing})"
done

echo "-- examples through find_package(Serlink) and through pkg-config"
cmake -S examples -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
found=$(sed -n 's/^Serlink_DIR:PATH=//p' "$work/ex-cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/Serlink" ] || fail "find_package(Serlink) took $found"
cmake --build "$work/ex-cmake" >/dev/null
mkdir "$work/ex-pc"
if [ -n "$root" ]; then
  # As a cross build sees it: only ROOT's pkg-config files, their paths taken inside ROOT.
  export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
else
  export PKG_CONFIG_PATH=$libdir/pkgconfig
fi
[ "$(pkg-config --modversion serlink)" = "$version" ] || fail "pkg-config does not find serlink $version"
for e in send_frame receive_frame; do
  # shellcheck disable=SC2046  # the flags are meant to split
  cc -Wall -Wextra -Werror -o "$work/ex-pc/$e" "examples/$e.c" $(pkg-config --cflags --libs serlink)
done
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
# The examples find the library under PREFIX at run time, and nowhere else.
export LD_LIBRARY_PATH=$libdir
for e in "$work"/ex-cmake/send_frame "$work"/ex-pc/receive_frame; do
  resolved=$(ldd "$e" | sed -n 's/.*libserlink\.so\.1 => \(.*\) (.*/\1/p')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$libdir/libserlink.so.1")" ] ||
    fail "$e runs with ${resolved:-no libserlink}"
done

echo "-- the examples against each other over a pseudo-terminal pair (COM1 <-> COM2)"
export SERLINK_PREFIX=$work/serlink
mkdir -p "$SERLINK_PREFIX/dosdevices"
socat pty,raw,echo=0,link="$SERLINK_PREFIX/dosdevices/com1" \
  pty,raw,echo=0,link="$SERLINK_PREFIX/dosdevices/com2" 2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 100); do
  [ -L "$SERLINK_PREFIX/dosdevices/com1" ] && [ -L "$SERLINK_PREFIX/dosdevices/com2" ] && break
  kill -0 "$socat_pid" 2>/dev/null || { cat "$work/socat.log" >&2; fail "socat ended"; }
  sleep 0.1
done
# Both sides stay open here too, so that socat does not shut the pair down the moment the first
# example closes its port, with the other one's last answer still in flight.
exec 7<>"$SERLINK_PREFIX/dosdevices/com1" 8<>"$SERLINK_PREFIX/dosdevices/com2"

# exchange SENDER RECEIVER SEND_PORT RECV_PORT [--bad-first]: runs one frame "HELLO" across.
exchange() {
  local sender=$1 receiver=$2 send_port=$3 recv_port=$4 flag=${5:-}
  local out=$work/receive_$recv_port.out
  timeout 60 "$receiver" "$recv_port" >"$out" 2>&1 &
  local receiver_pid=$!
  # The receiver's open purges the line: the frame must not go out before it.
  for _ in $(seq 100); do
    grep -q "waiting for frames" "$out" && break
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  local sent=0
  timeout 60 "$sender" ${flag:+"$flag"} "$send_port" HELLO >"$work/send.out" 2>&1 || sent=$?
  local received=0
  wait "$receiver_pid" || received=$?
  cat "$work/send.out" "$out"
  [ "$sent" -eq 0 ] || fail "send_frame exited with $sent"
  [ "$received" -eq 0 ] || fail "receive_frame exited with $received"
  grep -qx "COM$send_port: sent 11 bytes, acknowledged" "$work/send.out" || fail "sender output"
  grep -qx "COM$recv_port: frame 1, 5 data bytes: HELLO" "$out" || fail "receiver output"
}

# The receiver's traffic log must hold exactly these lines (CR LF ended). The CRC-32 of
# 02 05 "HELLO" in Make_CRC32Bin's form is 0x3FCBEC4E, stored least significant byte first.
check_log() {
  local port=$1 expected=$2
  local logs=("$SERLINK_PREFIX"/drive_c/RfDebug/CommDebug*_0"$port".TXT)
  [ -f "${logs[0]}" ] || fail "no traffic log for COM$port"
  echo "   ${logs[0]#"$SERLINK_PREFIX"/}:"
  sed 's/^/     /; s/\r$//' "${logs[0]}"
  if ! cmp -s <(printf '%b' "$expected") "${logs[0]}"; then
    diff <(printf '%b' "$expected") "${logs[0]}" >&2 || true
    fail "COM$port traffic log differs from what was exchanged"
  fi
}
frame_ok='[02][05][48][45][4C][4C][4F][4E][EC][CB][3F]'
frame_damaged='[02][05][68][45][4C][4C][4F][4E][EC][CB][3F]'

# pkg-config sender, CMake receiver; the first transmission damaged, so NAK, resend, ACK.
exchange "$work/ex-pc/send_frame" "$work/ex-cmake/receive_frame" 1 2 --bad-first
grep -qx "COM2: bad frame, NAK" "$work/receive_2.out" || fail "receiver did not NAK the damaged frame"
check_log 2 "[COM READ ] [STATUS NG]  $frame_damaged\r\n[COM WRITE] [STATUS OK]  [15]\r\n[COM READ ] [STATUS OK]  $frame_ok\r\n[COM WRITE] [STATUS OK]  [06]\r\n"

# CMake sender, pkg-config receiver, the other way round: one good frame, ACK.
exchange "$work/ex-cmake/send_frame" "$work/ex-pc/receive_frame" 2 1
check_log 1 "[COM READ ] [STATUS OK]  $frame_ok\r\n[COM WRITE] [STATUS OK]  [06]\r\n"

# Nobody answers: three reads time out and the sender says so instead of succeeding.
status=0
timeout 60 "$work/ex-pc/send_frame" 1 HELLO >"$work/send.out" 2>&1 || status=$?
cat "$work/send.out"
{ [ "$status" -eq 1 ] && grep -q "no acknowledge" "$work/send.out"; } \
  || fail "send_frame without a peer: exit $status"

echo "-- the installed serlink: frame check, a frame acknowledged by receive_frame"
# The tool finds the library from its own place: no LD_LIBRARY_PATH from here on.
unset LD_LIBRARY_PATH
serlink=$prefix/bin/serlink
crc=$("$serlink" crc crc32bin --hex "02 05 48 45 4C 4C 4F")
[ "$crc" = "4E EC CB 3F" ] || fail "serlink crc crc32bin gave '$crc'"
LD_LIBRARY_PATH=$libdir timeout 60 "$work/ex-cmake/receive_frame" 2 >"$work/receive_2.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do
  grep -q "waiting for frames" "$work/receive_2.out" && break
  sleep 0.1
done
status=0
timeout 60 "$serlink" send 1 --ack --hex "02 05 48454C4C4F $crc" || status=$?
wait "$receiver_pid" || fail "receive_frame did not take serlink's frame: $(cat "$work/receive_2.out")"
[ "$status" -eq 0 ] || fail "serlink send --ack exited with $status"
grep -qx "COM2: frame 1, 5 data bytes: HELLO" "$work/receive_2.out" || fail "receiver output"
exec 7>&- 8>&-

echo "-- manual pages"
for page in "$prefix"/share/man/man1/serlink.1.gz "$prefix"/share/man/man1/corvane.1.gz; do
  [ -f "$page" ] || { [ "$(basename "$page")" = corvane.1.gz ] && [ ! -e "$prefix/bin/corvane" ]; } ||
    fail "$page not installed"
  [ -f "$page" ] || continue
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  grep -q "^\.TH .*\"Serlink $version\"" <(zcat "$page") ||
    fail "$(basename "$page") does not carry the project's version"
  echo "   $(basename "$page"): renders without warnings"
done
