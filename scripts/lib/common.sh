# Shared by the project's scripts: where things are, and installing what a fresh Debian machine
# lacks. Source it; it defines functions only.

KALD12_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages every build and test needs.
KALD12_BUILD_PACKAGES=(cmake g++ make pkg-config libusb-1.0-0-dev googletest libgtest-dev
  clang-format git umockdev libumockdev-dev libusbredirparser-dev libbenchmark-dev)

# Debian packages the demo needs: the program and the emulated module, no tests.
KALD12_DEMO_PACKAGES=(cmake g++ make pkg-config libusb-1.0-0-dev umockdev libumockdev-dev)

# Building the Debian package (./scripts/package), and what its tests add.
KALD12_PACKAGE_PACKAGES=(dpkg-dev file)
KALD12_PACKAGE_TEST_PACKAGES=(lintian groff-base man-db)
# What ./scripts/bench needs on top: jq reads the benchmark results, GNU time the peak memory.
KALD12_BENCH_PACKAGES=(jq time)

# Debian packages the system tests need besides: the virtual machine and the guest's shell. The
# guest's kernel and udev come from Debian's archive by apt-get download, not installed.
KALD12_SYSTEM_PACKAGES=(qemu-system-x86 busybox-static xz-utils)

# Installs the Debian packages given that are not installed yet: as root through apt-get,
# otherwise by telling the one command to run.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq >&2 || return 1
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Configures and builds the project into the given folder, warnings as errors.
build_project() {
  local build_dir=$1
  shift
  cmake -S "$KALD12_ROOT" -B "$build_dir" -DKALD12_WERROR=ON "$@" >/dev/null &&
    cmake --build "$build_dir" -j "$(nproc)"
}
