#!/usr/bin/env bash
# The manual page renders without a warning from groff or man, gives whatis a proper NAME line,
# and has the sections an operator looks for.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
page=$1 # the compressed page, as it is installed
export LC_ALL=C.UTF-8 MANWIDTH=80

source_text=$(zcat "$page")
warnings=$(groff -man -ww -z <<<"$source_text" 2>&1)
check --seen "$warnings" "groff -man -ww renders the page without a warning" empty "$warnings"
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
check --seen "$warnings" "man --warnings renders the page without a warning" empty "$warnings"

whatis=$(lexgrog "$page" 2>&1)
check --seen "$whatis" "whatis reads the NAME line" \
  grep -qF ': "kald12-update - install new firmware into the KALD12' <<<"$whatis"
check --seen "$(grep "@[A-Z_]*@" <<<"$source_text")" "configure filled in every placeholder" \
  not grep -q "@[A-Z_]*@" <<<"$source_text"

rendered=$(man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES TROUBLESHOOTING EXAMPLES; do
  check "the page has the section $section" has_line "$rendered" "$section"
done

finish
