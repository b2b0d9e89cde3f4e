# Cross-building for 32-bit ARM Linux with hardware floating point (Debian's armhf: ARMv7,
# Thumb-2, VFPv3-D16) on Debian: g++-arm-linux-gnueabihf, and libusb-1.0-0-dev:armhf by
# multiarch. ./scripts/cross armhf uses it.
set(toolchain_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(qemu_processor arm)
set(KALD12_DEBIAN_ARCHITECTURE armhf) # the Debian package's Architecture
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
