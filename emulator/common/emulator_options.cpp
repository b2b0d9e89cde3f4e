/*
 * Turns the command-line options that describe the emulated modules into settings, and refuses
 * combinations that cannot work. A table pairs the options with small setters, which parse the
 * text of one option and store the result, for module options in the module added last; a setter
 * returns false when it does not accept the text. What depends on several options waits for
 * finish_settings, to be called after the last option is read: it adds the bystander, fills in
 * defaults, places modules on ports, then checks timing and port sharing, and returns the first
 * problem as text. The describe functions write parsed values back in option spelling for
 * messages.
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
using kald12_model::module_mode;

struct fault_name {
    std::string_view name;
    fault_kind kind;
};

// Read in both directions: parse_fault_kind looks up the name, describe_fault the kind, so a name
// or kind listed twice would make the two disagree. The array size is written out: a ninth row
// needs it raised, and raising it without a row would leave an entry with an empty name.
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

struct event_word {
    std::string_view name;
    bus_event event;
};

// bus_event::started has no row, because a moment counted from the start is written as a bare
// number; event_name has its own word for it. So "start:1" is not a valid WHEN.
constexpr std::array<event_word, 5> EVENT_NAMES{{
    {"left", bus_event::left},
    {"loader", bus_event::loader},
    {"writing", bus_event::writing},
    {"rebooted", bus_event::rebooted},
    {"pulled", bus_event::pulled},
}};

constexpr int WRITE_CHUNK = 69; // the data write that closes a block counts as its chunk 69
// The highest block that block=B accepts, counted from 0.
constexpr int LAST_BLOCK = 39;

// Accepts the text only if all of it is one number that fits the type, so callers need no overflow
// check of their own. std::from_chars skips no blanks and takes no leading plus, and it takes a
// minus only for signed types; callers with a signed type must therefore check the lower bound
// themselves.
template <typename number>
std::optional<number> parse_number(std::string_view text, int base = 10) {
    number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    // The test on stop refuses a number with something after it: "12ms" parses as 12 but stops at
    // the "m".
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<fault_kind> parse_fault_kind(std::string_view name) {
    for (const fault_name& entry : FAULT_NAMES) {
        if (entry.name == name) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

// WHERE of a fault: the n-th request, or block=B,chunk=C.
bool parse_place(std::string_view where, fault_trigger& fault) {
    // A bare number is tried first and settles the matter: 0 or a negative one is refused here and
    // does not fall through to the block form.
    if (const auto exchange = parse_number<long>(where)) {
        fault.exchange = *exchange;
        return *exchange >= 1;
    }
    constexpr std::string_view BLOCK = "block=";
    constexpr std::string_view CHUNK = ",chunk=";
    const auto comma = where.find(CHUNK);
    // This must come before the subtraction below. "block=" has no comma in it, so once the text
    // starts with it, comma is at least 6 and the length cannot wrap around. For
    // "block=3,chunk=20" comma is 7, which gives one character, "3", for the block, and "20" from
    // position 14 on for the chunk.
    if (!where.starts_with(BLOCK) || comma == std::string_view::npos) {
        return false;
    }
    const auto block = parse_number<int>(where.substr(BLOCK.size(), comma - BLOCK.size()));
    const auto chunk = parse_number<int>(where.substr(comma + CHUNK.size()));
    if (!block || !chunk || *block < 0 || *block > LAST_BLOCK || *chunk < 0 ||
        *chunk > WRITE_CHUNK) {
        return false;
    }
    fault.block = *block;
    fault.chunk = *chunk;
    return true;
}

// Setters for the table, one per option.

bool set_start(shared_settings& s, std::string_view value) {
    // Checked up front because the assignment below takes whatever is not "loader" for operative.
    if (value != "operative" && value != "loader") {
        return false;
    }
    described_module(s).model.start_mode =
        value == "loader" ? module_mode::loader : module_mode::operative;
    return true;
}

// The field to fill is a template argument, so one function body serves several version options
// and each instance still fits the table as a plain setter. A word that does not parse leaves the
// field as it was.
template <std::uint16_t kald12_model::module_settings::*field>
bool set_word(shared_settings& s, std::string_view value) {
    return parse_word(value, described_module(s).model.*field);
}

bool set_loader_hw(shared_settings& s, std::string_view value) {
    // Tells finish_settings not to overwrite this revision with the one from --hw.
    described_module(s).loader_hw_given = true;
    return parse_word(value, described_module(s).model.loader_hw);
}

// Stores the number of the first reset at which the display is held touched: "always" becomes 1,
// "never" becomes 0, and N stays N. A typed 0 is refused, so "never" is the one way to ask for it.
bool set_touch(shared_settings& s, std::string_view value) {
    int& from = described_module(s).model.touch_from_reset;
    if (value == "always" || value == "never") {
        from = value == "always" ? 1 : 0;
        return true;
    }
    return parse_count(value, from) && from >= 1;
}

bool set_fault(shared_settings& s, std::string_view value) {
    const auto at = value.find('@');
    const auto kind = parse_fault_kind(value.substr(0, at));
    fault_trigger fault;
    // The missing "@" has to be tested first: npos + 1 wraps to 0, and parse_place would then be
    // given the whole text. The fault is built in a local and added only when both halves parsed,
    // so a refused option adds nothing to the list.
    if (at == std::string_view::npos || !kind || !parse_place(value.substr(at + 1), fault)) {
        return false;
    }
    fault.kind = *kind;
    described_module(s).model.faults.push_back(fault);
    return true;
}

bool set_leave_delay(shared_settings& s, std::string_view value) {
    return parse_count(value, described_module(s).model.leave_delay_ms);
}

bool set_restart_delay(shared_settings& s, std::string_view value) {
    module_setup& module = described_module(s);
    // Assigned on each use, so a later --restart-delay with a number takes back an earlier
    // "never". With "never" the delay in milliseconds keeps its previous value.
    module.never_returns = value == "never";
    return module.never_returns || parse_count(value, module.restart_delay_ms);
}

bool set_port(shared_settings& s, std::string_view value) {
    int& port = described_module(s).port;
    // 0 must stay refused here, since place_on_ports reads port 0 as "no port given" and would
    // choose one.
    return parse_count(value, port) && port >= 1 && port <= LAST_PORT;
}

template <std::string module_setup::*field>
bool set_file(shared_settings& s, std::string_view value) {
    described_module(s).*field = value;
    return !value.empty();
}

bool set_plug_at(shared_settings& s, std::string_view value) {
    bus_moment moment;
    // Parsed into a local first, so an invalid WHEN leaves an earlier --plug-at in place; a valid
    // one replaces it.
    if (!parse_moment(value, moment)) {
        return false;
    }
    described_module(s).plug_at = moment;
    return true;
}

bool set_pull_at(shared_settings& s, std::string_view value) {
    bus_moment moment;
    if (!parse_moment(value, moment)) {
        return false;
    }
    described_module(s).pull_at = moment;
    return true;
}

bool add_module(shared_settings& s, std::string_view /*value*/) {
    // The new module becomes the last in the list, which is what described_module returns, so the
    // module options that follow go to it. Growing the vector can move its elements: a reference
    // from described_module must not be kept across this call.
    s.modules.emplace_back();
    return true;
}

bool add_bystander(shared_settings& s, std::string_view /*value*/) {
    // Only noted here. If the module were added at once, module options later on the command line
    // would land on it instead of on the module they were meant for. Giving the option twice still
    // adds one module.
    s.bystander = true;
    return true;
}

bool set_message_log(shared_settings& s, std::string_view value) {
    s.message_log = value;
    return !value.empty();
}

bool set_verbose(shared_settings& s, std::string_view /*value*/) {
    s.verbose = true;
    return true;
}

using row = option<shared_settings>;
using settings = kald12_model::module_settings;

// The rows without a name and setter carry section titles. Rows with an empty second field belong
// to setters that ignore their value. The help texts repeat defaults and limits that are set
// elsewhere, such as 300 ms, ports 1-15, chunk 69 and 32 modules, so a change to one of those
// constants has to be made here as well.
constexpr std::array SHARED_OPTIONS{
    row{{}, {}, "Module (module 1, or the module of the last --module before it)", nullptr},
    row{"--start", "operative|loader", "the mode the module starts in (default operative)",
        set_start},
    row{"--frm", "WORD", "firmware version of the application (default 1.3)",
        set_word<&settings::app_frm>},
    row{"--io", "WORD", "io version of the application (default 1.0)", set_word<&settings::app_io>},
    row{"--hw", "WORD", "hardware revision of the application (default 1.1)",
        set_word<&settings::app_hw>},
    row{"--loader-frm", "WORD", "firmware version of the loader (default 255.0)",
        set_word<&settings::loader_frm>},
    row{"--loader-io", "WORD", "io version of the loader (default 1.0)",
        set_word<&settings::loader_io>},
    row{"--loader-hw", "WORD",
        "hardware revision of the loader (default: as --hw)\n"
        "WORD is decimal (258), hexadecimal (0x0102) or major.minor (1.2)",
        set_loader_hw},
    row{"--touch", "always|never|N",
        "whether the display is held touched when the application is reset:\n"
        "always (default), never, or from its Nth reset on",
        set_touch},
    row{"--fault", "KIND@WHERE",
        "a fault, repeatable. WHERE: N, the Nth request received (from 1), or\n"
        "block=B,chunk=C during the image write: block from 0, chunk 0-68 the\n"
        "data sends of that block, 69 its data write. KIND, and what the\n"
        "program's transfers see:\n"
        "timeout      the request is taken, no reply comes (the read times\n"
        "             out); a reset is not carried out\n"
        "stall        the read of the reply stalls (pipe error); a request\n"
        "             without a reply (the reset) stalls its write instead.\n"
        "             Nothing is done; the endpoint is not left halted\n"
        "vanish       the request is taken, nothing is done, and the module\n"
        "             leaves the bus for good: the read after it and\n"
        "             everything later fail with no device\n"
        "wrong-code   the reply's code lacks its reply bit\n"
        "empty-reply, one-byte, short-reply\n"
        "             a reply of 0, 1 or 6 bytes\n"
        "short-write  the write completes with only the first half of the\n"
        "             request taken; the module acts on that half",
        set_fault},
    row{"--leave-delay", "MS",
        "after a reset it took, the module stays on the bus at its old address\n"
        "for MS ms, answering from the firmware it restarted in, before it\n"
        "leaves to come back at a new address (default 0)",
        set_leave_delay},
    row{"--restart-delay", "MS|never",
        "how long a restarting module stays off the bus before it comes back\n"
        "at a new address (default 300); never: it stays away",
        set_restart_delay},
    row{"--port", "N",
        "its port on the root hub, 1-15 (default: on each bus its first module\n"
        "at the highest); in a virtual machine, QEMU's usb-redir port= decides\n"
        "instead. Two modules may share a port if they are never there at\n"
        "the same time (see --pull-at)",
        set_port},
    row{"--plug-at", "WHEN",
        "the module is first plugged in at WHEN instead of at the start; while\n"
        "its port is taken by another module, it waits until that is pulled",
        set_plug_at},
    row{"--pull-at", "WHEN",
        "the module is pulled out for good at WHEN: transfers in flight fail as\n"
        "on an unplug, and it never comes back; its port is free again.\n"
        "WHEN is MS, milliseconds after the program started (kald12-redir:\n"
        "after every machine connected), or EVENT:N[+MS], MS (default 0) after\n"
        "module N (from 1) first did EVENT:\n"
        "left      it left the bus (a restart, a vanish, a pull)\n"
        "loader    it came back onto the bus in its loader\n"
        "writing   it took its first data-write request\n"
        "rebooted  it came back in its application after a reset sent to its\n"
        "          loader (it boots what was written)\n"
        "pulled    it was pulled out",
        set_pull_at},
    row{"--flash-in", "FILE",
        "start with this flash instead of an erased one, e.g. what an earlier\n"
        "run wrote with --flash-out",
        set_file<&module_setup::flash_in>},
    row{"--flash-out", "FILE",
        "write the flash (163,840 bytes, 0xFF where never written) at the end",
        set_file<&module_setup::flash_out>},
    row{"--request-log", "FILE",
        "record each request the module received, one line each: module (from\n"
        "1), mode, command, argument, length in bytes. A module without a file\n"
        "of its own writes into module 1's",
        set_file<&module_setup::request_log>},
    row{{}, {}, "Bus", nullptr},
    row{"--module",
        {},
        "one more module, at another port, as it leaves the factory (operative,\n"
        "no faults): the module options after it are its own; at most 32 in all",
        add_module},
    row{"--second-module",
        {},
        "one more factory module after all the others, to be left alone (as\n"
        "--module at the end of the options)",
        add_bystander},
    row{{}, {}, "Messages", nullptr},
    row{"--log", "FILE", "append the emulator's own messages here (default: standard error)",
        set_message_log},
    row{"--verbose", {}, "also tell each restart and each fault as it happens", set_verbose, "-v"},
};

} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const option<shared_settings>> shared_options() {
    return SHARED_OPTIONS;
}

module_setup& described_module(shared_settings& settings) {
    // Needs a list that is not empty; shared_settings starts with one module, so this holds from
    // the first option on.
    return settings.modules.back();
}

// Packs major.minor into one word with the major part in the high byte: "1.2" gives (1 << 8) | 2 =
// 258, the same as 0x0102. The part after the point is a whole number, not a decimal fraction, so
// "1.10" gives 0x010A and differs from "1.1".
bool parse_word(std::string_view text, std::uint16_t& word) {
    std::optional<std::uint16_t> parsed;
    // The point is looked for before the 0x prefix, so the two forms do not mix: in "0x1.2" the
    // major part "0x1" is not decimal and the word is refused.
    if (const auto point = text.find('.'); point != std::string_view::npos) {
        const auto major = parse_number<unsigned>(text.substr(0, point));
        const auto minor = parse_number<unsigned>(text.substr(point + 1));
        if (major && minor && *major <= 0xFF && *minor <= 0xFF) {
            parsed = static_cast<std::uint16_t>((*major << 8) | *minor);
        }
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        // Parsing straight into 16 bits refuses anything above 0xFFFF; a bare "0x" leaves an empty
        // text, which is refused too.
        parsed = parse_number<std::uint16_t>(text.substr(2), 16);
    } else {
        parsed = parse_number<std::uint16_t>(text);
    }
    // Without a parsed value the word is assigned to itself, so the caller's default survives.
    word = parsed.value_or(word);
    return parsed.has_value();
}

// count is written only on success. Callers with a narrower range, such as set_port, check it
// afterwards.
bool parse_count(std::string_view text, int& count) {
    const auto parsed = parse_number<int>(text);
    if (!parsed || *parsed < 0) {
        return false;
    }
    count = *parsed;
    return true;
}

namespace {

// Indexes count from 0 in the code, while options and messages count modules from 1.
std::string module_name(std::size_t index) {
    return "module " + std::to_string(index + 1);
}

std::string port_name(const module_setup& module) {
    return "port " + std::to_string(module.port) + " of bus " + std::to_string(module.bus);
}

// On each bus, the modules without a --port of their own take the ports from the highest down,
// in their order, each its place among the bus's modules.
std::string place_on_ports(std::vector<module_setup>& modules) {
    for (int bus = 1; bus <= LAST_BUS; ++bus) {
        std::vector<std::size_t> members;
        for (std::size_t index = 0; index < modules.size(); ++index) {
            if (modules[index].bus == bus) {
                members.push_back(index);
            }
        }
        // Three modules on a bus get ports 3, 2 and 1; a lone module gets port 2. With more than
        // fifteen modules the start is capped at LAST_PORT.
        const int highest = std::min(std::max(static_cast<int>(members.size()), 2), LAST_PORT);
        for (std::size_t place = 0; place < members.size(); ++place) {
            module_setup& module = modules[members[place]];
            // A module with its own --port still uses up its place: if the first of two has --port
            // 5, the second gets 2 - 1 = 1. Ports already given are not avoided here; a clash that
            // results is left to check_ports.
            if (module.port == 0) {
                module.port = highest - static_cast<int>(place);
            }
            // Reached from the sixteenth module of a bus on, if it has no --port: 15 - 15 = 0.
            if (module.port < 1) {
                return module_name(members[place]) + " has no port left on bus " +
                       std::to_string(bus) + " (give it --port or another --bus)";
            }
        }
    }
    return {};
}

// Checks one WHEN by itself and returns an error line, or an empty string when there is nothing to
// object to. Chains that run through several modules are the subject of ever_comes.
std::string check_moment(const std::vector<module_setup>& modules, std::size_t index,
                         const std::optional<bus_moment>& moment, std::string_view option) {
    if (!moment || moment->event == bus_event::started) {
        return {};
    }
    const std::string what =
        module_name(index) + "'s " + std::string(option) + " " + describe_moment(*moment);
    const auto named = static_cast<std::size_t>(moment->module);
    // The upper bound can be checked only now: an option may name a module that a later --module
    // adds.
    if (named < 1 || named > modules.size()) {
        return what + " names no module (there are " + std::to_string(modules.size()) + ")";
    }
    const bool own = named == index + 1;
    // Whatever the event, a module must have been plugged in before it can cause it. A pull may
    // wait for the module's own events, though: "--pull-at writing:1" on module 1 is fine.
    if (own && option == "--plug-at") {
        return what + " waits for the module itself, which is not plugged in yet";
    }
    if (moment->event == bus_event::pulled && !modules[named - 1].pull_at) {
        return what + " waits for a pull that never comes (" + module_name(named - 1) +
               " has no --pull-at)";
    }
    if (own && moment->event == bus_event::pulled) {
        return what + " waits for its own pull";
    }
    return {};
}

// Whether the plug (pull false) or the pull of the module can ever come: what it waits for is
// followed from module to module, and a chain that comes back to itself never ends.
bool ever_comes(const std::vector<module_setup>& modules, std::size_t index, bool pull) {
    // There are two things to wait for per module, its plug and its pull, so 2 * size different
    // states. The loop makes one turn more than that, so a chain still unfinished must have met a
    // state twice and goes round for good. With module 1 plugged at left:2 and module 2 at left:1,
    // the walk goes plug 1, plug 2, plug 1 and so on, and gives up after five turns.
    for (std::size_t steps = 0; steps <= 2 * modules.size(); ++steps) {
        const auto& moment = pull ? modules[index].pull_at : modules[index].plug_at;
        if (!moment || moment->event == bus_event::started) {
            // True means only that the chain of waiting has an end. Whether the event then happens
            // depends on the run: a module that is never reset never comes to "rebooted".
            return true; // at the start, or at a time
        }
        // A pull is an event of its own; every other event needs the module plugged in first.
        pull = moment->event == bus_event::pulled;
        index = static_cast<std::size_t>(moment->module) - 1;
    }
    return false;
}

std::string check_timing(const std::vector<module_setup>& modules) {
    for (std::size_t index = 0; index < modules.size(); ++index) {
        const module_setup& module = modules[index];
        for (const auto& [moment, option] :
             {std::pair{module.plug_at, "--plug-at"}, std::pair{module.pull_at, "--pull-at"}}) {
            if (std::string problem = check_moment(modules, index, moment, option);
                !problem.empty()) {
                return problem;
            }
        }
        // Asked for modules without --plug-at too; for them the answer is yes at the first step.
        if (!ever_comes(modules, index, false)) {
            return module_name(index) + " is never plugged in: its --plug-at waits, through the " +
                   "modules it names, for itself";
        }
        if (module.pull_at && !ever_comes(modules, index, true)) {
            return module_name(index) + " is never pulled out: its --pull-at waits, through the " +
                   "modules it names, for itself";
        }
        // Two moments can be compared in advance only when both count from the start; one tied to
        // an event has no known time yet.
        const bool both_timed = module.plug_at && module.pull_at &&
                                module.plug_at->event == bus_event::started &&
                                module.pull_at->event == bus_event::started;
        // Equal times are refused as well, because the timeline puts a pull before a plug of the
        // same time.
        if (both_timed && module.pull_at->after_ms <= module.plug_at->after_ms) {
            return module_name(index) + " is pulled out (--pull-at " +
                   describe_moment(*module.pull_at) + ") before it is plugged in (--plug-at " +
                   describe_moment(*module.plug_at) + ")";
        }
    }
    return {};
}

// Modules may share a port only one after the other: each but the last there must be pulled
// out, and one that is there from the start and never pulled keeps everyone after it out.
std::string check_ports(const std::vector<module_setup>& modules) {
    // Looks at each pair of modules once, with the later one of the pair as other. Ports must have
    // been settled by place_on_ports before.
    for (std::size_t index = 0; index < modules.size(); ++index) {
        const module_setup& module = modules[index];
        for (std::size_t other = index + 1; other < modules.size(); ++other) {
            const module_setup& later = modules[other];
            if (later.bus != module.bus || later.port != module.port) {
                continue;
            }
            if (!module.pull_at && !later.pull_at) {
                return "two modules at " + port_name(module) + " that are never pulled out (" +
                       module_name(index) + " and " + module_name(other) +
                       "; see --port, --pull-at)";
            }
            // The pair is tried both ways round, since the module that blocks the port may be
            // either the earlier or the later one.
            for (const auto& [stays, waits] : {std::pair{index, other}, std::pair{other, index}}) {
                const module_setup& staying = modules[stays];
                // Modules without --plug-at are plugged in at the start in list order, so the
                // earlier one gets the port, and it also goes to a module there from the start
                // before one that has --plug-at. If module 1 has only --pull-at 500 and module 2
                // has neither option, this is false and the pair is allowed: module 2 waits and
                // follows. With the options swapped, module 1 never leaves and module 2 is
                // refused.
                const bool first = stays < waits || modules[waits].plug_at.has_value();
                if (!staying.pull_at && !staying.plug_at && first) {
                    return module_name(waits) + " never gets " + port_name(staying) + ": " +
                           module_name(stays) + " is there from the start and never pulled out";
                }
            }
        }
    }
    return {};
}

} // namespace

std::string finish_settings(shared_settings& settings) {
    // Done first, so that the bystander is counted, placed and checked like the others. Clearing
    // the flag keeps a second call from adding another.
    if (settings.bystander) {
        settings.modules.emplace_back();
        settings.bystander = false;
    }
    auto& modules = settings.modules;
    if (modules.size() > static_cast<std::size_t>(MOST_MODULES)) {
        return "at most " + std::to_string(MOST_MODULES) + " modules in all";
    }
    for (module_setup& module : modules) {
        // Left until all options are read, because --hw may come after other options of the same
        // module.
        if (!module.loader_hw_given) {
            module.model.loader_hw = module.model.app_hw;
        }
    }
    // Module 1 at the highest port of its bus: libusb lists the devices it found at start in
    // reverse order of their names, so a program that takes the first module listed finds it.
    std::string problem = place_on_ports(modules);
    // The first problem ends the checks. Placing has to come before check_ports, which compares
    // port numbers and would see modules still at 0 as sharing one.
    if (problem.empty()) {
        problem = check_timing(modules);
    }
    if (problem.empty()) {
        problem = check_ports(modules);
    }
    return problem;
}

std::string describe_fault(const fault_trigger& fault) {
    std::string text = "none";
    for (const fault_name& entry : FAULT_NAMES) {
        if (entry.kind == fault.kind) {
            text = entry.name;
        }
    }
    // The request number decides which form is written; 0 stands for "not given", which works
    // because parse_place refuses 0 as a request number.
    if (fault.exchange != 0) {
        return text + "@" + std::to_string(fault.exchange);
    }
    return text + "@block=" + std::to_string(fault.block) + ",chunk=" + std::to_string(fault.chunk);
}

// Fills a local and copies it out only at the end, so moment is untouched when the text is
// refused. "2000" has no colon and becomes 2000 ms after the start, with module left at 0.
bool parse_moment(std::string_view text, bus_moment& moment) {
    bus_moment parsed;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        const auto after = parse_number<int>(text);
        if (!after || *after < 0) {
            return false;
        }
        parsed.after_ms = *after;
        moment = parsed;
        return true;
    }
    const std::string_view name = text.substr(0, colon);
    const auto* const event = std::ranges::find(EVENT_NAMES, name, &event_word::name);
    if (event == EVENT_NAMES.end()) {
        return false;
    }
    parsed.event = event->event;
    // For "left:1+500" rest is "1+500"; the part after the plus gives 500 ms, and rest is then cut
    // to "1" for the module. A plus with nothing after it is refused, since an empty text is not a
    // number.
    std::string_view rest = text.substr(colon + 1);
    const auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        const auto after = parse_number<int>(rest.substr(plus + 1));
        if (!after || *after < 0) {
            return false;
        }
        parsed.after_ms = *after;
        rest = rest.substr(0, plus);
    }
    const auto module = parse_number<int>(rest);
    // Only the lower bound is tested here; check_moment compares the number with the modules there
    // are.
    if (!module || *module < 1) {
        return false;
    }
    parsed.module = *module;
    moment = parsed;
    return true;
}

std::string_view event_name(bus_event event) {
    for (const event_word& entry : EVENT_NAMES) {
        if (entry.event == event) {
            return entry.name;
        }
    }
    // Reached for bus_event::started, which EVENT_NAMES does not list.
    return "start";
}

std::string describe_moment(const bus_moment& moment) {
    if (moment.event == bus_event::started) {
        return std::to_string(moment.after_ms);
    }
    // Appended piece by piece: GCC 12's optimiser takes "+" + std::string for an overlapping
    // copy (-Wrestrict).
    std::string text(event_name(moment.event));
    text += ':';
    text += std::to_string(moment.module);
    // A delay of 0 is left out, so "left:1+0" comes back as "left:1"; parse_moment reads both as
    // the same moment.
    if (moment.after_ms != 0) {
        text += '+';
        text += std::to_string(moment.after_ms);
    }
    return text;
}

} // namespace kald12_emu
