#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a Windows program or DLL imports: system DLLs only (no MinGW runtime DLL, which a
# Windows machine does not have). With "serlink.dll" serlink.dll may be imported too; with the
# build's export list (serlink.exports, generated from the header) it must be, and exactly those
# functions under their plain names.
#   check-imports.sh OBJDUMP FILE [serlink.dll | EXPORTS_FILE]
set -euo pipefail
objdump=$1 file=$2 exports=${3:-} allow_serlink=
if [ "$exports" = serlink.dll ]; then allow_serlink=1 exports=; fi

dump=$("$objdump" -p "$file")
# "DLL Name: X" opens each DLL's list of "<vma> <hint> <name>" lines.
imports=$(awk '/^\tDLL Name: /{dll=$3; print "dll " dll; next}
               dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ {print "fn " dll " " $3; next}
               /^$/ {if (dll != "") dll=""}' <<<"$dump")

# A file without an import table (or an objdump that shows none) gives nothing to check: that
# fails, or the check would pass on anything.
if ! grep -q '^dll ' <<<"$imports"; then
  echo "$file: objdump shows no import table" >&2
  exit 1
fi

system='^(kernel32|msvcrt|ntdll|user32|gdi32|advapi32|ws2_32|shell32|ole32|bcrypt|ucrtbase|api-ms-win-.*)\.dll$'
status=0
while read -r kind dll _; do
  [ "$kind" = dll ] || continue
  lower=${dll,,}
  if [[ $lower =~ $system ]]; then continue; fi
  if [ -n "$exports$allow_serlink" ] && [ "$lower" = serlink.dll ]; then continue; fi
  echo "$file imports $dll, which is not a system DLL" >&2
  status=1
done <<<"$imports"

if [ -n "$exports" ]; then
  want=$(sort "$exports")
  got=$(awk 'tolower($2) == "serlink.dll" && $1 == "fn" {print $3}' <<<"$imports" | sort)
  if [ "$want" != "$got" ]; then
    echo "$file does not import exactly the functions of $exports from serlink.dll:" >&2
    diff <(echo "$want") <(echo "$got") >&2 || true
    status=1
  fi
fi
[ $status -eq 0 ] || exit $status
dlls=$(awk '$1 == "dll" {printf "%s%s", sep, $2; sep=", "}' <<<"$imports")
echo "$(basename "$file") imports from $dlls"
if [ -n "$exports" ]; then
  echo "  from serlink.dll: all $(echo "$want" | wc -l) functions of the export list, by their plain names"
fi
