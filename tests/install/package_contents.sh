#!/usr/bin/env bash
# Looks into the Debian package that ./scripts/package built: its control fields, its files
# with owners and modes, the udev rule and the manual page as packed, and its maintainer
# scripts, run here against a stand-in udevadm that records what it is asked. The package is of
# ARCHITECTURE (a cross-build's), or of this machine's.
# Every package holds the web updater's page, whatever its architecture.
# Usage: package_contents.sh PACKAGE_DIR SOURCE_ROOT VERSION [ARCHITECTURE]
set -uo pipefail
here=$(dirname "$0")
source "$here/../lib/checks.sh"
source "$here/module_facts.sh"
package_dir=$1 root=$2 version=$3 architecture=${4:-$(dpkg --print-architecture)}
work=$(mktemp -d -p /tmp) || exit 1 # not under /run, which the scripts below get anew
trap 'rm -rf "$work"' EXIT

deb=$(package_in "$package_dir")
check "./scripts/package left one package in $package_dir" test -n "$deb" || finish

field() { dpkg-deb -f "$deb" "$1"; }
identity="$(field Package) $(field Version) $(field Architecture)"
check --seen "$identity" "the package is kald12-update $version for $architecture" \
  equal "$identity" "kald12-update $version $architecture"
depends=$(field Depends)
echo "Depends: $depends"
for library in libusb-1.0-0 libc6; do
  check --seen "Depends: $depends" "dpkg-shlibdeps made it depend on $library, with a least version" \
    matches "$depends" "(^|, )${library//+/\\+} \(>= [^)]+\)(,|$)"
done
# The program loads no C++ runtime library (tests/hardening/runtime_libraries.sh), so its
# package does not ask for one.
check --seen "Depends: $depends" "it does not depend on libstdc++6" \
  not matches "$depends" '(^|, )libstdc\+\+'
check --seen "Depends: $depends" "it depends on libusb-1.0-0 and libc6 only" \
  equal "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | LC_ALL=C sort | tr '\n' ' ')" \
  "libc6 libusb-1.0-0 "
check --seen "$(field Maintainer)" "the maintainer field is a name and an address" \
  matches "$(field Maintainer)" '^[^<]+ <[^@ ]+@[^> ]+>$'
check "the package has a section" test -n "$(field Section)"
check --seen "$(field Description)" "the package has a description of more than one line" \
  test "$(field Description | wc -l)" -gt 1
check --seen "$(field Description)" "a package with the stand-in images says so in its description" \
  grep -q "stand-in images, not real firmware" <<<"$(field Description)"

expected=$(grep -v '^$' <<EOT | LC_ALL=C sort
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kald12.rules
-rw-r--r-- root/root ./usr/share/doc/kald12-update/README.md
-rw-r--r-- root/root ./usr/share/doc/kald12-update/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kald12-update/copyright
-rw-r--r-- root/root ./usr/share/man/man1/kald12-update.1.gz
-rwxr-xr-x root/root ./usr/bin/kald12-update
$(printf -- '-rw-r--r-- root/root ./usr/share/kald12-update/web/%s\n' index.html kald12-update.js kald12-update.wasm)
EOT
)
actual=$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $1, $2, $6}' | LC_ALL=C sort)
check --seen "$(diff <(echo "$expected") <(echo "$actual"))" \
  "the package holds the program, the rule, the manual page and the documents, owned by root" \
  equal "$actual" "$expected"
directories=$(dpkg-deb -c "$deb" | grep '^d' | awk '$1 != "drwxr-xr-x" || $2 != "root/root"')
check --seen "$directories" "its folders are root's, mode 755" empty "$directories"

dpkg-deb -x "$deb" "$work/tree"
description=$(file -b "$work/tree/usr/bin/kald12-update")
check --seen "$description" "the program in the package is a stripped ELF executable" \
  matches "$description" '^ELF .*, stripped$'
# Built with Debian's flags rather than the project's build types: hardened all the same.
hardening=$(bash "$here/../hardening/check_binary.sh" "$work/tree/usr/bin/kald12-update")
hardening_status=$?
check --seen "$hardening" "the program in the package is hardened (tests/hardening/check_binary.sh)" \
  test "$hardening_status" -eq 0
web=$work/tree/usr/share/kald12-update/web
check --seen "$(od -An -tx1 -N4 "$web/kald12-update.wasm")" "the packed page's module is WebAssembly" \
  equal "$(od -An -tx1 -N4 "$web/kald12-update.wasm" | tr -d ' ')" 0061736d
check "the packed page loads its script" grep -q 'src="kald12-update.js"' "$web/index.html"
check --seen "$(field Description)" "the description names the page" \
  grep -q "web updater's page" <<<"$(field Description)"
rule=$work/tree/usr/lib/udev/rules.d/60-kald12.rules
vendor=$(module_id "$root" VENDOR)
product=$(module_id "$root" PRODUCT)
check --seen "$(cat "$rule")" "the packed rule matches the program's vendor $vendor and product $product" \
  equal "$(rule_match "$rule" idVendor) $(rule_match "$rule" idProduct)" "$vendor $product"
check "the packed manual page gives the path of the packed rule" \
  has_line "$(zcat "$work/tree/usr/share/man/man1/kald12-update.1.gz")" '.I /usr/lib/udev/rules.d/60\-kald12.rules'

# The maintainer scripts, against a udevadm that records its arguments and fails.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  check "$script is mode 755" equal "$(stat -c %a "$work/control/$script")" 755
  check "$script passes sh -n" sh -n "$work/control/$script"
done
mkdir "$work/bin" "$work/empty"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/udevadm.log" >"$work/bin/udevadm"
chmod +x "$work/bin/udevadm"

# A script runs in one of two worlds: udev runs (its control socket is there) or it does not. In
# a mount namespace of its own, a fresh /run makes either world; where no namespace can be
# made, only the machine's own world is tried.
namespace=(unshare --mount)
unshare --mount true 2>/dev/null || namespace=(unshare --map-root-user --mount)
if "${namespace[@]}" true 2>/dev/null; then
  worlds="udev none"
elif [ -S /run/udev/control ]; then
  worlds=udev
else
  worlds=none
fi
# Runs a maintainer script; prints its status, then what udevadm was asked, one call a line.
run_script() { # world, PATH for the script, script, its arguments
  local world=$1 path=$2 script=$3 status
  shift 3
  rm -f "$work/udevadm.log"
  if [ "$worlds" = "udev none" ]; then
    "${namespace[@]}" /bin/sh -c '
      world=$1 path=$2
      shift 2
      mount -t tmpfs tmpfs /run || exit 99
      if [ "$world" = udev ]; then
        mkdir /run/udev && perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Type => SOCK_STREAM(),
          Local => q(/run/udev/control), Listen => 1) or die" || exit 99
      fi
      PATH=$path exec /bin/sh "$@"' world "$world" "$path" "$work/control/$script" "$@" \
      >/dev/null 2>&1
  else
    PATH=$path /bin/sh "$work/control/$script" "$@" >/dev/null 2>&1
  fi
  status=$?
  echo "status $status"
  [ -f "$work/udevadm.log" ] && cat "$work/udevadm.log"
}
reload='control --reload-rules'
trigger="trigger --action=change --subsystem-match=usb --attr-match=idVendor=$vendor --attr-match=idProduct=$product"
fake=$work/bin:$PATH
# name | world | PATH | script and arguments | status and udevadm calls, separated by ;
cases=(
  "postinst configure, where udev runs|udev|$fake|postinst configure|status 0;$reload;$trigger"
  "postinst configure, where udev does not run|none|$fake|postinst configure|status 0"
  "postinst configure, without udevadm|udev|$work/empty|postinst configure|status 0"
  "postinst abort-upgrade|udev|$fake|postinst abort-upgrade 1.0.0|status 0"
  "postrm remove, where udev runs|udev|$fake|postrm remove|status 0;$reload"
  "postrm remove, where udev does not run|none|$fake|postrm remove|status 0"
  "postrm purge|udev|$fake|postrm purge|status 0"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name world path command want <<<"$case"
  if [[ " $worlds " != *" $world "* ]]; then
    echo "SKIPPED: $name: needs a mount namespace of its own, which this machine does not give"
    continue
  fi
  want=$(tr ';' '\n' <<<"$want")
  # shellcheck disable=SC2086 # the script and its arguments, as words
  got=$(run_script "$world" "$path" $command)
  check --seen "$(diff <(echo "$want") <(echo "$got"))" \
    "$name: succeeds, and asks udevadm what it should" equal "$got" "$want"
done

finish
