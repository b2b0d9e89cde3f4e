# shellcheck shell=bash
# shellcheck disable=SC2034 # the lists and labels are read by the scripts that source this
# Shared by the project's scripts: where things are, and installing what a fresh Debian machine
# lacks. Source it; it defines functions only.

KALD12_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages every build and test needs (python3: the tests read the run records with a
# real JSON parser).
KALD12_BUILD_PACKAGES=(cmake g++ make pkg-config libusb-1.0-0-dev googletest libgtest-dev
  clang-format shellcheck git umockdev libumockdev-dev libusbredirparser-dev libbenchmark-dev
  python3)

# The web updater: Emscripten builds the page (its optimiser needs Node's acorn module), which
# every package holds, and its tests run it in headless Chromium.
KALD12_WEB_BUILD_PACKAGES=(emscripten node-acorn)
KALD12_WEB_PACKAGES=("${KALD12_WEB_BUILD_PACKAGES[@]}" chromium)

# Debian packages the demo needs: the program and the emulated module, no tests.
KALD12_DEMO_PACKAGES=(cmake g++ make pkg-config libusb-1.0-0-dev umockdev libumockdev-dev)

# Building the Debian package (./scripts/package), and what its tests add.
KALD12_PACKAGE_PACKAGES=(dpkg-dev file)
KALD12_PACKAGE_TEST_PACKAGES=(lintian groff-base man-db)
# What ./scripts/bench needs on top: jq reads the benchmark results, GNU time the peak memory.
KALD12_BENCH_PACKAGES=(jq time)

# Debian packages the system tests need besides: the virtual machines (the ARM ones for the
# guests of the cross-builds) and the guest's shell. The guest's kernel, busybox and udev of
# another architecture come from Debian's archive by apt-get download, not installed.
KALD12_SYSTEM_PACKAGES=(qemu-system-x86 qemu-system-arm busybox-static xz-utils)

# The sanitizer build and the fuzz targets: clang, and its sanitizer and libFuzzer runtimes.
KALD12_SANITIZE_PACKAGES=(clang libclang-rt-14-dev)
# valgrind, for the memcheck tests of the program under the emulated module (tests/memcheck);
# they run in the plain build wherever valgrind is installed.
KALD12_MEMCHECK_PACKAGES=(valgrind)
# The static analysis (scripts/analyze); it configures a clang build for the compile commands.
KALD12_ANALYSIS_PACKAGES=(clang clang-tidy cppcheck)

# The Windows build (./scripts/windows): the mingw-w64 cross compiler, Wine to run the tests,
# GoogleTest's sources to build it for Windows, and the autotools that make libusb's configure
# script (its source tree, from the npm registry, has none); npm itself comes from ensure_npm.
KALD12_WINDOWS_PACKAGES=(cmake make pkg-config g++-mingw-w64-x86-64 wine64 googletest autoconf
  automake libtool)
# Wine's loader for 64-bit programs, where Debian installs it (not on PATH).
KALD12_WINE=/usr/lib/wine/wine64

# The Linux cross-builds for ARM (./scripts/cross ARCH, cmake/toolchains/TRIPLET.cmake), by
# Debian architecture. Each needs its cross compiler, libusb of that architecture by multiarch,
# and to run its tests QEMU's user-mode emulator, the target's C++ runtime (the test programs
# load it; the program does not) and GoogleTest's sources, built for the target.
KALD12_CROSS_ARCHITECTURES=(arm64 armhf)
# The GNU triplet of a Debian architecture that the project cross-builds for.
cross_triplet() { # architecture
  case $1 in
  arm64) echo aarch64-linux-gnu ;;
  armhf) echo arm-linux-gnueabihf ;;
  *)
    echo "not an architecture the project cross-builds for: $1 (${KALD12_CROSS_ARCHITECTURES[*]})" >&2
    return 1
    ;;
  esac
}
# The Debian packages the cross-build for one architecture and its tests need.
cross_packages() { # architecture
  local triplet
  triplet=$(cross_triplet "$1") || return 1
  echo cmake make pkg-config dpkg-dev file googletest qemu-user-static "g++-$triplet" \
    "libusb-1.0-0-dev:$1" "libstdc++6:$1"
}
# Every cross-build's packages, for CI.
KALD12_CROSS_PACKAGES=()
for KALD12_architecture in "${KALD12_CROSS_ARCHITECTURES[@]}"; do
  read -ra KALD12_architecture_packages <<<"$(cross_packages "$KALD12_architecture")"
  KALD12_CROSS_PACKAGES+=("${KALD12_architecture_packages[@]}")
done
unset KALD12_architecture KALD12_architecture_packages

# Lets dpkg and apt install packages of the architectures given beside the machine's own
# (multiarch): as root, adds the ones not added yet and updates apt's lists; otherwise tells the
# commands to run.
ensure_architectures() {
  local missing=() architecture
  for architecture in "$@"; do
    [ "$architecture" = "$(dpkg --print-architecture)" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$architecture" || missing+=("$architecture")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing architectures. Run: sudo dpkg --add-architecture ${missing[*]}; sudo apt-get update" >&2
    return 1
  fi
  for architecture in "${missing[@]}"; do
    echo "Adding the architecture $architecture" >&2
    dpkg --add-architecture "$architecture" || return 1
  done
  apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
}

# Installs the Debian packages given that are not installed yet: as root through apt-get,
# otherwise by telling the one command to run.
ensure_packages() {
  local missing=() package
  # A name without an architecture means the machine's own (or "all"): with foreign
  # architectures added, dpkg-query lists one line for each architecture installed.
  local native
  native=$(dpkg --print-architecture)
  for package in "$@"; do
    local wanted="($native|all)"
    [[ $package != *:* ]] || wanted=${package##*:}
    dpkg-query -W -f='${Architecture} ${Status}\n' "$package" 2>/dev/null |
      grep -qxE "$wanted install ok installed" || missing+=("$package")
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

# npm, which fetches libusb's source for the Windows build: Debian's package where no npm is on
# the machine. A Node.js installed from elsewhere brings its own npm, and its package conflicts
# with Debian's, so an npm already there is left as it is.
ensure_npm() {
  command -v npm >/dev/null && return 0
  ensure_packages npm
}

# Configures and builds the project into the given folder, warnings as errors.
build_project() {
  local build_dir=$1
  shift
  cmake -S "$KALD12_ROOT" -B "$build_dir" -DKALD12_WERROR=ON "$@" >/dev/null &&
    cmake --build "$build_dir" -j "$(nproc)"
}

# Configures and builds the project for a Debian architecture of KALD12_CROSS_ARCHITECTURES into
# the given folder, with that architecture's toolchain file. Further arguments go to CMake. The
# program is then BUILD_DIR/src/kald12-update.
build_cross() { # architecture, build folder, CMake arguments
  local triplet build_dir=$2
  triplet=$(cross_triplet "$1") || return 1
  shift 2
  build_project "$build_dir" --toolchain "$KALD12_ROOT/cmake/toolchains/$triplet.cmake" "$@"
}

# The Release build that ./scripts/bench measures, warnings as errors; ./scripts/test builds it
# too, so that what only the optimiser sees cannot break the benchmarks unseen.
KALD12_BENCH_BUILD_DIR=${KALD12_BENCH_BUILD_DIR:-$KALD12_ROOT/build-bench}
build_release() {
  build_project "$KALD12_BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKALD12_BENCHMARKS=ON -DKALD12_EMULATOR=ON
}

# The build with AddressSanitizer and UndefinedBehaviorSanitizer and the fuzz targets, by clang.
KALD12_SANITIZE_BUILD_DIR=${KALD12_SANITIZE_BUILD_DIR:-$KALD12_ROOT/build-sanitize}
# Further arguments go to CMake.
build_sanitized() {
  build_project "$KALD12_SANITIZE_BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DKALD12_SANITIZE=ON \
    -DKALD12_FUZZ=ON "$@"
}

# How sanitized programs report: every finding ends the process by abort() after its stack
# trace, so that its exit status (134, or 128 + 6 through kald12-emu) can pass for none of the
# program's own. The options go beyond the defaults where a check costs little: use of stack
# memory after its function returned, string functions reading past the terminator, and the
# order of static initialisation. umockdev's preload comes first in a program that the emulator
# runs, where ASan's runtime wants to be: verify_asan_link_order=0 lets it start there (clang
# links the runtime statically and does not ask; a GCC build would). Symbols come from
# llvm-symbolizer, or from binutils' addr2line without it. Options the caller has set win.
export_sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0:allow_addr2line=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-abort_on_error=1:print_stacktrace=1:halt_on_error=1}
}

# The labels that ./scripts/test --quick leaves out: the slow ones.
KALD12_SLOW_LABELS='^(system|memcheck|install)$'
# Labels of tests that run nothing of the sanitizer build: they build the project anew in folders
# of their own (the demo, the Debian package), read the sources (formatting, configure) or need
# the plain build (the guest of the system tests). The sanitizer stage leaves them to the plain
# build, where they run once.
KALD12_NOT_SANITIZED_LABELS='^(demo|install|style|configure|system|web)$'
