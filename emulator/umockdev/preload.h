// umockdev fakes sysfs, /dev, uevents and the usbdevfs ioctls through a preload library. The
// program under test needs it, and so does the emulator itself: sending uevents resolves sysfs
// paths through libudev, which would otherwise see the real, empty /sys. So the emulator
// re-executes itself under the library when it is not loaded yet.
#pragma once

#include <string>

namespace kald12_umockdev {

// The preload library to use: $KALD12_EMU_PRELOAD, or umockdev's own beside libumockdev.
std::string preload_library();

// Whether umockdev's preload library is loaded into this process.
bool preload_loaded();

// Whether this process is the emulator re-executed under the library (the marker is removed,
// so that the program under test does not inherit it).
bool take_reexec_marker();

// Runs this program again with the library preloaded; returns only when that fails.
void reexec_under(const std::string& library, char* argv[]);

} // namespace kald12_umockdev
