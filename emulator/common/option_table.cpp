/*
 * Lays out one option for the help text, its names on the left and its help lines from a fixed
 * column on.
 */
#include "option_table.h"

#include <algorithm>

namespace kald12_emu {

std::string help_rows(std::string_view name, std::string_view short_name, std::string_view value,
                      std::string_view help) {
    constexpr std::size_t HELP_COLUMN = 30;
    std::string left = "  ";
    if (!short_name.empty()) {
        left.append(short_name).append(", ");
    }
    left.append(name);
    if (!value.empty()) {
        left.append(" ").append(value);
    }
    std::string text;
    std::size_t start = 0;
    // With no line end left, end is the help's size and the next start lies past it; an empty help
    // still gives one row.
    while (start <= help.size()) {
        const std::size_t end = std::min(help.find('\n', start), help.size());
        // Strictly less, so at least one space parts name and help.
        const bool fits = left.size() < HELP_COLUMN;
        if (text.empty() && !fits) {
            text.append(left).append("\n"); // a long name stands on a line of its own
        }
        const std::string_view lead = text.empty() ? std::string_view(left) : std::string_view{};
        text.append(lead).append(HELP_COLUMN - lead.size(), ' ');
        text.append(help.substr(start, end - start)).append("\n");
        start = end + 1;
    }
    return text;
}

} // namespace kald12_emu
