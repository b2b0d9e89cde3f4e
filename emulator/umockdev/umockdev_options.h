// kald12-emu's command line: the shared options of the emulated module, and those only a module
// on this host's kernel interface can carry out (how libusb's open, configuration and claim fail).
#pragma once

#include <span>
#include <vector>

#include "emulator_options.h"

namespace kald12_umockdev {

// How a libusb call on the emulated module is made to fail, as usbdevfs answers it.
enum class usb_failure { none, busy, io, gone }; // EBUSY, EIO, ENODEV

// One hotplug event of the module left unsent (--drop-uevent): its count-th "add" (from 1, its
// first appearance on the bus) or "remove".
struct dropped_uevent {
    bool add = true;
    int count = 1;
};

struct umockdev_module {
    bool open_refused = false; // opening the module is denied (libusb: access)
    usb_failure set_configuration_failure = usb_failure::none;
    usb_failure claim_failure = usb_failure::none;
    std::vector<dropped_uevent> dropped_uevents;
};

struct emulator_settings {
    kald12_emu::shared_settings shared;
    std::vector<umockdev_module> modules; // one for each of shared.modules, in their order
};

// Reads kald12-emu's arguments (after its name).
kald12_emu::parse_outcome parse_emulator_options(std::span<const char* const> args,
                                                 emulator_settings& settings);

// Whether the module's count-th uevent of the action ("add" or "remove") is to be left unsent.
bool drops_uevent(const umockdev_module& module, bool add, int count);

// The help text of every option kald12-emu takes.
std::string emulator_options_help();

} // namespace kald12_umockdev
