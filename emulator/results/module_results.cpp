/*
 * Loads a module's flash from a file and saves the flash and the request logs at the end of a run.
 * The functions report failure by returning false and print nothing, leaving the message to the
 * caller. Files are held by an owning pointer, so early returns close them too.
 */
#include "module_results.h"

#include <array>
#include <cstdio>
#include <memory>

namespace kald12_emu {
namespace {

using kald12_model::module_mode;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_pointer = std::unique_ptr<std::FILE, file_closer>;

// Closing is part of writing: a full disk may show only there.
bool close_file(file_pointer file) {
    // release gives up ownership before fclose, so the deleter does not close the same file again.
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
    // A 16-bit command prints as 6 characters, such as 0x01F2, plus the terminating zero, which
    // fits in 8.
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

// Reads into a local copy first, so a file of the wrong size leaves the module's flash untouched.
bool read_flash(const std::string& path, kald12_model::module_state& module) {
    file_pointer file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    std::array<std::uint8_t, kald12_model::FLASH_SIZE> flash{};
    // The extra read must hit the end of the file; otherwise a file longer than the flash would
    // pass.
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
    // The close comes first in the expression so that it runs even after a failed write.
    return close_file(std::move(file)) && written;
}

bool write_request_log(const std::string& path,
                       std::span<const kald12_model::module_state* const> modules) {
    file_pointer file(std::fopen(path.c_str(), "w"));
    if (!file) {
        return false;
    }
    bool written = true;
    int number = 0;
    for (const kald12_model::module_state* module : modules) {
        // Counts modules by position from 1, including those with an empty log. The pointers must
        // not be null.
        ++number;
        for (const kald12_model::request_record& request : module->log) {
            written = written && std::fprintf(file.get(), "%d %s\n", number,
                                              describe_request(request).c_str()) > 0;
        }
    }
    return close_file(std::move(file)) && written;
}

} // namespace kald12_emu
