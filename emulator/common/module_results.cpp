/*
 * Loads module flashes before a run and writes flashes and request logs after it, as the settings
 * ask. States and settings are matched by position, so states[i] must belong to
 * settings.modules[i], and .at() throws when there are more states than settings. Reading stops at
 * the first failure, while writing goes on past one and reports it in the result. Modules that
 * share a log path are gathered first, and their file is then written in one go.
 */
#include "module_results.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kald12_emu {
namespace {

using kald12_model::module_mode;

// Closes the file on the early ways out; unique_ptr does not call it for a null pointer, so a
// failed fopen needs no care.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_pointer = std::unique_ptr<std::FILE, file_closer>;

// Closing is part of writing: a full disk may show only there.
bool close_file(file_pointer file) {
    // release() gives up ownership first, or the deleter would close the same file a second time.
    return std::fclose(file.release()) == 0;
}

std::string command_name(std::uint16_t command) {
    switch (command) {
    case kald12_model::VERSION_COMMAND:
        return "version";
    case kald12_model::RESET_COMMAND:
        return "reset";
    case kald12_model::DATA_SEND_COMMAND:
        return "data-send";
    case kald12_model::DATA_WRITE_COMMAND:
        return "data-write";
    default:
        break;
    }
    // Six characters and the terminating zero fit: a 16-bit command has at most four hex digits,
    // so 7 becomes "0x0007".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", command);
    return hex;
}

} // namespace

std::string describe_request(const kald12_model::request_record& request) {
    const char* mode = request.mode == module_mode::loader ? "loader" : "operative";
    return std::string(mode) + " " + command_name(request.command) + " " +
           std::to_string(request.argument) + " " + std::to_string(request.length);
}

bool read_flash(const std::string& path, kald12_model::module_state& module) {
    file_pointer file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    std::array<std::uint8_t, kald12_model::FLASH_SIZE> flash{};
    // Read into a local copy, so a short file leaves the module's flash alone; the further fgetc
    // must meet the end, which turns down a longer file.
    const bool whole = std::fread(flash.data(), 1, flash.size(), file.get()) == flash.size() &&
                       std::fgetc(file.get()) == EOF;
    if (whole) {
        module.flash = flash;
    }
    return whole;
}

bool write_flash(const std::string& path, const kald12_model::module_state& module) {
    file_pointer file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    const bool written =
        std::fwrite(module.flash.data(), 1, module.flash.size(), file.get()) == module.flash.size();
    // The close stands first so that it happens even after a failed write; with the operands
    // swapped, its result would be skipped.
    return close_file(std::move(file)) && written;
}

bool write_request_log(const std::string& path, std::span<const logged_module> modules) {
    file_pointer file(std::fopen(path.c_str(), "w"));
    if (!file) {
        return false;
    }
    bool written = true;
    for (const logged_module& module : modules) {
        for (const kald12_model::request_record& request : module.state->log) {
            // After the first line that fails, the short circuit keeps later ones from being
            // written.
            written = written && std::fprintf(file.get(), "%d %s\n", module.number,
                                              describe_request(request).c_str()) > 0;
        }
    }
    return close_file(std::move(file)) && written;
}

bool read_flashes(const shared_settings& settings,
                  std::span<kald12_model::module_state* const> states, const message_log& log) {
    // Call this after start_module, which fills the flash with 0xFF and would wipe what was
    // loaded. Modules before a failing one keep their loaded flash.
    for (std::size_t index = 0; index < states.size(); ++index) {
        const std::string& path = settings.modules.at(index).flash_in;
        if (!path.empty() && !read_flash(path, *states[index])) {
            say(log, "cannot read a flash of %zu bytes from %s", kald12_model::FLASH_SIZE,
                path.c_str());
            return false;
        }
    }
    return true;
}

bool write_results(const shared_settings& settings,
                   std::span<const kald12_model::module_state* const> states,
                   const message_log& log) {
    bool written = true;
    // Each request log once, with the modules that write into it in their order.
    std::vector<std::pair<std::string, std::vector<logged_module>>> request_logs;
    for (std::size_t index = 0; index < states.size(); ++index) {
        const module_setup& module = settings.modules.at(index);
        if (!module.flash_out.empty() && !write_flash(module.flash_out, *states[index])) {
            say(log, "cannot write the flash to %s: %s", module.flash_out.c_str(),
                std::strerror(errno));
            written = false;
        }
        const std::string& path =
            module.request_log.empty() ? settings.modules.front().request_log : module.request_log;
        if (path.empty()) {
            continue;
        }
        // write_request_log opens its file with "w", which empties it, so a path shared by modules
        // must be opened once. With a.log for modules 1 and 3 and b.log for module 2, the list
        // becomes a.log: 1, 3 and b.log: 2. Paths are compared as text.
        auto file = std::ranges::find(
            request_logs, path, [](const auto& entry) -> const auto& { return entry.first; });
        if (file == request_logs.end()) {
            file = request_logs.insert(request_logs.end(), {path, {}});
        }
        file->second.push_back({static_cast<int>(index) + 1, states[index]});
    }
    for (const auto& [path, modules] : request_logs) {
        if (!write_request_log(path, modules)) {
            say(log, "cannot write the request log to %s: %s", path.c_str(), std::strerror(errno));
            written = false;
        }
    }
    return written;
}

} // namespace kald12_emu
