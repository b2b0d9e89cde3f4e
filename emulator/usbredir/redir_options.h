// kald12-redir's command line: the shared options of the emulated module, and where each
// module's virtual machine connects. What the machine's own kernel decides (opening, configuring
// and claiming the module) is no option here.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "emulator_options.h"

namespace kald12_redir {

struct redir_settings {
    kald12_emu::shared_settings shared;
    std::vector<std::string> sockets; // one for each of shared.modules, in their order
};

// Reads kald12-redir's arguments (after its name); every module needs its socket.
kald12_emu::parse_outcome parse_redir_options(std::span<const char* const> args,
                                              redir_settings& settings);

// The help text of every option kald12-redir takes.
std::string redir_options_help();

} // namespace kald12_redir
