#!/usr/bin/env bash
# Checks that the committed seeds are exactly what the seed writer writes today: every file it
# writes is in the corpus with the same bytes. The inputs of past findings, which the writer
# does not write, are left out of the comparison.
#   seeds_as_committed.sh WRITER CORPUS
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
writer=$1 corpus=$2
written=$(mktemp -d)
trap 'rm -rf "$written"' EXIT
check "the seed writer runs" "$writer" "$written" || finish
while IFS= read -r -d '' file; do
  name=${file#"$written"/}
  check "seed $name as tests/fuzz/write_seeds.cpp writes it (else run tests/fuzz/make-seeds.sh)" \
    cmp -s "$file" "$corpus/$name"
done < <(find "$written" -type f -print0 | sort -z)
finish
