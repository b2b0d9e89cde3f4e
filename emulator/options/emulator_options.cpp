/*
 * Turns the emulator's command line into one settings object, or into a refusal with a message.
 * parse_options walks the arguments once from the left: it handles flags itself and passes an
 * option that has a value to take_value, which relies on small parsers that give nullopt for text
 * they cannot use as a whole. Settings start from their defaults and a later option overwrites an
 * earlier one, except that faults add up. A refusal discards whatever was read before it. One
 * table of fault names serves both parsing and describe_fault, so a fault is printed in the form
 * in which it is typed.
 */
#include "emulator_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace kald12_emu {
namespace {

using kald12_model::fault_kind;
using kald12_model::fault_trigger;

// The defaults quoted here are plain text, not derived from the settings, so a changed default
// must be changed here too: 1.3 stands for app_frm 0x0103, 255.0 for loader_frm 0xFF00, and 300
// for DEFAULT_RESTART_DELAY_MS.
constexpr std::string_view HELP = R"(Module:
  --start operative|loader    the mode the module starts in (default operative)
  --frm WORD                  firmware version of the application (default 1.3)
  --io WORD                   io version of the application (default 1.0)
  --hw WORD                   hardware revision of the application (default 1.1)
  --loader-frm WORD           firmware version of the loader (default 255.0)
  --loader-io WORD            io version of the loader (default 1.0)
  --loader-hw WORD            hardware revision of the loader (default: as --hw)
  --touch always|never|N      whether the display is held touched when the application is
                              reset: always (default), never, or from its Nth reset on
  --fault KIND@WHERE          a fault, repeatable. WHERE: N, the Nth request received (from
                              1), or block=B,chunk=C during the image write: block from 0,
                              chunk 0-68 the data sends of that block, 69 its data write.
                              KIND, and what the program's transfers see:
                              timeout      the request is taken, no reply comes (the read
                                           times out); a reset is not carried out
                              stall        the read of the reply stalls (pipe error); a
                                           request without a reply (the reset) stalls its
                                           write instead. Nothing is done; the endpoint is
                                           not left halted
                              vanish       the request is taken, nothing is done, and the
                                           module leaves the bus for good: the read after it
                                           and everything later fail with no device
                              wrong-code   the reply's code lacks its reply bit
                              empty-reply, one-byte, short-reply
                                           a reply of 0, 1 or 6 bytes
                              short-write  the write completes with only the first half of
                                           the request taken; the module acts on that half
  --leave-delay MS            after a reset it took, the module stays on the bus at its old
                              address for MS ms, answering from the firmware it restarted in,
                              before it leaves to come back at a new address (default 0)
  WORD is decimal (258), hexadecimal (0x0102) or major.minor (1.2).
Bus:
  --restart-delay MS|never    how long a restarting module stays off the bus before it comes
                              back at a new address (default 300); never: it stays away
  --second-module             a second operative module at another port, to be left alone
  --refuse-open               opening the module is denied
  --fail-set-configuration busy|io|gone
  --fail-claim busy|io|gone   selecting the configuration or claiming the interface fails
Results:
  --flash-out FILE            write the flash (163,840 bytes, 0xFF where never written) at the end
  --flash-in FILE             start with this flash instead of an erased one, e.g. what an
                              earlier run wrote with --flash-out
  --request-log FILE          record each request received, one line each: module (1, or 2
                              for the second), mode, command, argument, length in bytes
  --log FILE                  the emulator's own messages (default: standard error)
  -v, --verbose               also tell each restart and each fault as it happens
  -h, --help                  this text
)";

struct fault_name {
    std::string_view name;
    fault_kind kind;
};

// Read in both directions: parse_fault_kind looks up by name, describe_fault by kind. The kind
// none has no entry, so it cannot be asked for on the command line. A new kind needs its entry
// here and a raised array size.
constexpr std::array<fault_name, 8> FAULT_NAMES{{
    {"timeout", fault_kind::no_answer},
    {"stall", fault_kind::stall},
    {"vanish", fault_kind::vanish},
    {"wrong-code", fault_kind::wrong_code},
    {"empty-reply", fault_kind::empty_reply},
    {"one-byte", fault_kind::one_byte},
    {"short-reply", fault_kind::short_reply},
    {"short-write", fault_kind::short_write},
}};

constexpr int WRITE_CHUNK = 69; // the data write that closes a block counts as its chunk 69
// Blocks count from 0: a flash of 163840 bytes in blocks of 4096 makes 40 of them, so the last is
// 39.
constexpr int LAST_BLOCK = 39;

// Succeeds only if the whole text is one number that fits the type: "12x" stops before the end,
// and 65536 is out of range for a 16-bit word. from_chars skips no blanks and takes no plus sign,
// and it takes a minus sign only for signed types, so callers with a signed type check the lower
// bound themselves.
template <typename number>
std::optional<number> parse_number(std::string_view text, int base = 10) {
    number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// A version word: decimal, 0x hexadecimal, or major.minor with each part 0 to 255.
std::optional<std::uint16_t> parse_word(std::string_view text) {
    // The point is looked for first, so both parts are always read as decimal. The minor part is a
    // number of its own, not a decimal fraction: 1.10 gives 0x010A, while 1.1 gives 0x0101. A
    // second point, as in 1.2.3, ends up in the minor part and makes it fail.
    if (const auto point = text.find('.'); point != std::string_view::npos) {
        const auto major = parse_number<unsigned>(text.substr(0, point));
        const auto minor = parse_number<unsigned>(text.substr(point + 1));
        // The parts are parsed as unsigned, wider than a byte, so that 256 is seen here and
        // refused instead of spilling into the other half of the word.
        if (!major || !minor || *major > 0xFF || *minor > 0xFF) {
            return std::nullopt;
        }
        // Major goes in the high byte: 1.2 becomes 0x0100 | 0x02 = 0x0102, the same word as
        // decimal 258.
        return static_cast<std::uint16_t>((*major << 8) | *minor);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not accept a 0x prefix even in base 16, so it is cut off first. A bare
        // "0x" leaves an empty text, which is refused.
        return parse_number<std::uint16_t>(text.substr(2), 16);
    }
    return parse_number<std::uint16_t>(text);
}

std::optional<fault_kind> parse_fault_kind(std::string_view name) {
    for (const fault_name& entry : FAULT_NAMES) {
        if (entry.name == name) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

// Splits KIND@WHERE at the first @ and tries WHERE as a plain request number before the block and
// chunk form. The trigger that comes back has either exchange set, or block and chunk set with
// exchange left at 0.
std::optional<fault_trigger> parse_fault(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto kind = parse_fault_kind(text.substr(0, at));
    const std::string_view where = text.substr(at + 1);
    if (!kind) {
        return std::nullopt;
    }
    fault_trigger fault;
    fault.kind = *kind;
    if (const auto exchange = parse_number<long>(where)) {
        // 0 must not get through: in a fault_trigger an exchange of 0 means that block and chunk
        // decide instead.
        if (*exchange < 1) {
            return std::nullopt;
        }
        fault.exchange = *exchange;
        return fault;
    }
    constexpr std::string_view BLOCK = "block=";
    constexpr std::string_view CHUNK = ",chunk=";
    const auto comma = where.find(CHUNK);
    // Since the text must begin with "block=", the comma cannot lie before position 6, which keeps
    // the length subtracted below from wrapping around.
    if (!where.starts_with(BLOCK) || comma == std::string_view::npos) {
        return std::nullopt;
    }
    // For "block=3,chunk=20" the comma is at 7, so the block is the 1 character from position 6,
    // "3", and the chunk is everything from position 14, "20".
    const auto block = parse_number<int>(where.substr(BLOCK.size(), comma - BLOCK.size()));
    const auto chunk = parse_number<int>(where.substr(comma + CHUNK.size()));
    if (!block || !chunk || *block < 0 || *block > LAST_BLOCK || *chunk < 0 ||
        *chunk > WRITE_CHUNK) {
        return std::nullopt;
    }
    fault.block = *block;
    fault.chunk = *chunk;
    return fault;
}

// Maps the words onto touch_from_reset: always is 1, from the first reset on, and never is 0. A
// typed 0 is refused, so that never has one spelling only.
std::optional<int> parse_touch(std::string_view text) {
    if (text == "always") {
        return 1;
    }
    if (text == "never") {
        return 0;
    }
    const auto from = parse_number<int>(text);
    return from && *from >= 1 ? from : std::nullopt;
}

std::optional<usb_failure> parse_usb_failure(std::string_view text) {
    if (text == "busy") {
        return usb_failure::busy;
    }
    if (text == "io") {
        return usb_failure::io;
    }
    if (text == "gone") {
        return usb_failure::gone;
    }
    return std::nullopt;
}

// Stores one option's value; false when the value does not fit the option.
bool take_value(std::string_view name, std::string_view value, emulator_settings& settings,
                bool& loader_hw_given) {
    kald12_model::module_settings& module = settings.module;
    // Writes the field only when the word parses, and reports whether it did, so each version
    // option below is a single call.
    const auto word_into = [&](std::uint16_t& field) {
        const auto word = parse_word(value);
        if (word) {
            field = *word;
        }
        return word.has_value();
    };
    if (name == "--start") {
        if (value != "operative" && value != "loader") {
            return false;
        }
        module.start_mode = value == "loader" ? kald12_model::module_mode::loader
                                              : kald12_model::module_mode::operative;
        return true;
    }
    if (name == "--frm") {
        return word_into(module.app_frm);
    }
    if (name == "--io") {
        return word_into(module.app_io);
    }
    if (name == "--hw") {
        return word_into(module.app_hw);
    }
    if (name == "--loader-frm") {
        return word_into(module.loader_frm);
    }
    if (name == "--loader-io") {
        return word_into(module.loader_io);
    }
    if (name == "--loader-hw") {
        // Tells parse_options not to copy the application's hardware revision over this one at the
        // end.
        loader_hw_given = true;
        return word_into(module.loader_hw);
    }
    if (name == "--touch") {
        const auto from = parse_touch(value);
        // A bad value leaves the field as it was; the false returned next makes parse_options
        // refuse the whole command line.
        module.touch_from_reset = from.value_or(module.touch_from_reset);
        return from.has_value();
    }
    if (name == "--fault") {
        const auto fault = parse_fault(value);
        if (fault) {
            // Repeated --fault options are collected in the order given, not replaced.
            module.faults.push_back(*fault);
        }
        return fault.has_value();
    }
    if (name == "--restart-delay") {
        if (value == "never") {
            settings.never_returns = true;
            return true;
        }
        const auto delay = parse_number<int>(value);
        settings.restart_delay_ms = delay.value_or(settings.restart_delay_ms);
        // A number given after an earlier "never" takes effect, so the last --restart-delay wins.
        settings.never_returns = false;
        // A negative delay has already been stored at this point, but the false returned makes
        // parse_options drop these settings altogether.
        return delay && *delay >= 0;
    }
    if (name == "--leave-delay") {
        const auto delay = parse_number<int>(value);
        module.leave_delay_ms = delay.value_or(module.leave_delay_ms);
        return delay && *delay >= 0;
    }
    if (name == "--fail-set-configuration" || name == "--fail-claim") {
        const auto failure = parse_usb_failure(value);
        auto& field =
            name == "--fail-claim" ? settings.claim_failure : settings.set_configuration_failure;
        field = failure.value_or(field);
        return failure.has_value();
    }
    if (name == "--flash-out" || name == "--flash-in" || name == "--request-log" ||
        name == "--log") {
        auto& field = name == "--flash-out"     ? settings.flash_out
                      : name == "--flash-in"    ? settings.flash_in
                      : name == "--request-log" ? settings.request_log
                                                : settings.message_log;
        field = value;
        // An empty path means "not given" in the settings, so an explicit empty value such as
        // --log= is refused.
        return !value.empty();
    }
    return false;
}

// Decides which options parse_options passes to take_value. An option needs both an entry here and
// a branch there: without the entry it is reported as unknown, without the branch each of its
// values is refused.
constexpr std::array<std::string_view, 17> VALUE_OPTIONS{
    "--start",      "--frm",           "--io",          "--hw",
    "--loader-frm", "--loader-io",     "--loader-hw",   "--touch",
    "--fault",      "--restart-delay", "--leave-delay", "--fail-set-configuration",
    "--fail-claim", "--flash-out",     "--flash-in",    "--request-log",
    "--log"};

bool takes_value(std::string_view name) {
    return std::ranges::find(VALUE_OPTIONS, name) != VALUE_OPTIONS.end();
}

// Builds a fresh result, so a refusal carries default settings and no unknown options, whatever
// had been read by then.
parse_result refused(std::string message) {
    parse_result result;
    result.status = parse_status::error;
    result.error = std::move(message);
    return result;
}

} // namespace

parse_result parse_options(std::span<const char* const> args) {
    parse_result result;
    bool loader_hw_given = false;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string_view arg = args[index];
        if (arg == "--") {
            // With "--" as the last argument the range is empty and so is program. Leaving the
            // loop by break still runs the loader_hw step after it.
            result.settings.program.assign(args.begin() + static_cast<long>(index) + 1, args.end());
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // Returns at once, so arguments after the help option are not checked, while a mistake
            // before it has already been refused.
            result.status = parse_status::help;
            return result;
        }
        if (arg == "-v" || arg == "--verbose") {
            result.settings.verbose = true;
            continue;
        }
        if (arg == "--second-module") {
            result.settings.second_module = true;
            continue;
        }
        if (arg == "--refuse-open") {
            result.settings.open_refused = true;
            continue;
        }
        const auto equals = arg.find('=');
        // Without an equals sign, find gives npos and substr then yields the whole argument as the
        // name.
        const std::string_view name = arg.substr(0, equals);
        if (!takes_value(name)) {
            if (!arg.starts_with("--")) {
                return refused("unexpected argument '" + std::string(arg) +
                               "' (the program to run goes after --)");
            }
            // Kept whole, with any =value part. A value given as a separate argument would not be
            // kept with it: it comes round next and, unless it starts with dashes, is refused as
            // unexpected.
            result.unknown.emplace_back(arg);
            continue;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (index + 1 < args.size()) {
            // Moves the index past the value so that the loop does not read it as an option. The
            // next argument is taken whatever it looks like, even "--".
            value = args[++index];
        } else {
            return refused("option " + std::string(name) + " needs a value");
        }
        if (!take_value(name, value, result.settings, loader_hw_given)) {
            return refused("option " + std::string(name) + ": cannot use '" + std::string(value) +
                           "'");
        }
    }
    // Done after the loop so that the order of options does not matter: --hw 1.2 alone gives the
    // loader 0x0102 too, wherever it stands.
    if (!loader_hw_given) {
        result.settings.module.loader_hw = result.settings.module.app_hw;
    }
    return result;
}

std::string_view options_help() {
    return HELP;
}

std::string describe_fault(const fault_trigger& fault) {
    std::string text = "none";
    for (const fault_name& entry : FAULT_NAMES) {
        if (entry.kind == fault.kind) {
            text = entry.name;
        }
    }
    // Mirrors parse_fault: a nonzero exchange gives "stall@5", otherwise the block and chunk form
    // is written.
    if (fault.exchange != 0) {
        return text + "@" + std::to_string(fault.exchange);
    }
    return text + "@block=" + std::to_string(fault.block) + ",chunk=" + std::to_string(fault.chunk);
}

} // namespace kald12_emu
