/*
 * Adds the socket option to the shared command line and checks the result. The shared parser fills
 * the settings first; the checks that follow turn a trailing program or a module without a socket
 * into an error.
 */
#include "redir_options.h"

#include <array>

namespace kald12_redir {
namespace {

using kald12_emu::option;

// An empty path is reported as a failure, although it has been stored by then.
bool set_socket(redir_settings& settings, std::string_view value) {
    kald12_emu::described_record(settings.sockets, settings.shared) = value;
    return !value.empty();
}

constexpr std::array OWN_OPTIONS{
    option<redir_settings>{{}, {}, "The module's connection (a module option)", nullptr},
    option<redir_settings>{"--socket", "PATH",
                           "where the module's machine connects: a usbredir chardev\n"
                           "(QEMU: -chardev socket,id=ID,path=PATH -device usb-redir,chardev=ID)",
                           set_socket},
};

} // namespace

kald12_emu::parse_outcome parse_redir_options(std::span<const char* const> args,
                                              redir_settings& settings) {
    auto outcome = kald12_emu::parse_command_line(
        args, settings.shared, std::span<const option<redir_settings>>(OWN_OPTIONS), settings,
        settings.sockets);
    // Without a run ahead, missing sockets do not matter, so the outcome goes back unchecked.
    if (outcome.status != kald12_emu::parse_status::run) {
        return outcome;
    }
    if (!settings.shared.program.empty()) {
        outcome.error = "the program runs in the virtual machine: nothing goes after --";
    }
    // Stops at the first error, including one set above, so a single message is reported. Modules
    // count from 1: an empty entry at index 0 is reported as module 1.
    for (std::size_t index = 0; index < settings.sockets.size() && outcome.error.empty(); ++index) {
        if (settings.sockets[index].empty()) {
            outcome.error = "module " + std::to_string(index + 1) + " needs --socket PATH";
        }
    }
    if (!outcome.error.empty()) {
        outcome.status = kald12_emu::parse_status::error;
    }
    return outcome;
}

std::string redir_options_help() {
    return kald12_emu::help_text(kald12_emu::shared_options()) +
           kald12_emu::help_text(std::span<const option<redir_settings>>(OWN_OPTIONS));
}

} // namespace kald12_redir
