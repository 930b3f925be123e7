#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plain CMake install: what cmake --install puts into a prefix, and the examples and the tool
# against it.
#   scripts/test-install.sh [build directory]      (default build/release, built already)
#
# 1. Installs the build into a throw-away prefix and checks what is there: the library with its
#    SONAME and links, the header, the CMake and pkg-config packages, the programs, their manual
#    pages, Corvane's menu entry and icon, and nothing of the tests.
# 2. scripts/check-installed.sh on it: the examples built through find_package(Serlink) and
#    through pkg-config and run against each other, the tool run, the manual pages rendered.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

echo "-- cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/serlink.h bin/corvane bin/serlink share/man/man1/serlink.1.gz \
  share/man/man1/corvane.1.gz share/applications/corvane.desktop \
  share/icons/hicolor/scalable/apps/corvane.svg; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
lib=$(find "$prefix" -name 'libserlink.so.*.*.*' -type f)
[ -n "$lib" ] || fail "libserlink.so.<version> not installed"
libdir=$(dirname "$lib")
[ "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libserlink.so.1 ] \
  || fail "SONAME is not libserlink.so.1"
{ [ -L "$libdir/libserlink.so.1" ] && [ -L "$libdir/libserlink.so" ]; } || fail "SONAME links missing"
[ -f "$libdir/cmake/Serlink/SerlinkConfigVersion.cmake" ] || fail "CMake package not installed"
[ -f "$libdir/pkgconfig/serlink.pc" ] || fail "serlink.pc not installed"
# Test-only targets stay out.
if [ -n "$(find "$prefix" -name '*serlink_fake*' -o -name '*corvane_test*')" ]; then
  fail "test-only targets installed"
fi

scripts/check-installed.sh "$prefix"
