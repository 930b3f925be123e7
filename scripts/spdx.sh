#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence's SPDX identifier at the top of every source file git knows: C and C++ sources and
# headers, shell scripts, CMake files, the Makefile, debian/rules and the manual pages (below a
# #! line where there is one). Files that carry it already are left alone.
#   scripts/spdx.sh           adds the line where it is missing
#   scripts/spdx.sh --check   lists the files that lack it, and fails if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
[ "${1:-}" != --check ] || check=1

id='SPDX-License-Identifier: MIT'
missing=0
while IFS= read -r -d '' file; do
  case "$file" in
    *.c | serlink/include/serlink.h) line="/* $id */" ;;  # the public header stays C89-clean
    *.cpp | *.h) line="// $id" ;;
    *.sh | */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in | Makefile | .ci/run | debian/rules)
      line="# $id" ;;
    *.1) line=".\\\" $id" ;;
    *) continue ;;
  esac
  head -n 3 "$file" | grep -q "$id" && continue
  missing=$((missing + 1))
  if [ "$check" -eq 1 ]; then
    echo "$file lacks '$id'" >&2
    continue
  fi
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$file.spdx"
  else
    { printf '%s\n' "$line"; cat "$file"; } >"$file.spdx"
  fi
  chmod --reference="$file" "$file.spdx"
  mv "$file.spdx" "$file"
done < <(git ls-files -z)
if [ "$check" -eq 1 ]; then
  [ "$missing" -eq 0 ] || exit 1
  echo "Every source file carries '$id'."
elif [ "$missing" -gt 0 ]; then
  echo "Added '$id' to $missing files."
fi
