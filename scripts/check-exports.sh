#!/usr/bin/env bash
# Compares a Windows DLL's export table with the functions the public header declares: the same
# names, undecorated, and nothing else.
set -euo pipefail
dll=$1 header=$2 objdump=${3:-i686-w64-mingw32-objdump}
want=$(grep -oE 'SERLINK_CALL [A-Za-z_0-9]+\(' "$header" | sed -E 's/SERLINK_CALL ([A-Za-z_0-9]+)\(/\1/' | sort)
got=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' | grep -oE '\] [^ ]+$' | cut -c3- | sort)
if [ "$want" != "$got" ]; then
  echo "Export table of $dll differs from $header:" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
echo "$dll exports exactly the $(echo "$want" | wc -l) functions of the header, undecorated."
