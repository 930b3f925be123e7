#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a plan (a shell script) inside a qemu guest whose serial ports are driven by real Linux
# drivers: ttyS1 a 16550A UART, ttyUSB0 an FTDI USB adapter (ftdi_sio on xhci), ttyS2 the control
# line to the far-end peer on this side (serlink_vm_peer). The guest's root is this machine's root,
# read-only; OUT_DIR is shared writable at the same absolute path, and the guest leaves the plan's
# output and exit status there.
#
#   tests/vm/testbed.sh OUT_DIR PLAN_FILE
#
# Environment: SERLINK_BUILD (the Linux build with the peer; default build/release),
# SERLINK_WIN32_BUILD (default build/win-i686), SERLINK_VM_CACHE (kernel and initramfs; default
# build/vm), SERLINK_VM_TIMEOUT (seconds for the whole guest; default 1200), SERLINK_SUITE_TIMEOUT
# (seconds per suite in the plan; default 600).
# Exit status 0 only when the guest reported and the plan, qemu and the peer all succeeded.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OUT_DIR PLAN_FILE" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
mkdir -p "$1"
out=$(cd "$1" && pwd -P)
plan=$(realpath -m "$2")
build=$(realpath -m "${SERLINK_BUILD:-$root/build/release}")
win32_build=$(realpath -m "${SERLINK_WIN32_BUILD:-$root/build/win-i686}")
cache=$(realpath -m "${SERLINK_VM_CACHE:-$root/build/vm}")
limit=${SERLINK_VM_TIMEOUT:-1200}
suite_limit=${SERLINK_SUITE_TIMEOUT:-600}
peer=$build/tests/vm/serlink_vm_peer
modules=(virtio_pci 9pnet_virtio 9p xhci_pci ftdi_sio)

for tool in qemu-system-x86_64 busybox apt-get dpkg-deb gzip timeout; do
  command -v "$tool" >/dev/null || { echo "testbed: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done
[ -f "$plan" ] || { echo "testbed: no plan $plan" >&2; exit 2; }
[ -x "$peer" ] || { echo "testbed: no peer $peer (build $build first)" >&2; exit 2; }

# Results of an earlier run would pass for this one's: clear the directory, but only one this
# script made.
if [ -n "$(ls -A "$out")" ]; then
  if [ ! -f "$out/.serlink-testbed" ]; then
    echo "testbed: $out is not empty and not a test bed output directory" >&2
    exit 2
  fi
  find "$out" -mindepth 1 -delete
fi
touch "$out/.serlink-testbed"

say() { echo "testbed: $*"; }

# ---- Kernel: Debian's, downloaded and unpacked into the cache, never installed ------------------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

apt_update() {
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  else
    say "the package lists may be stale; run: sudo apt-get update" >&2
  fi
}

fetch_kernel() {
  local dir=$cache/kernel
  if [ -f "$dir/version" ]; then
    kver=$(cat "$dir/version")
    return
  fi
  local pkg
  pkg=$(kernel_package)
  [ -n "$pkg" ] || { apt_update; pkg=$(kernel_package); }
  [ -n "$pkg" ] || { say "apt knows no linux-image-amd64" >&2; return 1; }
  kver=${pkg#linux-image-}
  say "fetching kernel $pkg"
  rm -rf "$dir.part"
  mkdir -p "$dir.part"
  if ! (cd "$dir.part" && apt-get download -q "$pkg" >download.log 2>&1); then
    # The lists may name a version the mirror no longer has.
    apt_update
    pkg=$(kernel_package)
    kver=${pkg#linux-image-}
    (cd "$dir.part" && apt-get download -q "$pkg" >download.log 2>&1) ||
      { cat "$dir.part/download.log" >&2; return 1; }
  fi
  dpkg-deb -x "$dir.part"/"$pkg"_*.deb "$dir.part/tree"
  rm -f "$dir.part"/*.deb
  [ -f "$dir.part/tree/boot/vmlinuz-$kver" ] || { say "no vmlinuz-$kver in $pkg" >&2; return 1; }
  # The package has no module index (its postinst makes one); the initramfs picks modules from it.
  busybox depmod -b "$dir.part/tree" "$kver"
  echo "$kver" >"$dir.part/version"
  rm -rf "$dir"
  mv "$dir.part" "$dir"
}

# ---- Initramfs: static busybox, the modules with their dependencies, the init script -----------
build_initramfs() {
  local tree=$cache/kernel/tree mdir=lib/modules/$kver
  local stamp
  stamp=$({
    echo "$kver ${modules[*]}"
    sha256sum "$(command -v busybox)" "$here/init.sh" "$here/testbed.sh"
  } | sha256sum | cut -d' ' -f1)
  initramfs=$cache/initramfs.gz
  if [ -f "$initramfs" ] && [ "$(cat "$cache/initramfs.stamp" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  say "building the initramfs"
  local stage=$cache/initramfs.d
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/$mdir"
  cp "$(command -v busybox)" "$stage/bin/busybox"
  if ldd "$stage/bin/busybox" >/dev/null 2>&1; then
    say "busybox is not static (install busybox-static)" >&2
    return 1
  fi
  ln -s busybox "$stage/bin/sh"
  cp "$here/init.sh" "$stage/init"
  chmod 755 "$stage/init"
  # Each wanted module and what modules.dep says it needs.
  local wanted=() deps m line f
  for m in "${modules[@]}"; do
    line=$(grep -E "/${m//_/[-_]}\.ko(\.[a-z]+)?:" "$tree/$mdir/modules.dep" | head -n1)
    [ -n "$line" ] || { say "kernel $kver has no module $m" >&2; return 1; }
    read -ra deps <<<"${line/:/}"
    wanted+=("${deps[@]}")
  done
  for f in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    mkdir -p "$stage/$mdir/$(dirname "$f")"
    cp "$tree/$mdir/$f" "$stage/$mdir/$f"
  done
  cp "$tree/$mdir/modules.builtin" "$tree/$mdir/modules.order" "$stage/$mdir/"
  busybox depmod -b "$stage" "$kver"
  (cd "$stage" && find . | LC_ALL=C sort | busybox cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$initramfs.part"
  mv "$initramfs.part" "$initramfs"
  echo "$stamp" >"$cache/initramfs.stamp"
}

mkdir -p "$cache"
t0=$(date +%s)
fetch_kernel
build_initramfs
kernel=$cache/kernel/tree/boot/vmlinuz-$kver
say "kernel $kver ready after $(($(date +%s) - t0)) s"

# ---- Run ----------------------------------------------------------------------------------------
# Unix socket paths are short (108 bytes): scratch under /tmp, whatever TMPDIR says.
scratch=$(mktemp -d /tmp/serlink-vm.XXXXXX)
qemu_pid=
peer_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
mkdir "$scratch/bed"
{
  echo "OUT=$(q "$out")"
  echo "PLAN=$(q "$plan")"
  echo "PLAN_DIR=$(q "$(dirname "$plan")")"
  echo "SERLINK_ROOT=$(q "$root")"
  echo "SERLINK_BUILD=$(q "$build")"
  echo "SERLINK_WIN32_BUILD=$(q "$win32_build")"
  echo "SERLINK_SUITE_TIMEOUT=$(q "$suite_limit")"
} >"$scratch/bed/guest.env"

say "starting qemu (limit ${limit} s); console in $out/console.log"
start=$(date +%s%N)
timeout -k 10 "$limit" qemu-system-x86_64 \
  -nodefaults -display none -monitor none -no-reboot \
  -accel tcg,thread=multi -cpu max,-smap -smp 2 -m 2048 \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyS0 panic=-1 loglevel=4" \
  -serial "file:$out/console.log" \
  -chardev "socket,id=uart,path=$scratch/uart,server=on,wait=off,telnet=on" -serial chardev:uart \
  -chardev "socket,id=ctl,path=$scratch/control,server=on,wait=off" -serial chardev:ctl \
  -device qemu-xhci \
  -chardev "socket,id=usb,path=$scratch/usb,server=on,wait=off" -device usb-serial,chardev=usb \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  -virtfs "local,path=$scratch/bed,mount_tag=bed,security_model=none,readonly=on" \
  >"$scratch/qemu.log" 2>&1 &
qemu_pid=$!
"$peer" --uart "$scratch/uart" --usb "$scratch/usb" --control "$scratch/control" \
  --log "$out/peer.log" &
peer_pid=$!

qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
ms=$((($(date +%s%N) - start) / 1000000))
elapsed=$((ms / 1000)).$(printf %03d $((ms % 1000)))
# The peer ends when qemu closes the control socket; give it a moment, then ask it to.
peer_status=0
for _ in $(seq 50); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$peer_pid" 2>/dev/null || true
wait "$peer_pid" || peer_status=$?
peer_pid=

# What went wrong, told after the logs.
problems=()
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  problems+=("the guest did not power off within ${limit} s")
elif [ "$qemu_status" -ne 0 ]; then
  problems+=("qemu exited with $qemu_status")
fi
[ "$peer_status" -eq 0 ] || problems+=("the peer exited with $peer_status")
if [ ! -f "$out/plan.status" ]; then
  problems+=("the guest did not report (no $out/plan.status)")
elif [ "$(cat "$out/plan.status")" != 0 ]; then
  problems+=("the plan exited with $(cat "$out/plan.status")")
fi

show() {
  echo "---- $1"
  if [ ! -f "$2" ]; then
    echo "(none)"
  elif [ ${#problems[@]} -eq 0 ] && [ -n "${3:-}" ] && [ "$(wc -l <"$2")" -gt "$3" ]; then
    echo "(the last $3 of $(wc -l <"$2") lines; all of them in $2)"
    tail -n "$3" "$2"
  else
    cat "$2"
  fi
}
show "qemu" "$scratch/qemu.log"
show "guest console" "$out/console.log"
# The peer logs every request: in full only when something failed.
show "peer" "$out/peer.log" 40
show "plan output" "$out/plan.log"
echo "----"
say "guest ran ${elapsed} s"
if [ ${#problems[@]} -eq 0 ]; then
  say "passed"
  exit 0
fi
for p in "${problems[@]}"; do say "FAILED: $p" >&2; done
exit 1
