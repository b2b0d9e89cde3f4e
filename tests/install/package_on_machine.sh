#!/usr/bin/env bash
# Installs the package on this machine with apt-get, runs the installed program with no module
# attached, and removes the package again. Needs root; skipped (status 77) where that cannot be
# done without harm: as another user, with kald12-update already installed, or with a module
# attached (the program would update it).
set -uo pipefail
here=$(dirname "$0")
source "$here/../lib/checks.sh"
source "$here/module_facts.sh"
package_dir=$1 root=$2
[ "$(id -u)" -eq 0 ] ||
  skip "installing a package needs root; run the tests as root (as CI does) to include this step"
deb=$(package_in "$package_dir")
check "./scripts/package left one package in $package_dir" test -n "$deb" || finish

# Other checkouts on this machine may run this test at the same time, on the same package name.
exec {lock}>/tmp/kald12-update-package-test.lock
flock -w 900 "$lock" || skip "another run of this test held its lock for 15 minutes"

installed() { dpkg-query -W -f='${Status}' kald12-update 2>/dev/null | grep -q ' installed$'; }
installed && skip "kald12-update is installed on this machine already; this test does not replace
  it (apt-get purge kald12-update lets it run)"
vendor=$(module_id "$root" VENDOR)
product=$(module_id "$root" PRODUCT)
module_attached "$vendor" "$product" &&
  skip "a KALD12 module is attached; the installed program would update it"

# apt-get waits for the package lock that another apt-get may hold; _apt must read the file.
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q "$@" 2>&1; }
work=$(mktemp -d) || exit 1
trap 'installed && apt purge kald12-update >/dev/null; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP # through the EXIT trap: the package never stays behind
chmod 755 "$work"
install -m 644 "$deb" "$work/"

output=$(apt install --no-install-recommends "$work/$(basename "$deb")")
status=$?
check --seen "$output" "apt-get installs the package" test "$status" -eq 0
check "dpkg knows the package as installed" installed
check --seen "$(command -v kald12-update)" "the program is on the PATH as /usr/bin/kald12-update" \
  equal "$(command -v kald12-update)" /usr/bin/kald12-update
check "the udev rule is in /usr/lib/udev/rules.d" test -f /usr/lib/udev/rules.d/60-kald12.rules
found=$(man -w kald12-update 2>&1)
check --seen "$found" "man finds the manual page" equal "$found" /usr/share/man/man1/kald12-update.1.gz

output=$(kald12-update </dev/null 2>"$work/errors")
status=$?
errors=$(grep -v '^kald12-update: this build carries stand-in images' "$work/errors")
check --seen "status $status: $output $errors" \
  "the installed program, with no module attached, says so and exits 1" \
  equal "$status: $output: $errors" "1: No connected device: "

output=$(apt purge kald12-update)
status=$?
check --seen "$output" "apt-get removes the package again" test "$status" -eq 0
check "dpkg no longer knows the package as installed" not installed
left=$(ls -d /usr/bin/kald12-update /usr/lib/udev/rules.d/60-kald12.rules \
  /usr/share/man/man1/kald12-update.1.gz /usr/share/doc/kald12-update 2>/dev/null)
check --seen "$left" "nothing of it is left" empty "$left"

finish
