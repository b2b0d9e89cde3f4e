// umockdev fakes sysfs, /dev, netlink uevents and the usbdevfs ioctls inside the program under
// test through a preload library. The emulator itself runs without it: it writes the testbed,
// answers the ioctls and sends its own uevents (uevent_sender.h), none of which needs it.
#pragma once

#include <string>

namespace kald12_umockdev {

// The preload library to use: $KALD12_EMU_PRELOAD, or umockdev's own beside libumockdev.
std::string preload_library();

// The emulator's own library loaded in front of it (uevent_shim.cpp), beside kald12-emu.
std::string shim_library();

} // namespace kald12_umockdev
