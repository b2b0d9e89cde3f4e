#!/usr/bin/env bash
# Runs shellcheck over every shell script the repository holds: the .sh files and the files
# whose first line names bash or sh. Usage (from the source root): shellcheck_tree.sh SHELLCHECK
set -uo pipefail
shellcheck=$1
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!.*\b(ba)?sh\b'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)
[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found" >&2; exit 1; }
echo "shellcheck: ${#scripts[@]} scripts"
"$shellcheck" --severity=warning "${scripts[@]}"
