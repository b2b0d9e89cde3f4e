#include "main/command_line.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "update/program_device.h"
#include "usb/port_name.h"

namespace {

// Decimal text to a signed 32-bit number, as the standard conversion does it: leading white
// space, an optional sign, digits up to the first non-digit; 0 without digits; out-of-range
// values clamp to the nearest limit. Hexadecimal is not recognised.
std::int32_t decimal_value(const char* text) {
    const long value = std::strtol(text, nullptr, 10); // NOLINT(*-err34-c): 0 is the answer
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(value);
}

constexpr std::string_view HW_KEYWORD = "hw";

enum class option_kind { flag, with_value };

struct option_row {
    std::string_view name;
    std::string_view short_name; // empty: none
    option_kind kind;
};

constexpr std::array<option_row, 6> OPTIONS{{
    {"--help", "-h", option_kind::flag},
    {"--version", "-V", option_kind::flag},
    {"--list", "", option_kind::flag},
    {"--check-reboot", "", option_kind::flag},
    {"--port", "", option_kind::with_value},
    {"--report", "", option_kind::with_value},
}};

struct parse_state {
    command_options options;
    bool help = false;
    bool version = false;
    bool list = false;
};

bool refuse(parse_state& state, const char* problem, const char* argument) {
    state.options.action = command_action::usage_error;
    state.options.problem = problem;
    state.options.argument = argument;
    return false;
}

// Takes one option, by the long name of its row, with its value (null for a flag); false once
// the command line is refused.
bool take_option(parse_state& state, std::string_view name, const char* value,
                 const char* argument) {
    auto& options = state.options;
    if (name == "--help") {
        state.help = true;
    } else if (name == "--version") {
        state.version = true;
    } else if (name == "--list") {
        state.list = true;
    } else if (name == "--check-reboot") {
        options.check_reboot = true;
    } else if (name == "--port") {
        if (!parse_port_name(value, options.port)) {
            return refuse(state, "not a port (BUS-PORT[.PORT...])", argument);
        }
        options.port_given = true;
    } else if (name == "--report") {
        if (*value == '\0') {
            return refuse(state, "an empty file name", argument);
        }
        options.report = value;
    }
    return true;
}

const option_row* find_option(std::string_view name) {
    for (const option_row& row : OPTIONS) {
        if (name == row.name || (!row.short_name.empty() && name == row.short_name)) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

void scan_command_line(int argc, const char* const* argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    // The argument after "hw" is examined as a keyword too, so "hw hw 258" ends with 258.
    for (std::size_t index = 1; index + 1 < args.size(); ++index) {
        if (args[index] == HW_KEYWORD) {
            hw_revision = static_cast<std::uint16_t>(decimal_value(args[index + 1]));
        }
    }
}

command_options parse_command_line(int argc, const char* const* argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    parse_state state;
    bool after_hw = false;
    for (std::size_t index = 1; index < args.size(); ++index) {
        const char* argument = args[index];
        const std::string_view text = argument;
        const bool number_of_hw = after_hw;
        after_hw = text == HW_KEYWORD;
        if (!text.starts_with('-')) {
            continue;
        }
        // --name=value, or --name with its value in the next argument.
        const auto equals = text.starts_with("--") ? text.find('=') : std::string_view::npos;
        const std::string_view name = text.substr(0, equals);
        const option_row* row = find_option(name);
        if (row == nullptr) {
            // After hw a word with one dash is its number ("hw -1"), and only that.
            if (number_of_hw && !text.starts_with("--")) {
                continue;
            }
            refuse(state, "unknown option", argument);
            break;
        }
        const char* value = nullptr;
        if (row->kind == option_kind::flag) {
            if (equals != std::string_view::npos) {
                refuse(state, "takes no value", argument);
                break;
            }
        } else if (equals != std::string_view::npos) {
            value = argument + equals + 1;
        } else if (index + 1 < args.size()) {
            value = args[++index];
        } else {
            refuse(state, "needs a value", argument);
            break;
        }
        if (!take_option(state, row->name, value, argument)) {
            break;
        }
    }
    if (state.options.action == command_action::usage_error) {
        return state.options;
    }
    if (state.help) {
        state.options.action = command_action::help;
    } else if (state.version) {
        state.options.action = command_action::version;
    } else if (state.list) {
        state.options.action = command_action::list;
    }
    return state.options;
}
