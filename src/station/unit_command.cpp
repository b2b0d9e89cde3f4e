#include "station/unit_command.h"

#include <cstdio>

namespace {

void add(unit_command& command, const char* argument) {
    if (command.count + 1 < command.args.size()) {
        command.args[command.count++] = argument;
        command.args[command.count] = nullptr;
    }
}

} // namespace

void make_unit_command(const char* program, const command_options& options, const module_port& port,
                       std::uint16_t revision, int unit, const utc_time& start,
                       unit_command& command) {
    command = {};
    command.port = name_of_port(port);
    add(command, program);
    add(command, "--port");
    add(command, command.port.data());
    if (options.report != nullptr) {
        add(command, "--report");
        add(command, options.report);
    }
    if (options.check_reboot) {
        add(command, "--check-reboot");
    }
    if (revision != 0) {
        // The texts have room for any revision and unit number: neither is ever cut.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
        static_cast<void>(
            std::snprintf(command.revision.data(), command.revision.size(), "%d", int{revision}));
        add(command, "hw");
        add(command, command.revision.data());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    static_cast<void>(std::snprintf(command.unit.data(), command.unit.size(), "%d", unit));
    command.start = format_record_time(start);
    add(command, "--station-unit");
    add(command, command.unit.data());
    add(command, "--station-start");
    add(command, command.start.data());
}

std::span<const char* const> unit_arguments(const unit_command& command) {
    return std::span<const char* const>(command.args).first(command.count);
}
