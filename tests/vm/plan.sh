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
# The library's device suites, one run_suite line each.

echo "== $suites suites, $failed failed"
[ "$failed" -eq 0 ]
