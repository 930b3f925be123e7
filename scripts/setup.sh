#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and running the project need. Quick and
# silent when everything is there already; as a non-root user it prints the apt-get line instead.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libboost-dev libcli11-dev
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools fonts-nanum fonts-wine fonts-dejavu-core xdotool openbox
  xvfb xauth x11-apps imagemagick socat dpkg-dev man-db ser2net debhelper lintian abigail-tools shellcheck
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 googletest wine64 llvm lld
  qemu-system-x86 busybox-static
  wine32:i386
)
# wine32 (the 32-bit DLL's tests in the test bed) is an i386 package: dpkg must know that
# architecture, and apt its package lists, first.
add_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  [ "$add_i386" -eq 0 ] || echo "  sudo dpkg --add-architecture i386" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ "$add_i386" -eq 0 ] || dpkg --add-architecture i386
# Another apt may be running (an unattended upgrade, a second setup): wait for its lock.
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
