#!/usr/bin/env bash
# Prepares the guest of the system tests for one architecture (amd64, arm64 or armhf; the
# build's): Debian's kernel, udev and, for a foreign architecture, busybox and udev's libraries,
# fetched once with apt-get download into a cache outside the repository, and an initramfs built
# around the build's kald12-update. Usage: prepare-guest.sh BUILD_DIR [ARCH]. Prints the folder
# that holds the kernel and initramfs.cpio.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
arch=${2:-amd64}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/architectures.sh"
cache=${KALD12_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kald12-system}
guest_dir=$build_dir/system-guest
updater=$build_dir/src/kald12-update
usb_modules=(usb-common usbcore xhci-hcd xhci-pci)
# What udevadm loads besides the C library, for a guest of another architecture than the
# machine's; on the machine's own they are the machine's.
udev_libraries=(libkmod2 libacl1 libblkid1 libcap2 libselinux1 libzstd1 liblzma5 libssl3
  libpcre2-8-0)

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

# A package of the guest's architecture by its name for apt: qualified when foreign.
of_guest() {
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then echo "$1"; else echo "$1:$arch"; fi
}

# The one package that the kernel's meta package stands for, e.g. linux-image-6.1.0-59-arm64:arm64:
# named exactly, since a pattern would fetch every kernel the archive holds.
kernel_package() {
  apt-cache depends "$(of_guest "$GUEST_KERNEL_META")" 2>/dev/null |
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
  package=$(cat "$cache/kernel-package-$arch" 2>/dev/null || true)
  if [ -z "$package" ] || [ ! -e "$cache/$package/.unpacked" ]; then
    package=$(kernel_package)
    [ -n "$package" ] || {
      log "apt knows no $(of_guest "$GUEST_KERNEL_META") (run apt-get update; for another architecture dpkg --add-architecture $arch first)"
      return 1
    }
  fi
  fetch_package "$package"
  echo "$package" >"$cache/kernel-package-$arch"
  kernel_root=$cache/$package
  kernel=$(ls "$kernel_root"/boot/vmlinuz-*)
  # The ARM kernels boot as they are: arm64's Image is not compressed, armhf's zImage unpacks
  # itself quickly enough.
  if [ "$arch" = amd64 ]; then
    [ -e "$kernel_root/vmlinux" ] || extract_vmlinux "$kernel" "$kernel_root/vmlinux"
    kernel=$kernel_root/vmlinux
  fi
}

# Where the guest's shared libraries are found: in the packages fetched for it, then where
# multiarch installs that architecture's libraries on this machine (the cross-built program's
# libusb and C library).
library_folders() {
  local package
  for package in "${fetched_libraries[@]}"; do
    echo "$cache/$package/lib/$GUEST_TRIPLET" "$cache/$package/usr/lib/$GUEST_TRIPLET"
  done
  echo "/lib/$GUEST_TRIPLET" "/usr/lib/$GUEST_TRIPLET"
}

# Copies an ELF file's shared libraries, and theirs, into the root's lib/TRIPLET, read from its
# dynamic section (ldd cannot look into a program of another architecture).
copy_libraries() {
  local elf=$1 library folder found
  for library in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -e "$root/lib/$GUEST_TRIPLET/$library" ] && continue
    found=
    for folder in $(library_folders); do
      if [ -e "$folder/$library" ]; then
        found=$(readlink -f "$folder/$library")
        break
      fi
    done
    [ -n "$found" ] || { log "no $library (for $(basename "$elf")) for $arch"; return 1; }
    install -D -m 0755 "$found" "$root/lib/$GUEST_TRIPLET/$library"
    copy_libraries "$found"
  done
}

# Copies a program, its shared libraries and its loader (at the path the program names) into
# the root.
copy_with_libraries() {
  local program=$1 target=$2 interpreter
  install -D -m 0755 "$program" "$root$target"
  copy_libraries "$program"
  interpreter=$(readelf -l "$program" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
  mkdir -p "$root$(dirname "$interpreter")"
  [ -e "$root$interpreter" ] || ln -s "/lib/$GUEST_TRIPLET/$(basename "$interpreter")" "$root$interpreter"
}

build_initramfs() {
  root=$guest_dir/root
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,lib/modules,lib/systemd,etc/udev/rules.d} \
    "$root/lib/$GUEST_TRIPLET"
  install -m 0755 "$busybox" "$root/bin/busybox"
  install -m 0755 "$here/guest-init.sh" "$root/init"
  # The modules to load, in that order, for the guest's init; one built into the kernel (as
  # usb-common is into armhf's) needs no loading.
  local module found
  for module in "${usb_modules[@]}"; do
    found=$(find "$kernel_root/lib/modules" -name "$module.ko" | head -n 1)
    if [ -n "$found" ]; then
      install -m 0644 "$found" "$root/lib/modules/$module.ko"
      echo "$module" >>"$root/lib/modules/order"
    elif ! grep -qs "/$module.ko\$" "$kernel_root"/lib/modules/*/modules.builtin; then
      log "the kernel has no $module.ko"
      return 1
    fi
  done
  copy_with_libraries "$updater" /bin/kald12-update
  copy_with_libraries "$cache/$(of_guest udev)/bin/udevadm" /bin/udevadm
  # udevadm is udevd when called by that name.
  ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$guest_dir/initramfs.cpio.new"
  mv "$guest_dir/initramfs.cpio.new" "$guest_dir/initramfs.cpio"
  rm -rf "$root"
}

guest_architecture "$arch" || { log "no guest for the architecture $arch"; exit 1; }
[ -x "$updater" ] || { log "no $updater: build first"; exit 1; }
mkdir -p "$cache" "$guest_dir"
# Runs from several build folders share the cache; one fetches at a time.
exec 9>"$cache/lock"
flock 9
prepare_kernel
fetch_package "$(of_guest udev)"
fetched_libraries=()
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  busybox=/bin/busybox
else
  fetch_package "$(of_guest busybox-static)"
  busybox=$cache/$(of_guest busybox-static)/bin/busybox
  for package in "${udev_libraries[@]}"; do
    fetch_package "$(of_guest "$package")"
    fetched_libraries+=("$(of_guest "$package")")
  done
fi
flock -u 9
# The initramfs needs a busybox that runs without shared libraries.
readelf -d "$busybox" | grep -q '(NEEDED)' &&
  { log "$busybox is not static: install busybox-static"; exit 1; }
build_initramfs
ln -sf "$kernel" "$guest_dir/kernel"
echo "$guest_dir"
