#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script git knows: the *.sh files, .ci/run, files that start with a
# shell's #! line, and the tool's bash completion. A note that stays is disabled on its own line
# with the reason. Fails when it finds no script at all: a check with nothing to check proves
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "check-shell: shellcheck is missing (scripts/setup.sh)" >&2; exit 2; }

scripts=()
bash_only=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.sh | .ci/run) scripts+=("$file") ;;
    *.bash-completion) bash_only+=("$file") ;;
    *) if head -n 1 "$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then scripts+=("$file"); fi ;;
  esac
done < <(git ls-files -z)

total=$((${#scripts[@]} + ${#bash_only[@]}))
[ "$total" -gt 0 ] || { echo "check-shell: no shell script found" >&2; exit 1; }
status=0
shellcheck -f gcc "${scripts[@]}" || status=1
[ ${#bash_only[@]} -eq 0 ] || shellcheck -f gcc -s bash "${bash_only[@]}" || status=1
[ "$status" -eq 0 ] && echo "check-shell: $total scripts clean"
exit "$status"
