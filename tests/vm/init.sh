#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the test bed's initramfs (busybox). Makes the host's root file system, shared read-only
# over 9p, the guest's root, mounts the writable results share at the same absolute path as on the
# host, brings up the USB serial adapter, runs the plan in a chroot, leaves its exit status in
# $OUT/plan.status and powers off. testbed.sh passes the paths in /bed/guest.env.
export PATH=/bin
/bin/busybox mkdir -p /bin /proc /sys /dev /bed /newroot /hostroot
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console node of its own, so the kernel started us without stdio.
exec </dev/console >/dev/console 2>&1

stop() {
  echo "testbed-init: $*"
  sync
  poweroff -f
  sleep 60
}

echo "testbed-init: up after $(cut -d' ' -f1 /proc/uptime) s"
for m in virtio_pci 9pnet_virtio 9p; do
  modprobe "$m" || stop "cannot load $m"
done
p9="trans=virtio,version=9p2000.L,msize=262144"
mount -t 9p -o "$p9,ro" bed /bed || stop "cannot mount the bed share"
# shellcheck source=/dev/null  # written by testbed.sh for each run
. /bed/guest.env || stop "cannot read guest.env"

# nodev: a device node seen through the share would open the host's device.
mount -t 9p -o "$p9,ro,nodev,cache=loose" hostroot /newroot || stop "cannot mount the host root"
mount --bind /newroot /hostroot
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
for d in /tmp /run /root; do
  mount -t tmpfs -o mode=1777 tmpfs "/newroot$d"
done
chmod 700 /newroot/root
# The tmpfs mounts hide what the host has there; bring back the project, the build and the plan
# when they live there (CI clones under /tmp).
for p in "$SERLINK_ROOT" "$SERLINK_BUILD" "$SERLINK_WIN32_BUILD" "$PLAN_DIR"; do
  case "$p" in
    /tmp/* | /run/* | /root/*)
      { mkdir -p "/newroot$p" && mount --bind "/hostroot$p" "/newroot$p"; } || stop "cannot show $p"
      ;;
  esac
done
mkdir -p "/newroot$OUT"
mount -t 9p -o "$p9" out "/newroot$OUT" || stop "cannot mount the results share at $OUT"
umount -l /hostroot

for m in xhci_pci ftdi_sio; do
  modprobe "$m" || echo "testbed-init: cannot load $m"
done
# The adapter exists while the host's peer holds its socket; give USB enumeration a bounded time.
i=0
while [ ! -c /dev/ttyUSB0 ] && [ $i -lt 200 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ -c /dev/ttyUSB0 ] || echo "testbed-init: no /dev/ttyUSB0 after 20 s"
echo "testbed-init: running the plan after $(cut -d' ' -f1 /proc/uptime) s"

# shellcheck disable=SC2016  # "$SERLINK_ROOT" and "$1" are the inner shell's to expand
chroot /newroot /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  LANG=C.UTF-8 OUT="$OUT" SERLINK_ROOT="$SERLINK_ROOT" SERLINK_BUILD="$SERLINK_BUILD" \
  SERLINK_WIN32_BUILD="$SERLINK_WIN32_BUILD" SERLINK_SUITE_TIMEOUT="$SERLINK_SUITE_TIMEOUT" \
  /bin/sh -c 'cd "$SERLINK_ROOT" && exec /bin/sh "$1"' plan "$PLAN" \
  </dev/null >"/newroot$OUT/plan.log" 2>&1
status=$?
echo "$status" >"/newroot$OUT/plan.status"
echo "testbed-init: plan exited with $status after $(cut -d' ' -f1 /proc/uptime) s"
umount "/newroot$OUT"
stop "powering off"
