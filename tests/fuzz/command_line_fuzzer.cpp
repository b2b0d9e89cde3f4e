// Fuzz target: arbitrary argument vectors through the command-line scan and the options. The
// input's first two bytes are the revision word before the scan (little-endian); the rest, split at
// each zero byte, is the whole argument vector, the program's own name included. The scan must
// leave the word that a reference conversion written here, without the C library's, says it must,
// and the options must be what a reference reader written here says.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware_images.h"
#include "main/command_line.h"
#include "update/program_device.h"

namespace {

constexpr std::int64_t INT32_HIGHEST = 2147483647;
constexpr std::int64_t INT32_LOWEST = -2147483648;
// Beyond either limit, so that long runs of digits cannot overflow the reference itself.
constexpr std::int64_t SATURATED = 4294967296;

bool is_space(char c) {
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal text as the C conversion reads it: blanks, one sign, digits up to the first other
// character; 0 without digits; clamped to the signed 32-bit range. Then its low 16 bits.
std::uint16_t low_word_of_decimal(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::int64_t magnitude = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), SATURATED);
    }
    const std::int64_t value =
        std::clamp(negative ? -magnitude : magnitude, INT32_LOWEST, INT32_HIGHEST);
    // Two's complement: the low 16 bits of a negative number, as an unsigned word.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFU);
}

std::uint16_t expected_revision(const std::vector<std::string>& argv, std::uint16_t before) {
    std::uint16_t revision = before;
    for (std::size_t index = 1; index + 1 < argv.size(); ++index) {
        if (argv[index] == "hw") {
            revision = low_word_of_decimal(argv[index + 1]);
        }
    }
    return revision;
}

// The options as a reference reads them, written apart from the program's parser: the word
// after "hw" is its number, and an option as well where it is one; a value-taking option eats
// the next word unless it has "=value".
// Returns the action and, for a refusal, the index of the argument refused.
struct expected_options {
    command_action action = command_action::update;
    std::size_t refused = 0;
    std::string refused_name; // refused by the option's name, not one of the arguments: "--list"
    bool check_reboot = false;
    std::size_t report = 0;        // index of the argument holding the file name, 0: none
    std::size_t report_offset = 0; // where the name begins in it
};

expected_options refused_at(std::size_t index) {
    expected_options refused;
    refused.action = command_action::usage_error;
    refused.refused = index;
    return refused;
}

bool is_port_name(const std::string& text) {
    // BUS-PORT[.PORT...]: numbers 1 to 255 without leading zeros, one to seven ports.
    std::vector<std::string> numbers(1);
    std::size_t dashes = 0;
    for (const char c : text) {
        if (c == '-' && dashes == 0 && numbers.size() == 1) {
            ++dashes;
            numbers.emplace_back();
        } else if (c == '.' && dashes == 1) {
            numbers.emplace_back();
        } else if (is_digit(c)) {
            numbers.back().push_back(c);
        } else {
            return false;
        }
    }
    if (dashes != 1 || numbers.size() > 8) {
        return false;
    }
    return std::ranges::all_of(numbers, [](const std::string& n) {
        return !n.empty() && n.size() <= 3 && n[0] != '0' && std::stoi(n) <= 255;
    });
}

// The station's numbers: decimal digits only, no sign, no leading zero, 1 to the limit.
bool is_count(const std::string& text, long long limit) {
    if (text.empty() || text[0] == '0' || text.size() > 10 ||
        !std::ranges::all_of(text, is_digit)) {
        return false;
    }
    return std::stoll(text) <= limit;
}

// A revision the station takes: its decimal word, one that an image here fits.
bool is_station_revision(const std::string& text) {
    constexpr long long HIGHEST_WORD = 0xFFFF;
    return is_count(text, HIGHEST_WORD) &&
           find_firmware_image(static_cast<std::uint16_t>(std::stoll(text))).has_value();
}

// "2026-12-25T09:05:07Z": every digit where the shape has one, each field in its range.
bool is_utc_time(const std::string& text) {
    const std::string shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t at = 0; at < shape.size(); ++at) {
        if (shape[at] == '0' ? !is_digit(text[at]) : text[at] != shape[at]) {
            return false;
        }
    }
    const auto field = [&text](std::size_t at, std::size_t size) {
        return std::stoi(text.substr(at, size));
    };
    const int month = field(5, 2);
    const int day = field(8, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && field(11, 2) <= 23 &&
           field(14, 2) <= 59 && field(17, 2) <= 60;
}

// A --port as the station's checks see it.
struct port_given {
    std::size_t index; // of the --port argument
    std::string port;  // its name, the part before any "="
    bool with_revision;
};

expected_options expected_options_of(const std::vector<std::string>& argv) {
    expected_options expected;
    bool help = false;
    bool version = false;
    bool list = false;
    bool station = false;
    std::size_t units = 0, station_unit = 0, station_start = 0; // argument indexes; 0: none
    std::vector<port_given> ports;
    std::size_t hw = 0; // the last "hw"; its number is the argument after it, where there is one
    bool follows_hw = false; // the argument before was the keyword, not an option's value
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const bool is_number_of_hw = follows_hw;
        follows_hw = arg == "hw";
        if (follows_hw) {
            hw = i;
        }
        if (arg.empty() || arg[0] != '-') {
            continue;
        }
        const bool long_form = arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
        const std::size_t equals = long_form ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const bool has_value = equals != std::string::npos;
        const bool with_value = name == "--port" || name == "--report" || name == "--units" ||
                                name == "--station-unit" || name == "--station-start";
        const bool known = with_value || name == "--help" || name == "-h" || name == "--version" ||
                           name == "-V" || name == "--list" || name == "--check-reboot" ||
                           name == "--station";
        // After hw, a word with one dash that is no option is the number alone ("hw -1").
        if (is_number_of_hw && !known && (arg.size() < 2 || arg[1] != '-')) {
            continue;
        }
        if (with_value) {
            std::string value;
            if (has_value) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < argv.size()) {
                value = argv[i + 1];
            } else {
                return refused_at(i);
            }
            bool fine = true;
            if (name == "--port") {
                // "1-3=258": the revision for a module that arrives there in its loader.
                const std::size_t revision_at = value.find('=');
                const std::string port = value.substr(0, revision_at);
                const bool with_revision = revision_at != std::string::npos;
                fine = is_port_name(port) &&
                       (!with_revision || is_station_revision(value.substr(revision_at + 1)));
                ports.push_back({i, port, with_revision});
            } else if (name == "--report") {
                fine = !value.empty();
                expected.report = has_value ? i : i + 1;
                expected.report_offset = has_value ? equals + 1 : 0;
            } else if (name == "--station-start") {
                fine = is_utc_time(value);
                station_start = i;
            } else {
                constexpr long long MOST_UNITS = 1000000;
                fine = is_count(value, MOST_UNITS);
                (name == "--units" ? units : station_unit) = i;
            }
            if (!fine) {
                return refused_at(i);
            }
            if (!has_value) {
                ++i; // the value is no keyword and no option
            }
            continue;
        }
        if (!known || has_value) { // an unknown option, or a flag given a value
            return refused_at(i);
        }
        station = station || name == "--station";
        help = help || name == "--help" || name == "-h";
        version = version || name == "--version" || name == "-V";
        list = list || name == "--list";
        expected.check_reboot = expected.check_reboot || name == "--check-reboot";
    }
    // What only the whole command line shows: what the station takes, and what it refuses.
    if (station) {
        constexpr std::size_t MOST_PORTS = 32;
        if (list) {
            expected_options refused = refused_at(0);
            refused.refused_name = "--list";
            return refused;
        }
        if (station_unit != 0 || station_start != 0) {
            return refused_at(station_unit != 0 ? station_unit : station_start);
        }
        if (ports.size() > MOST_PORTS) {
            return refused_at(ports[MOST_PORTS].index);
        }
        for (std::size_t at = 0; at < ports.size(); ++at) {
            for (std::size_t earlier = 0; earlier < at; ++earlier) {
                if (ports[earlier].port == ports[at].port) {
                    return refused_at(ports[at].index);
                }
            }
            if (ports[at].with_revision && hw != 0) {
                return refused_at(ports[at].index);
            }
        }
        if (hw != 0 && hw + 1 >= argv.size()) {
            return refused_at(hw);
        }
        if (hw != 0 && !is_station_revision(argv[hw + 1])) {
            return refused_at(hw + 1);
        }
        expected.action = command_action::station;
    } else {
        if (units != 0) {
            return refused_at(units);
        }
        for (const port_given& port : ports) {
            if (port.with_revision) {
                return refused_at(port.index);
            }
        }
        if ((station_unit == 0) != (station_start == 0)) {
            return refused_at(station_unit != 0 ? station_unit : station_start);
        }
        if (station_unit != 0 && ports.empty()) {
            return refused_at(station_unit);
        }
    }
    if (help) {
        expected.action = command_action::help;
    } else if (version) {
        expected.action = command_action::version;
    } else if (list) {
        expected.action = command_action::list;
    }
    return expected;
}

[[noreturn]] void disagree(const char* what) {
    static_cast<void>(std::fprintf(stderr, "the options disagree with the reference: %s\n", what));
    std::abort();
}

std::vector<std::string> split_at_zero_bytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> pieces(1);
    for (const std::uint8_t byte : bytes) {
        if (byte == 0) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(byte));
        }
    }
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = std::span(data, size);
    const auto before =
        static_cast<std::uint16_t>((size > 0 ? input[0] : 0) | ((size > 1 ? input[1] : 0) << 8));
    const auto argv = split_at_zero_bytes(input.subspan(std::min<std::size_t>(size, 2)));

    std::vector<const char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        pointers.push_back(arg.c_str());
    }
    pointers.push_back(nullptr);
    hw_revision = before;
    scan_command_line(static_cast<int>(argv.size()), pointers.data());

    const std::uint16_t expected = expected_revision(argv, before);
    if (hw_revision != expected) {
        static_cast<void>(std::fprintf(stderr, "the scan left 0x%04X where 0x%04X belongs\n",
                                       hw_revision, expected));
        std::abort();
    }

    const command_options options =
        parse_command_line(static_cast<int>(argv.size()), pointers.data());
    const expected_options reference = expected_options_of(argv);
    if (options.action != reference.action) {
        disagree("action");
    }
    if (options.action == command_action::usage_error) {
        const bool same_refused = reference.refused_name.empty()
                                      ? options.argument == pointers.at(reference.refused)
                                      : options.argument == reference.refused_name;
        if (!same_refused) {
            disagree("the argument refused");
        }
        return 0;
    }
    if (options.check_reboot != reference.check_reboot) {
        disagree("--check-reboot");
    }
    const char* report =
        reference.report == 0 ? nullptr : pointers.at(reference.report) + reference.report_offset;
    if (options.report != report) {
        disagree("--report");
    }
    return 0;
}
