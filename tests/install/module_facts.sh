# shellcheck shell=bash
# What the installation tests read about the module and the package: the module's ids as the
# program's header states them, a udev rule's matches, whether a module is attached, the package
# that ./scripts/package left. Source it, after tests/lib/checks.sh.

# VENDOR or PRODUCT -> the id in src/usb/module_identity.h as sysfs shows it: four lower-case
# hexadecimal digits. Read here on its own, not by the build's parser, so that each checks the
# other.
module_id() { # source root, VENDOR or PRODUCT
  sed -n "s/^constexpr std::uint16_t $2_ID = 0x\([0-9A-Fa-f]\{4\}\);.*/\1/p" \
    "$1/src/usb/module_identity.h" | tr 'A-F' 'a-f'
}

# A udev rule file -> the value its one rule matches for the given attribute (idVendor ...).
rule_match() { # rule file, attribute
  sed -n "s/.*ATTR{$2}==\"\([^\"]*\)\".*/\1/p" "$1"
}

# Whether a module with these ids is attached to this machine (sysfs lists every USB device).
module_attached() { # vendor, product as module_id gives them
  local device
  for device in /sys/bus/usb/devices/*; do
    [ -r "$device/idVendor" ] && [ -r "$device/idProduct" ] || continue
    [ "$(cat "$device/idVendor")" = "$1" ] && [ "$(cat "$device/idProduct")" = "$2" ] && return 0
  done
  return 1
}

# The one package that ./scripts/package left in a folder, or nothing.
package_in() { # folder
  local packages=("$1"/kald12-update_*.deb)
  [ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] && echo "${packages[0]}"
}
