// What an emulated module leaves behind for a test to compare: its flash as a file, and a log of
// every request it received. Shared by the emulator's transports.
#pragma once

#include <span>
#include <string>

#include "emulator_options.h"
#include "messages.h"
#include "module_model.h"

namespace kald12_emu {

// One request as a line of the request log, without the module number and the line end:
// mode, command, argument, length; e.g. "loader data-send 4080 20" or "operative 0x0007 0 2".
std::string describe_request(const kald12_model::request_record& request);

// Reads a whole flash, as write_flash left it. False, with the flash as it was, unless the file
// holds exactly the flash's size.
bool read_flash(const std::string& path, kald12_model::module_state& module);

// Writes the whole flash, 0xFF where nothing was written. False when the file cannot be written.
bool write_flash(const std::string& path, const kald12_model::module_state& module);

struct logged_module {
    int number; // from 1, as the options count the modules
    const kald12_model::module_state* state;
};

// Writes every request of the modules in the order each received them, module by module, each
// line led by the module's number. False when the file cannot be written.
bool write_request_log(const std::string& path, std::span<const logged_module> modules);

// Starts each module with the flash its --flash-in names, if any. False, with a message said,
// when one cannot be read.
bool read_flashes(const shared_settings& settings,
                  std::span<kald12_model::module_state* const> states, const message_log& log);

// Leaves every module's results where the options say: its flash, and its requests in its own
// request log or module 1's. states[i] is the module settings.modules[i] describes. False, with
// a message said for each, when a file cannot be written.
bool write_results(const shared_settings& settings,
                   std::span<const kald12_model::module_state* const> states,
                   const message_log& log);

} // namespace kald12_emu
