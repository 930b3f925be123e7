#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares what a built library exports with the export list the build generated from the public
# header (serlink.exports in the library's build directory): the same names, undecorated, and
# nothing else. A Windows DLL is read with objdump, a Linux shared object with nm.
#   check-exports.sh LIBRARY EXPORTS_FILE [OBJDUMP]
set -euo pipefail
lib=$1 exports=$2 objdump=${3:-i686-w64-mingw32-objdump}
want=$(sort "$exports")
# Nothing to compare with would make any library pass.
[ -n "$want" ] || { echo "check-exports: $exports lists no function" >&2; exit 1; }
if [ "$(head -c 4 "$lib")" = $'\x7fELF' ]; then
  # Defined dynamic symbols other than the version node the version script names.
  got=$(nm -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
else
  got=$("$objdump" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' |
    grep -oE '\] [^ ]+$' | cut -c3- | sort)
fi
if [ "$want" != "$got" ]; then
  echo "Exports of $lib differ from $exports:" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
echo "$lib exports exactly the $(echo "$want" | wc -l) functions of the header, undecorated."
