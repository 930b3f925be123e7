#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Windows release zip that the 32-bit build makes: exactly its files in one folder,
# 32-bit programs, serlink.dll exporting the header's functions, corvane.exe importing only system
# DLLs and from serlink.dll the seven functions it calls and carrying a version resource with the
# release's version, the header as in the tree, the import libraries as archives, and a README
# with CR LF line ends.
#   check-windows-release.sh ZIP EXPORTS_FILE [OBJDUMP]
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$1
exports=$(realpath "$2")
objdump=${3:-i686-w64-mingw32-objdump}
name=$(basename "$zip" .zip)
fail() {
  echo "$zip: $*" >&2
  exit 1
}
[ -f "$zip" ] || fail "missing"

want=$(printf '%s\n' "$name/" "$name/LICENSE.txt" "$name/README.txt" "$name/corvane.exe" \
  "$name/serlink.def" "$name/serlink.dll" "$name/serlink.dll.a" "$name/serlink.h" \
  "$name/serlink.lib" | sort)
got=$(unzip -Z1 "$zip" | sort)
[ "$want" = "$got" ] || fail "holds other files than it should:
$(diff <(echo "$want") <(echo "$got") || true)"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
r=$dir/$name

for program in corvane.exe serlink.dll; do
  grep -q 'file format pei-i386' <("$objdump" -f "$r/$program") || fail "$program is not a 32-bit program"
done
scripts/check-exports.sh "$r/serlink.dll" "$exports" "$objdump" >/dev/null ||
  fail "serlink.dll does not export exactly the header's functions"
scripts/check-imports.sh "$objdump" "$r/serlink.dll" >/dev/null || fail "serlink.dll imports more than system DLLs"
scripts/check-imports.sh "$objdump" "$r/corvane.exe" serlink.dll >/dev/null ||
  fail "corvane.exe imports more than system DLLs and serlink.dll"
calls=$("$objdump" -p "$r/corvane.exe" | awk '/^\tDLL Name: /{dll=tolower($3); next}
  dll == "serlink.dll" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ {print $3} /^$/ {dll=""}' | sort | tr '\n' ' ')
[ "$calls" = "COM_Close COM_Initialize COM_Open COM_RxBuffer_Clear COM_Write DCB_Clear IsOpened " ] ||
  fail "corvane.exe calls other functions of serlink.dll than its seven: $calls"

# The version resource: type 16 (RT_VERSION) in the resource directory, its strings UTF-16.
version=${name#serlink-}
version=${version%-win32}
grep -qE '^[0-9a-f]+   Entry: ID: 0x000010,' <("$objdump" -p "$r/corvane.exe") ||
  fail "corvane.exe has no version resource"
value_of() { strings -el "$r/corvane.exe" | grep -A1 -x "$1" | sed -n 2p; }
{ [ "$(value_of ProductName)" = Corvane ] && [ "$(value_of FileVersion)" = "$version" ] &&
  [ "$(value_of ProductVersion)" = "$version" ] && [ -n "$(value_of FileDescription)" ]; } ||
  fail "corvane.exe's version resource does not name Corvane $version"

cmp -s "$r/serlink.h" serlink/include/serlink.h || fail "serlink.h differs from the tree's"
for lib in serlink.lib serlink.dll.a; do
  [ "$(head -c 8 "$r/$lib")" = '!<arch>' ] || fail "$lib is not an import library"
done
{ grep -q '^EXPORTS' "$r/serlink.def" && grep -q 'COM_Open@4' "$r/serlink.def"; } ||
  fail "serlink.def does not list the exports with their argument sizes"

for text in README.txt LICENSE.txt; do
  lines=$(wc -l <"$r/$text")
  crlf=$(grep -c $'\r$' "$r/$text" || true)
  { [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ]; } || fail "$text does not end every line with CR LF"
done
grep -q 'corvane.exe' "$r/README.txt" || fail "README.txt does not say how to start Corvane"
cmp -s <(tr -d '\r' <"$r/LICENSE.txt") LICENSE || fail "LICENSE.txt is not the licence of the tree"

echo "$(basename "$zip"): $(unzip -Z1 "$zip" | grep -c -v '/$') files; corvane.exe imports" \
  "$("$objdump" -p "$r/corvane.exe" | awk '/DLL Name:/{printf "%s%s", sep, $3; sep=", "}')"
