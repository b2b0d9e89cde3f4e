#!/usr/bin/env bash
# Prepares the guest of the system tests: Debian's kernel and udev, fetched once with apt-get
# download into a cache outside the repository, and an initramfs built around the current build
# of kald12-update. Usage: prepare-guest.sh BUILD_DIR. Prints the folder that holds vmlinux and
# initramfs.cpio.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache=${KALD12_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kald12-system}
guest_dir=$build_dir/system-guest
updater=$build_dir/src/kald12-update
usb_modules=(usb-common usbcore xhci-hcd xhci-pci)

log() { echo "system tests: $*" >&2; }

# Fetches a Debian package's archive into the cache, once, and unpacks it there.
fetch_package() {
  local package=$1 unpacked=$cache/$1
  [ -e "$unpacked/.unpacked" ] && return 0
  log "fetching $package with apt-get download"
  local downloads
  downloads=$(mktemp -d "$cache/download.XXXXXX")
  # Running as root, apt would hand the download to its sandbox user, who cannot write here.
  (cd "$downloads" && apt-get -qq -o APT::Sandbox::User="$(id -un)" download "$package")
  rm -rf "$unpacked"
  dpkg-deb -x "$downloads"/*.deb "$unpacked"
  rm -rf "$downloads"
  touch "$unpacked/.unpacked"
}

# The package that linux-image-amd64 stands for, e.g. linux-image-6.1.0-59-amd64.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

# Booting the uncompressed kernel saves its own decompression, which takes seconds under TCG.
extract_vmlinux() {
  local compressed=$1 target=$2 offset
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$compressed" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || { log "no XZ stream in $compressed"; return 1; }
  # xz complains about what follows the stream; the ELF check below says if it worked.
  tail -c +$((offset + 1)) "$compressed" | xz -dcq >"$target.new" 2>/dev/null || true
  [ "$(head -c 4 "$target.new" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
    { log "no kernel in $compressed"; return 1; }
  mv "$target.new" "$target"
}

# The kernel fetched before stays in use, so a run needs no network once the cache is filled.
prepare_kernel() {
  local package
  package=$(cat "$cache/kernel-package" 2>/dev/null || true)
  if [ -z "$package" ] || [ ! -e "$cache/$package/.unpacked" ]; then
    package=$(kernel_package)
    [ -n "$package" ] || { log "apt knows no linux-image-amd64 (run apt-get update)"; return 1; }
  fi
  fetch_package "$package"
  echo "$package" >"$cache/kernel-package"
  kernel_root=$cache/$package
  if [ ! -e "$kernel_root/vmlinux" ]; then
    extract_vmlinux "$(ls "$kernel_root"/boot/vmlinuz-*)" "$kernel_root/vmlinux"
  fi
}

# Copies a program and every shared library it loads (as ldd sees them) into the root.
copy_with_libraries() {
  local program=$1 target=$2 library
  install -D -m 0755 "$program" "$root$target"
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    [ -e "$root$library" ] || install -D -m 0755 "$library" "$root$library"
  done
}

build_initramfs() {
  root=$guest_dir/root
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,lib/modules,lib/systemd,etc/udev/rules.d}
  install -m 0755 /bin/busybox "$root/bin/busybox"
  install -m 0755 "$here/guest-init.sh" "$root/init"
  local module found
  for module in "${usb_modules[@]}"; do
    found=$(find "$kernel_root/lib/modules" -name "$module.ko" | head -n 1)
    [ -n "$found" ] || { log "the kernel has no $module.ko"; return 1; }
    install -m 0644 "$found" "$root/lib/modules/$module.ko"
  done
  copy_with_libraries "$updater" /bin/kald12-update
  copy_with_libraries "$cache/udev/bin/udevadm" /bin/udevadm
  # udevadm is udevd when called by that name.
  ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$guest_dir/initramfs.cpio.new"
  mv "$guest_dir/initramfs.cpio.new" "$guest_dir/initramfs.cpio"
  rm -rf "$root"
}

[ -x "$updater" ] || { log "no $updater: build first"; exit 1; }
# The initramfs needs a busybox that runs without shared libraries.
! ldd /bin/busybox >/dev/null 2>&1 || { log "/bin/busybox is not static: install busybox-static"; exit 1; }
mkdir -p "$cache" "$guest_dir"
# Runs from several build folders share the cache; one fetches at a time.
exec 9>"$cache/lock"
flock 9
prepare_kernel
fetch_package udev
flock -u 9
build_initramfs
ln -sf "$kernel_root/vmlinux" "$guest_dir/vmlinux"
echo "$guest_dir"
