# What the two Linux cross-builds share (cmake/toolchains/aarch64-linux-gnu.cmake for arm64,
# arm-linux-gnueabihf.cmake for armhf): Debian's cross compilers (g++-TRIPLET) and libusb of the
# target architecture installed beside the machine's own by multiarch
# (`dpkg --add-architecture ARCH`, libusb-1.0-0-dev:ARCH), found there and nowhere else.
# The including file sets toolchain_triplet and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${toolchain_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${toolchain_triplet}-g++)

# The cross compiler's own root (its C library and C++ runtime) and the machine's root, where
# multiarch puts the target's libraries under lib/TRIPLET and their headers under include.
set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_triplet} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${toolchain_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target architecture's files only, so that the build can never pick up
# the machine's own libusb.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${toolchain_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The tests run the target's programs under QEMU's user-mode emulator, with this machine's root
# as the target's: multiarch installed the target's loader, C library, C++ runtime and libusb
# there, all of one build. Not the cross compiler's root (/usr/TRIPLET): its loader is of another
# build of the C library than the multiarch libusb loads, and threads hang on the mismatch.
set(KALD12_QEMU_USER "/usr/bin/qemu-${qemu_processor}-static" CACHE FILEPATH
    "QEMU's user-mode emulator for the target's programs (Debian: qemu-user-static)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${KALD12_QEMU_USER} -L /)

# The emulated module serves Linux's usbfs through umockdev on this machine, and the benchmarks
# need Google Benchmark: neither is installed for the target.
set(KALD12_EMULATOR OFF CACHE BOOL "Build kald12-emu and its end-to-end tests (needs umockdev)")
set(KALD12_BENCHMARKS OFF CACHE BOOL "Build the benchmark programs (needs Google Benchmark)")
