#!/usr/bin/env bash
# Checks that the committed seeds are exactly what the seed writer writes today: every file it
# writes exists in the corpus with the same bytes. The inputs of past findings, which the
# writer does not write, are left out of the comparison.
#   seeds_as_committed.sh WRITER CORPUS
set -euo pipefail
writer=$1 corpus=$2
written=$(mktemp -d)
trap 'rm -rf "$written"' EXIT
"$writer" "$written"
status=0
while IFS= read -r -d '' file; do
  name=${file#"$written"/}
  if ! cmp -s "$file" "$corpus/$name"; then
    echo "seed $name differs from what tests/fuzz/write_seeds.cpp writes (run tests/fuzz/make-seeds.sh)" >&2
    status=1
  fi
done < <(find "$written" -type f -print0)
echo "$(find "$written" -type f | wc -l) seeds checked"
exit "$status"
