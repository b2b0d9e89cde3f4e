#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a packager or `sudo cmake --install` would, and
# checks the tree: exactly the expected files with their modes, a udev rule that matches the
# program's own ids, and the documents as they are kept in the source.
set -uo pipefail
source "$(dirname "$0")/checks.sh"
build=$1 prefix=$2 root=$3 version=$4
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
dest=$work/root

output=$(DESTDIR=$dest cmake --install "$build" 2>&1)
status=$?
expect "cmake --install into a DESTDIR succeeds" '[ $status -eq 0 ]' "$output"

under=${prefix#/}
expected=$(LC_ALL=C sort <<EOT
$under/bin/kald12-update 755
$under/lib/udev/rules.d/60-kald12.rules 644
$under/share/doc/kald12-update/README.md 644
$under/share/doc/kald12-update/changelog.gz 644
$under/share/doc/kald12-update/copyright 644
$under/share/man/man1/kald12-update.1.gz 644
EOT
)
actual=$(cd "$dest" && find . ! -type d -printf '%P %m\n' | LC_ALL=C sort)
expect "the tree holds the program, the udev rule, the manual page and the documents, nothing else" \
  '[ "$actual" = "$expected" ]' "$(diff <(echo "$expected") <(echo "$actual"))"

rule=$dest/$under/lib/udev/rules.d/60-kald12.rules
vendor=$(module_id "$root" VENDOR)
product=$(module_id "$root" PRODUCT)
expect "the program's header states a vendor and a product of four hexadecimal digits" \
  '[ ${#vendor} -eq 4 ] && [ ${#product} -eq 4 ]' "vendor '$vendor', product '$product'"
expect "the rule matches the program's vendor $vendor" \
  '[ "$(rule_match "$rule" idVendor)" = "$vendor" ]' "$(cat "$rule")"
expect "the rule matches the program's product $product" \
  '[ "$(rule_match "$rule" idProduct)" = "$product" ]' "$(cat "$rule")"
rules=$(grep -v -e '^#' -e '^$' "$rule")
expect "the rule file holds one rule, for the USB device itself, not its interfaces" \
  '[ "$(wc -l <<<"$rules")" -eq 1 ] && grep -qF "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\"" <<<"$rules"' \
  "$rules"
for grant in 'TAG+="uaccess"' 'MODE="0660"' 'GROUP="plugdev"'; do
  expect "the rule grants access by $grant" 'grep -qF "$grant" <<<"$rules"' "$rules"
done

docs=$dest/$under/share/doc/kald12-update
expect "the licence is installed as share/doc/kald12-update/copyright" \
  'cmp -s "$root/LICENSE" "$docs/copyright"'
expect "the README is installed as it is kept" 'cmp -s "$root/README.md" "$docs/README.md"'
expect "the changelog is installed compressed, as it is kept" \
  'zcat "$docs/changelog.gz" | cmp -s "$root/packaging/changelog" -'
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version 2>&1)
expect "the changelog's newest entry is this version, $version" \
  '[ "$changelog_version" = "$version" ]' "the changelog says: $changelog_version"

page=$dest/$under/share/man/man1/kald12-update.1.gz
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$page" 2>&1)
expect "the manual page names this version, $version" \
  'grep -qE "^kald12-update $version +[0-9-]+ +KALD12-UPDATE\(1\)$" <<<"$rendered"' \
  "$(tail -1 <<<"$rendered")"
expect "the manual page gives the rule's installed path, $prefix/lib/udev/rules.d/60-kald12.rules" \
  'grep -qxE " +${prefix//./\\.}/lib/udev/rules\\.d/60-kald12\\.rules" <<<"$rendered"' \
  "$(grep -A1 '^FILES' <<<"$rendered")"

finish
