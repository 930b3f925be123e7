# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the test command runs inside the test bed's guest (tests/vm/testbed.sh OUT_DIR this file),
# as root, with the host's root file system read-only and the project at the same path as on the
# host. The guest's lines:
#   /dev/ttyS1    16550A UART (8250 driver); its far end is the peer's "uart"
#   /dev/ttyUSB0  FTDI USB adapter (ftdi_sio on xhci); the peer's "usb"
#   /dev/ttyS2    the control line to the peer (tests/vm/peer.cpp has the requests)
# From the bed: OUT (results, shared with the host), SERLINK_ROOT, SERLINK_BUILD (Linux build),
# SERLINK_WIN32_BUILD (i686 MinGW build), SERLINK_SUITE_TIMEOUT (seconds a suite may take).
# Exit status 0 only when every suite passed.

BUILD=${SERLINK_BUILD:-$SERLINK_ROOT/build/release}
suites=0
failed=0

# run_suite NAME CMD...: runs CMD within the suite time limit; its output goes to $OUT/NAME.log
# and its exit status to $OUT/NAME.status. A failing suite fails the plan; the rest still run.
run_suite() {
  name=$1
  shift
  suites=$((suites + 1))
  start=$(date +%s)
  timeout -k 10 "${SERLINK_SUITE_TIMEOUT:-600}" "$@" >"$OUT/$name.log" 2>&1
  status=$?
  echo "$status" >"$OUT/$name.status"
  took=$(($(date +%s) - start))
  if [ "$status" -eq 0 ]; then
    echo "== $name: passed ($took s)"
  else
    failed=$((failed + 1))
    [ "$status" -ne 124 ] || echo "== $name: still running after ${SERLINK_SUITE_TIMEOUT:-600} s"
    echo "== $name: FAILED with status $status ($took s): $*"
    tail -n 200 "$OUT/$name.log"
  fi
  return 0
}

# ---- Suites on the real drivers ------------------------------------------------------------------
# The bed itself first: control line, all byte values both ways, output held by a stall, break,
# unplugging the adapter.
run_suite selfcheck "$BUILD/tests/vm/serlink_vm_selfcheck"
# The library's device suites (tests/device), on the UART and on the USB adapter.
run_suite device-uart env SERLINK_TEST_DEVICE=uart SERLINK_TEST_DEVICE_PATH=/dev/ttyS1 \
  SERLINK_TEST_CONTROL=/dev/ttyS2 "$BUILD/tests/serlink_device_tests" \
  --gtest_output="xml:$OUT/device-uart.xml"
run_suite device-usb env SERLINK_TEST_DEVICE=usb SERLINK_TEST_DEVICE_PATH=/dev/ttyUSB0 \
  SERLINK_TEST_CONTROL=/dev/ttyS2 "$BUILD/tests/serlink_device_tests" \
  --gtest_output="xml:$OUT/device-usb.xml"

# The UART behind ser2net on the guest's loopback: the library as an RFC 2217 client of the real
# driver (tests/device: NetworkDevice).
run_network() {
  # ser2net resolves its address with AI_ADDRCONFIG, which finds IPv4 only where an interface
  # other than the loopback one has it: the guest has no network, so lo gets a global one too.
  ip link set lo up
  ip addr add 192.0.2.1/32 dev lo 2>/dev/null
  mkdir -p /run/lock  # ser2net's UUCP lock files; /run is the guest's own, empty tmpfs
  conf=$OUT/ser2net.yaml
  printf '%s\n' '%YAML 1.1' '---' 'connection: &uart' \
    '  accepter: telnet(rfc2217),tcp,127.0.0.1,4001' \
    '  connector: serialdev,/dev/ttyS1,115200n81,local' \
    '  options:' '    kickolduser: false' >"$conf"
  ser2net -n -d -c "$conf" -P /tmp/ser2net.pid >"$OUT/ser2net.log" 2>&1 &
  s2n=$!
  tries=0
  while ! ss -ltn | grep -q '127.0.0.1:4001 ' && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  run_suite device-uart-rfc2217 env SERLINK_TEST_DEVICE=uart SERLINK_TEST_DEVICE_PATH=/dev/ttyS1 \
    SERLINK_TEST_CONTROL=/dev/ttyS2 SERLINK_TEST_NETWORK=rfc2217://127.0.0.1:4001 \
    "$BUILD/tests/serlink_device_tests" --gtest_filter='NetworkDevice.*' \
    --gtest_output="xml:$OUT/device-uart-rfc2217.xml"
  kill "$s2n" 2>/dev/null
  wait "$s2n" 2>/dev/null
  return 0
}
run_network

# ---- The 32-bit DLL under wine32 -------------------------------------------------------------------
# A win32 prefix in the guest's tmpfs with COM1 on the UART and COM3 on the control line, one
# wineserver for all programs (each then starts in about a second), and the i686 test programs of
# $SERLINK_WIN32_BUILD, each beside the serlink.dll it loads.
WIN32_BUILD=${SERLINK_WIN32_BUILD:-$SERLINK_ROOT/build/win-i686}
win32_programs="
  tests/serlink_fake_tests.exe
  tests/windows/serlink_frame_tests.exe
  tests/windows/serlink_crc_kernel_tests.exe
  tests/windows/serlink_log_tests.exe
"

run_win32() {
  wine=/usr/lib/wine/wine
  export WINEPREFIX=/tmp/wine32 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -p
  run_suite wine32-prefix "$wine" wineboot --init
  # Wine links COM1-4 to the guest's ttyS0-3, ttyS0 being the guest's console: those links go,
  # and the ports under test are linked on purpose.
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] && rm -f "$link"
  done
  ln -sfn /dev/ttyS1 "$WINEPREFIX/dosdevices/com1"
  ln -sfn /dev/ttyS2 "$WINEPREFIX/dosdevices/com3"
  cd /tmp || return
  for program in $win32_programs; do
    name=win32-$(basename "$program" .exe)
    # Z: is /; without a drive letter GoogleTest would take the path as relative to its directory.
    run_suite "$name" "$wine" "$WIN32_BUILD/$program" --gtest_output="xml:Z:$OUT/$name.xml"
  done
  # The device suite through the DLL on COM1, the UART, its far end asked over COM3.
  run_suite win32-device-uart env SERLINK_TEST_DEVICE=uart SERLINK_TEST_CONTROL=COM3 \
    "$wine" "$WIN32_BUILD/tests/windows/serlink_device_tests.exe" \
    --gtest_output="xml:Z:$OUT/win32-device-uart.xml"
  # Corvane (i686) on its own Xvfb display and Wine desktop: "User Demand" with each line end, as
  # the UART's far end receives it (tests/windows/corvane_wine).
  run_suite win32-corvane env SERLINK_TEST_DEVICE=uart SERLINK_TEST_DEVICE_PATH=/dev/ttyS1 \
    SERLINK_TEST_CONTROL=/dev/ttyS2 "$WIN32_BUILD/tests/windows/corvane_wine/corvane_wine_tests" \
    "$wine" "$WIN32_BUILD/tests/windows/corvane_probe.exe" "$WIN32_BUILD/app/corvane.exe" \
    --gtest_filter='CorvaneWindow.UserDemand*' --gtest_output="xml:$OUT/win32-corvane.xml"
  /usr/lib/wine/wineserver -k
}
run_win32

echo "== $suites suites, $failed failed"
[ "$failed" -eq 0 ]
