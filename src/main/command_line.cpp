#include "main/command_line.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "update/finish_command.h"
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

constexpr std::array<option_row, 10> OPTIONS{{
    {"--help", "-h", option_kind::flag},
    {"--version", "-V", option_kind::flag},
    {"--list", "", option_kind::flag},
    {"--check-reboot", "", option_kind::flag},
    {"--port", "", option_kind::with_value},
    {"--report", "", option_kind::with_value},
    {"--station", "", option_kind::flag},
    {"--units", "", option_kind::with_value},
    {"--station-unit", "", option_kind::with_value},
    {"--station-start", "", option_kind::with_value},
}};

// A --port as given, for the checks that only the whole command line can make.
struct given_port {
    station_port port;
    const char* argument = nullptr;
    bool with_revision = false;
};

struct parse_state {
    command_options options;
    bool help = false;
    bool version = false;
    bool list = false;
    bool station = false;
    // Every --port in order, as many as a station may serve and one more to tell it too many.
    std::array<given_port, MAX_STATION_PORTS + 1> ports{};
    std::size_t port_count = 0;
    // The first --port with a revision, wherever it stands: past the ports kept above as well.
    const char* port_with_revision = nullptr;
    const char* units = nullptr;         // the --units argument
    const char* station_unit = nullptr;  // the --station-unit argument
    const char* station_start = nullptr; // the --station-start argument
    const char* hw = nullptr;            // the last "hw"
    const char* hw_number = nullptr;     // the word after it; null when none follows
};

constexpr int DECIMAL_BASE = 10;

// A number as the station's options write it: decimal digits only, no sign, no leading zero,
// from 1 to the limit.
bool parse_positive(std::string_view text, int limit, int& number) {
    if (text.empty() || text.front() == '0') {
        return false;
    }
    long long value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = (value * DECIMAL_BASE) + (digit - '0');
        if (value > limit) {
            return false;
        }
    }
    number = static_cast<int>(value);
    return true;
}

// A revision for the station: its decimal word (257 for 1.1), one that an image here fits.
bool parse_revision(std::string_view text, std::uint16_t& revision) {
    constexpr int HIGHEST_WORD = 0xFFFF;
    int number = 0;
    if (!parse_positive(text, HIGHEST_WORD, number) ||
        !finishable(static_cast<std::uint16_t>(number))) {
        return false;
    }
    revision = static_cast<std::uint16_t>(number);
    return true;
}

// Two digits of a time, within their range.
bool parse_time_field(std::string_view text, std::size_t at, std::size_t size, int lowest,
                      int highest, int& field) {
    int value = 0;
    for (std::size_t index = at; index < at + size && index < text.size(); ++index) {
        const char digit = text[index];
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = (value * DECIMAL_BASE) + (digit - '0');
    }
    field = value;
    return value >= lowest && value <= highest;
}

// The station's start as the record writes it: "2026-12-25T09:05:07Z", and nothing else.
bool parse_utc_time(std::string_view text, utc_time& time) {
    constexpr std::string_view SHAPE = "0000-00-00T00:00:00Z";
    if (text.size() != SHAPE.size()) {
        return false;
    }
    for (std::size_t index = 0; index < SHAPE.size(); ++index) {
        if (SHAPE[index] != '0' && text[index] != SHAPE[index]) {
            return false;
        }
    }
    constexpr int LAST_MONTH = 12;
    constexpr int LAST_DAY = 31;
    constexpr int LAST_HOUR = 23;
    constexpr int LAST_MINUTE = 59;
    constexpr int LAST_SECOND = 60; // a leap second
    constexpr int LAST_YEAR = 9999;
    // Where each field begins in SHAPE.
    constexpr std::size_t YEAR_AT = 0;
    constexpr std::size_t MONTH_AT = 5;
    constexpr std::size_t DAY_AT = 8;
    constexpr std::size_t HOUR_AT = 11;
    constexpr std::size_t MINUTE_AT = 14;
    constexpr std::size_t SECOND_AT = 17;
    utc_time parsed{};
    if (parse_time_field(text, YEAR_AT, 4, 0, LAST_YEAR, parsed.year) &&
        parse_time_field(text, MONTH_AT, 2, 1, LAST_MONTH, parsed.month) &&
        parse_time_field(text, DAY_AT, 2, 1, LAST_DAY, parsed.day) &&
        parse_time_field(text, HOUR_AT, 2, 0, LAST_HOUR, parsed.hour) &&
        parse_time_field(text, MINUTE_AT, 2, 0, LAST_MINUTE, parsed.minute) &&
        parse_time_field(text, SECOND_AT, 2, 0, LAST_SECOND, parsed.second)) {
        time = parsed;
        return true;
    }
    return false;
}

bool refuse(parse_state& state, const char* problem, const char* argument) {
    state.options.action = command_action::usage_error;
    state.options.problem = problem;
    state.options.argument = argument;
    return false;
}

// Takes a --port: "1-3", or "1-3=258" with the revision for a module that arrives at the port in
// its loader. False once the command line is refused.
bool take_port(parse_state& state, const char* value, const char* argument) {
    // Slices that cannot throw: the program carries no C++ runtime library to throw with.
    const std::string_view text = value;
    const auto equals = std::min(text.find('='), text.size());
    given_port given{{}, argument, equals < text.size()};
    std::string_view revision = text;
    revision.remove_prefix(std::min(equals + 1, text.size()));
    if (!parse_port_name({text.data(), equals}, given.port.port)) {
        return refuse(state, "not a port (BUS-PORT[.PORT...])", argument);
    }
    if (given.with_revision && !parse_revision(revision, given.port.revision)) {
        return refuse(state, "not a revision with an image here (257, 258)", argument);
    }
    state.options.port = given.port.port;
    state.options.port_given = true;
    if (state.port_count < state.ports.size()) {
        state.ports[state.port_count++] = given;
    }
    if (given.with_revision && state.port_with_revision == nullptr) {
        state.port_with_revision = argument;
    }
    return true;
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
        return take_port(state, value, argument);
    } else if (name == "--station") {
        state.station = true;
    } else if (name == "--units") {
        if (!parse_positive(value, MAX_STATION_UNITS, options.units)) {
            return refuse(state, "not a number of units (1 to 1000000)", argument);
        }
        state.units = argument;
    } else if (name == "--station-unit") {
        if (!parse_positive(value, MAX_STATION_UNITS, options.station_unit)) {
            return refuse(state, "not a unit number (1 to 1000000)", argument);
        }
        state.station_unit = argument;
    } else if (name == "--station-start") {
        if (!parse_utc_time(value, options.station_start)) {
            return refuse(state, "not a UTC time (2026-12-25T09:05:07Z)", argument);
        }
        state.station_start = argument;
    } else if (name == "--report") {
        if (*value == '\0') {
            return refuse(state, "an empty file name", argument);
        }
        options.report = value;
    }
    return true;
}

// The station's checks of the whole command line: the options that do not fit with it, its ports,
// and its revision. False once the command line is refused.
bool check_station(parse_state& state) {
    command_options& options = state.options;
    if (state.list) {
        return refuse(state, "not with --station", "--list");
    }
    for (const char* unit_option : {state.station_unit, state.station_start}) {
        if (unit_option != nullptr) {
            return refuse(state, "not with --station (the station gives it to its units)",
                          unit_option);
        }
    }
    if (state.port_count > MAX_STATION_PORTS) {
        return refuse(state, "more ports than a station serves (32)",
                      state.ports[MAX_STATION_PORTS].argument);
    }
    const auto ports = std::span(state.ports).first(state.port_count);
    for (std::size_t index = 0; index < ports.size(); ++index) {
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (same_port(ports[index].port.port, ports[earlier].port.port)) {
                return refuse(state, "a port given twice", ports[index].argument);
            }
        }
        if (ports[index].with_revision && state.hw != nullptr) {
            return refuse(state, "a revision per port and hw for all: give one or the other",
                          ports[index].argument);
        }
        options.station_ports[index] = ports[index].port;
    }
    options.station_port_count = ports.size();
    if (state.hw != nullptr) {
        if (state.hw_number == nullptr) {
            return refuse(state, "needs a revision (257, 258)", state.hw);
        }
        if (!parse_revision(state.hw_number, options.station_revision)) {
            return refuse(state, "not a revision with an image here (257, 258)", state.hw_number);
        }
    }
    options.action = command_action::station;
    return true;
}

// What only the station takes, refused for any other run; a unit's options checked together.
bool check_single_run(parse_state& state) {
    if (state.units != nullptr) {
        return refuse(state, "only with --station", state.units);
    }
    if (state.port_with_revision != nullptr) {
        return refuse(state, "a revision after the port only with --station (or hw NUMBER)",
                      state.port_with_revision);
    }
    if ((state.station_unit == nullptr) != (state.station_start == nullptr)) {
        return refuse(state, "--station-unit and --station-start go together",
                      state.station_unit != nullptr ? state.station_unit : state.station_start);
    }
    if (state.station_unit != nullptr && !state.options.port_given) {
        return refuse(state, "a station's unit serves one port: needs --port", state.station_unit);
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

// Takes the option at args[index] by its row, with its value: after its '=' (equals: where that
// stands; npos: none there), or else the next argument, which index then moves on to. False
// once the command line is refused.
bool take_option_at(parse_state& state, std::span<const char* const> args, std::size_t& index,
                    const option_row& row, std::size_t equals) {
    const char* argument = args[index];
    const char* value = nullptr;
    if (row.kind == option_kind::flag) {
        if (equals != std::string_view::npos) {
            return refuse(state, "takes no value", argument);
        }
    } else if (equals != std::string_view::npos) {
        value = argument + equals + 1;
    } else if (index + 1 < args.size()) {
        value = args[++index];
    } else {
        return refuse(state, "needs a value", argument);
    }
    return take_option(state, row.name, value, argument);
}

// Takes the arguments in order, up to the first that is wrong; false once the command line is
// refused.
bool take_arguments(parse_state& state, std::span<const char* const> args) {
    bool after_hw = false;
    for (std::size_t index = 1; index < args.size(); ++index) {
        const char* argument = args[index];
        const std::string_view text = argument;
        const bool number_of_hw = after_hw;
        after_hw = text == HW_KEYWORD;
        if (after_hw) {
            state.hw = argument;
            state.hw_number = index + 1 < args.size() ? args[index + 1] : nullptr;
        }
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
            return refuse(state, "unknown option", argument);
        }
        if (!take_option_at(state, args, index, *row, equals)) {
            return false;
        }
    }
    return true;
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
    if (!take_arguments(state, args)) {
        return state.options;
    }
    if (!(state.station ? check_station(state) : check_single_run(state))) {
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
