#!/usr/bin/env bash
# The README's troubleshooting table explains every failure line that the program can print,
# and the README and the manual page quote the program's lines and exit statuses as the program
# has them, byte for byte: documentation that drifts from the program fails here.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
root=$1 page=$2 # the source tree; the configured manual page
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# Every line the program prints, without its line ends: the string literals of its sources that
# end a line, adjacent literals joined as the compiler joins them. The help and version texts
# and the record's JSON are not messages and are left out; the C++ library's assertion handler
# (platform/assertion_failure.cpp) reports a fault of the program itself, on standard error, in
# the library's words: none of the program's lines.
program_lines=$(for source in "$root"/src/*/*.cpp; do
  case $source in */main/usage.cpp | */main/run_record.cpp | */platform/assertion_failure.cpp) ;;
  *) cat "$source" ;;
  esac
done | perl -0777 -ne '
  s{//[^\n]*}{}g;
  while (/((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g) {
    my $text = join "", ($1 =~ /"((?:[^"\\\n]|\\.)*)"/g);
    next unless $text =~ s/\\n$//;
    $text =~ s/^\\n//;
    print "$text\n";
  }' | sort -u)

# The lines of a run that goes well; every other line reports a failure.
dialogue_lines='Found KALD12 (%d:%d)
Version: frm:%d.%d, io:%d.%d hw:%d.%d
Device is not in frmloader mode! Hold the display touched and press Enter
Ready to program! Press Enter to start
Write complete. Reboot.
%s KALD12 (%d:%d)'
# The station's lines of a shift that goes well (its units' own lines are the dialogue's, each
# with its port in front).
dialogue_lines+='
%s: unit %d starts
%s: unit %d ended: %s
%s: waiting for the module to come back from its restart
%s: take the module away; the next module plugged in here is the next unit
%s: ready for the next module
station: started %s, serving every port (up to %d at once)
station: started %s, serving the ports %s
station: the next Enter goes to %s
station: end of input: every wait goes on at once
station: stopping: no new units; each unit past its reset goes on to its end, each that waits at its first prompt is interrupted (Ctrl-C again interrupts every unit)
station: interrupting every unit (Ctrl-C again ends the station at once)
station: ending at once
station: ended after %d units: %d written, %d failed, %d interrupted
station: %s: no unit
station: %s: unit %d: %s
station: %s: unit %d: still running'
missing=$(grep -vxF "$program_lines" <<<"$dialogue_lines")
failure_lines=$(grep -vxF "$dialogue_lines" <<<"$program_lines")
check --seen "not found: $missing" "the sources yield every line of the dialogue" empty "$missing"
check "the sources yield failure lines" test -n "$failure_lines"

# A program line as a pattern for the text it prints: %d stands for a signed decimal number,
# %s for any text.
pattern_of() {
  printf '^%s$' "$(sed -e 's/[][\.*^$+?(){}|/]/\\&/g' -e 's/%d/-?[0-9]+/g' -e 's/%s/.+/g' <<<"$1")"
}
# The quoted texts, one a line, that are none of the program's lines.
while IFS= read -r line; do pattern_of "$line"; echo; done <<<"$program_lines" >"$work/patterns"
foreign_messages() {
  local message
  while IFS= read -r message; do
    grep -qEf "$work/patterns" <<<"$message" || echo "$message"
  done <<<"$1"
}

readme_section() { # heading -> the section's text, up to the next heading of its level
  awk -v heading="## $1" '$0 == heading {inside = 1; next} /^## / {inside = 0} inside' \
    "$root/README.md"
}

# The messages in the first column of the README's troubleshooting table.
readme_messages=$(readme_section Troubleshooting | grep '^| `' | cut -d'|' -f2 |
  grep -o '`[^`]*`' | tr -d '`')
unexplained=$(while IFS= read -r line; do
  grep -qE "$(pattern_of "$line")" <<<"$readme_messages" || echo "$line"
done <<<"$failure_lines")
check --seen "not explained: $unexplained" \
  "the README's troubleshooting table explains every failure line of the program" \
  empty "$unexplained"
foreign=$(foreign_messages "$readme_messages")
check --seen "not the program's: $foreign" \
  "every message in the README's troubleshooting table is a line of the program" empty "$foreign"

# The messages that head the entries of the manual page's TROUBLESHOOTING section.
man_messages=$(awk '/^\.SH/ {inside = ($0 ~ /TROUBLESHOOTING/); next}
  inside && heading && /^\.B / {sub(/^\.B /, ""); gsub(/\\-/, "-"); print}
  {heading = /^\.T[PQ]$/}' "$page")
check "the manual page's TROUBLESHOOTING has entries" test -n "$man_messages"
foreign=$(foreign_messages "$man_messages")
check --seen "not the program's: $foreign" \
  "every entry of the manual page's TROUBLESHOOTING is a line of the program" empty "$foreign"

# The sample dialogues of the README's Run section and the manual page's EXAMPLES: each is the
# dialogue of a whole update at a terminal. Apart from the command line, the stars and the
# operator's Enter (an empty line), every line is one of the dialogue's; the last Enter, after
# "Write complete. Reboot.", is the program's closing wait and must be shown. Each sample ends
# with a line "." of its own, so that a last empty line survives the command substitution.
readme_sample=$(readme_section Run | awk '/^```/ {n++; next} n == 1'; echo .)
man_sample=$(awk '/^\.SH/ {inside = ($0 ~ /EXAMPLES/); next}
  inside && /^\.nf$/ {n++; next} inside && /^\.fi$/ {exit} inside && n == 1' "$page" |
  sed 's/\\-/-/g'; echo .)
enter_after_write_complete() { # text: the line after "Write complete. Reboot." is there, empty
  grep -A1 -xF "Write complete. Reboot." <<<"$1" | sed -n 2p | grep -qx ""
}
for sample in README "manual page"; do
  text=$readme_sample
  [ "$sample" = README ] || text=$man_sample
  others=$(sed '$d' <<<"$text" | grep -vE -e '^\$( |$)' -e '^$' -e '^\**$')
  check "the $sample's sample dialogue shows lines of the program" test -n "$others"
  foreign=$(foreign_messages "$others")
  check --seen "not the program's: $foreign" \
    "the $sample's sample dialogue shows only the dialogue's lines" empty "$foreign"
  check --seen "$text" "the $sample's sample dialogue shows the Enter that ends the run" \
    enter_after_write_complete "$text"
done

# The two commands that set up a fresh machine stand in the README itself, each in its own
# section near the top, and are the tree's own executables.
for pair in "Try it without a module:demo" "Run the tests:test"; do
  heading=${pair%:*} command=./scripts/${pair##*:}
  section=$(readme_section "$heading")
  check --seen "$section" "the README's \"$heading\" gives $command" \
    grep -qxF "    $command" <<<"$section"
  check "$command is an executable of the tree" test -x "$root/$command"
done

# The exit statuses: the program's constants, the README's table, the manual page's list.
program_statuses=$(sed -n 's/^constexpr int EXIT_[A-Z_]* = \([0-9]*\);.*/\1/p' \
  "$root/src/main/driver.h" | sort -n)
readme_statuses=$(readme_section "Exit status" | sed -n 's/^| \([0-9][0-9]*\) |.*/\1/p' | sort -n)
man_statuses=$(awk '/^\.SH/ {inside = ($0 ~ /EXIT STATUS/); next}
  inside && heading && /^\.B [0-9]+$/ {print $2} {heading = /^\.TP$/}' "$page" | sort -n)
statuses=$(tr '\n' ' ' <<<"$program_statuses")
check "the program's header gives exit statuses" test -n "$program_statuses"
check --seen "README: $(tr '\n' ' ' <<<"$readme_statuses")" \
  "the README lists the program's exit statuses, $statuses" \
  equal "$readme_statuses" "$program_statuses"
check --seen "manual page: $(tr '\n' ' ' <<<"$man_statuses")" \
  "the manual page lists the program's exit statuses, $statuses" \
  equal "$man_statuses" "$program_statuses"

finish
