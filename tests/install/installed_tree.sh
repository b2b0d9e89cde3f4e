#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a packager or `sudo cmake --install` would, and
# checks the tree: exactly the expected files with their modes, a udev rule that matches the
# program's own ids, and the documents as they are kept in the source.
set -uo pipefail
here=$(dirname "$0")
source "$here/../lib/checks.sh"
source "$here/module_facts.sh"
build=$1 prefix=$2 root=$3 version=$4 page=${5:-no-web} # "web": the build made the web page
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
dest=$work/root

output=$(DESTDIR=$dest cmake --install "$build" 2>&1)
status=$?
check --seen "$output" "cmake --install into a DESTDIR succeeds" test "$status" -eq 0

under=${prefix#/}
expected=$(grep -v '^$' <<EOT | LC_ALL=C sort # without the page's line when there is none
$under/bin/kald12-update 755
$under/lib/udev/rules.d/60-kald12.rules 644
$under/share/doc/kald12-update/README.md 644
$under/share/doc/kald12-update/changelog.gz 644
$under/share/doc/kald12-update/copyright 644
$under/share/man/man1/kald12-update.1.gz 644
$([ "$page" != web ] || printf '%s 644\n' "$under"/share/kald12-update/web/{index.html,kald12-update.js,kald12-update.wasm})
EOT
)
actual=$(cd "$dest" && find . ! -type d -printf '%P %m\n' | LC_ALL=C sort)
check --seen "$(diff <(echo "$expected") <(echo "$actual"))" \
  "the tree holds the program, the udev rule, the manual page and the documents, nothing else" \
  equal "$actual" "$expected"

rule=$dest/$under/lib/udev/rules.d/60-kald12.rules
vendor=$(module_id "$root" VENDOR)
product=$(module_id "$root" PRODUCT)
check --seen "vendor '$vendor', product '$product'" \
  "the program's header states a vendor and a product of four hexadecimal digits" \
  matches "$vendor $product" '^[0-9a-f]{4} [0-9a-f]{4}$'
check --seen "$(cat "$rule")" "the rule matches the program's vendor $vendor" \
  equal "$(rule_match "$rule" idVendor)" "$vendor"
check --seen "$(cat "$rule")" "the rule matches the program's product $product" \
  equal "$(rule_match "$rule" idProduct)" "$product"
rules=$(grep -v -e '^#' -e '^$' "$rule")
check --seen "$rules" "the rule file holds one rule" test "$(wc -l <<<"$rules")" -eq 1
check --seen "$rules" "the rule is for the USB device itself, not its interfaces" \
  grep -qF 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device"' <<<"$rules"
for grant in 'TAG+="uaccess"' 'MODE="0660"' 'GROUP="plugdev"'; do
  check --seen "$rules" "the rule grants access by $grant" grep -qF -- "$grant" <<<"$rules"
done

docs=$dest/$under/share/doc/kald12-update
check "the licence is installed as share/doc/kald12-update/copyright" \
  cmp -s "$root/LICENSE" "$docs/copyright"
check "the README is installed as it is kept" cmp -s "$root/README.md" "$docs/README.md"
check "the changelog is installed compressed, as it is kept" \
  cmp -s "$root/packaging/changelog" <(zcat "$docs/changelog.gz")
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version 2>&1)
check --seen "the changelog says: $changelog_version" \
  "the changelog's newest entry is this version, $version" equal "$changelog_version" "$version"

page=$dest/$under/share/man/man1/kald12-update.1.gz
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$page" 2>&1)
check --seen "$(tail -1 <<<"$rendered")" "the manual page names this version, $version" \
  matches "$rendered" "^kald12-update ${version//./\\.} +[0-9-]+ +KALD12-UPDATE\(1\)$"
check --seen "$(grep -A1 '^FILES' <<<"$rendered")" \
  "the manual page gives the rule's installed path, $prefix/lib/udev/rules.d/60-kald12.rules" \
  matches "$rendered" "^ +${prefix//./\\.}/lib/udev/rules\.d/60-kald12\.rules$"

finish
