#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library's ABI against the baseline kept in the tree: the exported functions and the
# types of the public header they take, as abidw (abigail-tools) reads them from the library's
# debug information. Any difference fails until the baseline is renewed on purpose.
#   check-abi.sh LIBRARY BASELINE_DIR            compare (the test command does)
#   check-abi.sh --renew LIBRARY BASELINE_DIR    write the baseline from LIBRARY
# BASELINE_DIR holds one file, named after the library's real file when it was written
# (libserlink.so.1.0.0.abi). A renewal takes a change only with the version move it requires: a
# removed or changed function a new SONAME (the major version), an added one a new minor version. The version is the newest entry of debian/changelog; the symbols
# file (debian/libserlink1.symbols) lists the exports.
set -euo pipefail
cd "$(dirname "$0")/.."
renew=0
if [ "${1:-}" = --renew ]; then renew=1; shift; fi
lib=$1 dir=$2
headers=serlink/include

fail() {
  echo "ABI: $*" >&2
  exit 1
}
[ -f "$lib" ] || fail "$lib is not there"
grep -q '\.debug_info' <(readelf -S "$lib") || fail "$lib has no debug information to read the ABI from"
name=$(basename "$(readlink -f "$lib")")                 # libserlink.so.1.0.0
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
baselines=("$dir"/*.abi)
[ -f "${baselines[0]}" ] || baselines=()
[ ${#baselines[@]} -le 1 ] || fail "$dir holds more than one baseline: ${baselines[*]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The exported functions and the types they reach; locations and paths left out, type ids by
# hash: the baseline changes only when the ABI does.
abidw --headers-dir "$headers" --exported-interfaces-only --drop-undefined-syms --no-corpus-path \
  --no-comp-dir-path --no-show-locs --type-id-style hash --out-file "$work/$name.abi" "$lib"
sed -i "s|path='$PWD/|path='|" "$work/$name.abi"

status=0
change=none
if [ ${#baselines[@]} -eq 1 ]; then
  baseline=${baselines[0]}
  abidiff --no-show-locs --hd1 "$headers" --hd2 "$headers" "$baseline" "$work/$name.abi" \
    >"$work/diff" 2>&1 || status=$?
  [ $((status & 1)) -eq 0 ] || { cat "$work/diff" >&2; fail "abidiff failed ($status)"; }
  # abidiff calls few changes incompatible for sure; for a C interface a removed or changed
  # function or variable breaks callers as surely, and only an addition keeps them working.
  taken=$({ grep -oE '[0-9]+ (Removed|Changed)' "$work/diff" || true; } | awk '{n += $1} END {print n + 0}')
  if [ $((status & 8)) -ne 0 ] || [ "$taken" -gt 0 ]; then
    change=incompatible
  elif [ "$status" -ne 0 ]; then
    change=addition
  fi
fi

if [ "$renew" -eq 0 ]; then
  [ ${#baselines[@]} -eq 1 ] || fail "no baseline in $dir; make one with: $0 --renew $lib $dir"
  case $change in
    incompatible) kind="an incompatible change: programs built against $soname break; it needs a new SONAME (major version)" ;;
    addition) kind="an addition: it needs a new minor version and the new symbols in debian/libserlink1.symbols" ;;
    none)
      functions=$(grep -c "<elf-symbol name=.*type='func-type'" "$work/$name.abi" || true)
      echo "$name: the ABI of its $functions exported functions is the baseline's ($(basename "$baseline"))"
      exit 0 ;;
  esac
  cat "$work/diff" >&2
  fail "$lib differs from $(basename "$baseline"), $kind.
If the change is meant, move the version in debian/changelog and renew the baseline:
  $0 --renew $lib $dir"
fi

if [ ${#baselines[@]} -eq 1 ]; then
  old=$(basename "$baseline" .abi)                       # libserlink.so.1.0.0
  if [ "$change" = incompatible ] && [ "${old%.*.*}" = "$soname" ]; then
    cat "$work/diff" >&2
    fail "an incompatible change keeps the SONAME $soname: move the major version first"
  fi
  if [ "$change" = addition ] && [ "${old%.*}" = "${name%.*}" ]; then
    cat "$work/diff" >&2
    fail "an addition within version ${name#*.so.}: move the minor version in debian/changelog first"
  fi
  [ "$status" -eq 0 ] || cat "$work/diff"
  rm "$baseline"
fi
mkdir -p "$dir"
cp "$work/$name.abi" "$dir/$name.abi"
echo "Baseline written: $dir/$name.abi"
