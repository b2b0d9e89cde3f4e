# Cross-building for 64-bit ARM Linux (Debian's arm64) on Debian: g++-aarch64-linux-gnu, and
# libusb-1.0-0-dev:arm64 by multiarch. ./scripts/cross arm64 uses it.
set(toolchain_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(qemu_processor aarch64)
set(KALD12_DEBIAN_ARCHITECTURE arm64) # the Debian package's Architecture
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
