#include "umockdev_options.h"

#include <algorithm>
#include <array>

namespace kald12_umockdev {
namespace {

using kald12_emu::option;

// The module being described: the options' last --module so far, or module 1.
umockdev_module& described(emulator_settings& settings) {
    return kald12_emu::described_record(settings.modules, settings.shared);
}

// Only an exact name matches. Any other word returns false and leaves failure as it was; there is
// no word for usb_failure::none, which is just the default.
bool parse_failure(std::string_view text, usb_failure& failure) {
    constexpr std::array<std::pair<std::string_view, usb_failure>, 3> NAMES{{
        {"busy", usb_failure::busy},
        {"io", usb_failure::io},
        {"gone", usb_failure::gone},
    }};
    for (const auto& [name, kind] : NAMES) {
        if (name == text) {
            failure = kind;
            return true;
        }
    }
    return false;
}

bool refuse_open(emulator_settings& settings, std::string_view /*value*/) {
    described(settings).open_refused = true;
    return true;
}

bool fail_set_configuration(emulator_settings& settings, std::string_view value) {
    // "--fail-set-configuration io" stores usb_failure::io, which the ioctl handler later answers
    // as EIO.
    return parse_failure(value, described(settings).set_configuration_failure);
}

bool fail_claim(emulator_settings& settings, std::string_view value) {
    return parse_failure(value, described(settings).claim_failure);
}

bool set_bus(emulator_settings& settings, std::string_view value) {
    int& bus = kald12_emu::described_module(settings.shared).bus;
    return kald12_emu::parse_count(value, bus) && bus >= 1 && bus <= kald12_emu::LAST_BUS;
}

bool drop_uevent(emulator_settings& settings, std::string_view value) {
    const auto colon = value.find(':');
    const std::string_view action = value.substr(0, colon);
    dropped_uevent dropped;
    dropped.add = action == "add";
    if (colon == std::string_view::npos || (action != "add" && action != "remove") ||
        !kald12_emu::parse_count(value.substr(colon + 1), dropped.count) || dropped.count < 1) {
        return false;
    }
    described(settings).dropped_uevents.push_back(dropped);
    return true;
}

constexpr std::array OWN_OPTIONS{
    option<emulator_settings>{{}, {}, "The module's kernel interface (module options)", nullptr},
    option<emulator_settings>{"--refuse-open", {}, "opening the module is denied", refuse_open},
    option<emulator_settings>{"--fail-set-configuration", "busy|io|gone",
                              "selecting the configuration fails (EBUSY, EIO, ENODEV)",
                              fail_set_configuration},
    option<emulator_settings>{"--fail-claim", "busy|io|gone", "claiming the interface fails",
                              fail_claim},
    option<emulator_settings>{"--bus", "N",
                              "its root hub, 1-32 (default 1): bus N, /dev/bus/usb/00N, device\n"
                              "addresses counted on each bus. libusb lists the modules of the\n"
                              "highest bus first",
                              set_bus},
    option<emulator_settings>{"--drop-uevent", "add:K|remove:K",
                              "the module's Kth add (from 1, its first appearance) or remove\n"
                              "hotplug event is not sent, as when udev's socket overflows; the\n"
                              "device still comes or goes in sysfs and /dev. Repeatable",
                              drop_uevent},
};

} // namespace

kald12_emu::parse_outcome parse_emulator_options(std::span<const char* const> args,
                                                 emulator_settings& settings) {
    return kald12_emu::parse_command_line(args, settings.shared,
                                          std::span<const option<emulator_settings>>(OWN_OPTIONS),
                                          settings, settings.modules);
}

bool drops_uevent(const umockdev_module& module, bool add, int count) {
    return std::ranges::any_of(module.dropped_uevents, [&](const dropped_uevent& dropped) {
        return dropped.add == add && dropped.count == count;
    });
}

std::string emulator_options_help() {
    return kald12_emu::help_text(kald12_emu::shared_options()) +
           kald12_emu::help_text(std::span<const option<emulator_settings>>(OWN_OPTIONS));
}

} // namespace kald12_umockdev
