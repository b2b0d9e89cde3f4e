#include "redir_options.h"

#include <algorithm>
#include <array>
#include <string_view>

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

// kald12-emu's own options, which act at the kernel interface of this host: in a virtual machine
// its own kernel, and QEMU, decide what they would change.
constexpr std::array<std::string_view, 5> KERNEL_INTERFACE_OPTIONS{
    "--refuse-open", "--fail-set-configuration", "--fail-claim", "--bus", "--drop-uevent"};

// The parser's "unknown option --bus", said more helpfully for an option of kald12-emu's.
void explain_kernel_interface_option(std::string& error) {
    constexpr std::string_view UNKNOWN = "unknown option ";
    if (!error.starts_with(UNKNOWN)) {
        return;
    }
    const std::string name = error.substr(UNKNOWN.size());
    if (std::ranges::find(KERNEL_INTERFACE_OPTIONS, name) != KERNEL_INTERFACE_OPTIONS.end()) {
        error =
            name + " is kald12-emu's alone: in a virtual machine, its kernel and QEMU decide that";
    }
}

} // namespace

kald12_emu::parse_outcome parse_redir_options(std::span<const char* const> args,
                                              redir_settings& settings) {
    auto outcome = kald12_emu::parse_command_line(
        args, settings.shared, std::span<const option<redir_settings>>(OWN_OPTIONS), settings,
        settings.sockets);
    if (outcome.status != kald12_emu::parse_status::run) {
        explain_kernel_interface_option(outcome.error);
        return outcome;
    }
    if (!settings.shared.program.empty()) {
        outcome.error = "the program runs in the virtual machine: nothing goes after --";
    }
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
