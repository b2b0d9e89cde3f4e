// The emulator's command line as tables: one row per option, from which both the parser and the
// help text come. The options every transport shares are one table (emulator_options.h); each
// transport adds a table of its own, whose rows set its own settings.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kald12_emu {

template <typename settings>
struct option {
    std::string_view name;  // "--fault"; empty: a heading of the help text, in `help`
    std::string_view value; // the value's name in the help ("KIND@WHERE"); empty: takes none
    std::string_view help;  // its lines, separated by line ends
    // Stores the value (empty for an option that takes none); false when it does not fit.
    bool (*set)(settings& target, std::string_view value);
    std::string_view short_name = {}; // "-v"
};

enum class parse_status { run, help, error };

struct parse_outcome {
    parse_status status = parse_status::run;
    std::string error; // for parse_status::error: one line, without a line end
};

// One option's rows of help: the name and value padded to a column, then the help's lines.
std::string help_rows(std::string_view name, std::string_view short_name, std::string_view value,
                      std::string_view help);

template <typename settings>
std::string help_text(std::span<const option<settings>> table) {
    std::string text;
    for (const option<settings>& row : table) {
        if (row.name.empty()) {
            text.append(row.help).append(":\n");
        } else {
            text += help_rows(row.name, row.short_name, row.value, row.help);
        }
    }
    return text;
}

namespace detail {

template <typename settings>
const option<settings>* find_option(std::span<const option<settings>> table,
                                    std::string_view name) {
    for (const option<settings>& row : table) {
        if (!row.name.empty() && (row.name == name || row.short_name == name)) {
            return &row;
        }
    }
    return nullptr;
}

// Where the value of the option at args[index] is: after its "=", or the next argument (then
// index moves on to it). False when it takes a value and has none, or has one it does not take.
template <typename settings>
bool take_value(const option<settings>& row, std::span<const char* const> args, std::size_t& index,
                std::string_view& value, std::string& error) {
    const std::string_view arg = args[index];
    const auto equals = arg.find('=');
    if (row.value.empty()) {
        if (equals != std::string_view::npos) {
            error = "option " + std::string(row.name) + " takes no value";
            return false;
        }
        return true;
    }
    if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
        return true;
    }
    if (index + 1 < args.size()) {
        value = args[++index];
        return true;
    }
    error = "option " + std::string(row.name) + " needs a value";
    return false;
}

template <typename settings>
bool apply(const option<settings>& row, settings& target, std::string_view value,
           std::string& error) {
    if (row.set(target, value)) {
        return true;
    }
    error = "option " + std::string(row.name) + ": cannot use '" + std::string(value) + "'";
    return false;
}

} // namespace detail

// Reads the arguments after the program's name into the two settings: the shared ones through
// the shared table, the transport's own through its own. Everything after the first "--" is the
// program to run, as it stands. Help is answered before anything else is looked at.
template <typename shared, typename own>
parse_outcome parse_tables(std::span<const char* const> args,
                           std::span<const option<shared>> shared_table, shared& shared_target,
                           std::span<const option<own>> own_table, own& own_target,
                           std::vector<std::string>& program) {
    for (const std::string_view arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            return {parse_status::help, {}};
        }
    }
    parse_outcome outcome;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string_view arg = args[index];
        if (arg == "--") {
            program.assign(args.begin() + static_cast<long>(index) + 1, args.end());
            break;
        }
        const std::string_view name = arg.substr(0, arg.find('='));
        const auto* common = detail::find_option(shared_table, name);
        const auto* mine = common == nullptr ? detail::find_option(own_table, name) : nullptr;
        std::string_view value;
        bool fine = false;
        if (common != nullptr) {
            fine = detail::take_value(*common, args, index, value, outcome.error) &&
                   detail::apply(*common, shared_target, value, outcome.error);
        } else if (mine != nullptr) {
            fine = detail::take_value(*mine, args, index, value, outcome.error) &&
                   detail::apply(*mine, own_target, value, outcome.error);
        } else {
            outcome.error = arg.starts_with("-") ? "unknown option " + std::string(name)
                                                 : "unexpected argument '" + std::string(arg) +
                                                       "' (the program to run goes after --)";
        }
        if (!fine) {
            outcome.status = parse_status::error;
            return outcome;
        }
    }
    return outcome;
}

} // namespace kald12_emu
