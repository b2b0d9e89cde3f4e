/*
 * Turns a module_port into text and back, and compares and orders ports. Parsing cuts the text at
 * the dash, then at each dot, and hands every piece to parse_number. Comparing and ordering both
 * go through port_path, so array entries past the port's depth never count.
 */
#include "usb/port_name.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace {

constexpr int HIGHEST_NUMBER = 255;
constexpr int DECIMAL_BASE = 10;

// One number of a port name: 1 to 255, written without a sign or a leading zero.
bool parse_number(std::string_view text, std::uint8_t& number) {
    // Three digits keep value at 999 or less: "256" gets through here and fails the range check
    // below, "1000" and "01" fail at once.
    if (text.empty() || text.size() > 3 || text.front() == '0') {
        return false;
    }
    int value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = (value * DECIMAL_BASE) + (digit - '0');
    }
    if (value > HIGHEST_NUMBER) {
        return false;
    }
    number = static_cast<std::uint8_t>(value);
    return true;
}

// Slices of a text that cannot throw: the program carries no C++ runtime library to throw with.
std::string_view up_to(std::string_view text, std::size_t end) {
    return {text.data(), std::min(end, text.size())};
}
std::string_view after(std::string_view text, std::size_t index) {
    text.remove_prefix(std::min(index + 1, text.size()));
    return text;
}

} // namespace

port_name name_of_port(const module_port& port) {
    // Zero-filled, so the copied "unknown", which brings no terminator of its own, still ends in
    // one.
    port_name name{};
    if (port.depth <= 0) {
        std::ranges::copy(std::string_view("unknown"), name.begin());
        return name;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds every piece
    int used = std::snprintf(name.data(), name.size(), "%d-", port.bus);
    for (int level = 0; level < port.depth && used > 0; ++level) {
        const auto at = static_cast<std::size_t>(used);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        used += std::snprintf(name.data() + at, name.size() - at, level == 0 ? "%d" : ".%d",
                              port.ports[static_cast<std::size_t>(level)]);
    }
    return name;
}

bool parse_port_name(std::string_view text, module_port& port) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    // Filled apart from the caller's port, which stays as it was when a later piece is refused.
    module_port parsed;
    if (!parse_number(up_to(text, dash), parsed.bus)) {
        return false;
    }
    std::string_view rest = after(text, dash);
    while (true) {
        // Checked before the write, as an eighth number would land past the array.
        if (parsed.depth == MAX_PORT_DEPTH) {
            return false;
        }
        const auto dot = rest.find('.');
        auto& number = parsed.ports[static_cast<std::size_t>(parsed.depth)];
        // The last number has no dot behind it: up_to then gets npos and takes all that is left.
        // "1-2." leaves an empty piece, which is refused.
        if (!parse_number(up_to(rest, dot), number)) {
            return false;
        }
        ++parsed.depth;
        if (dot == std::string_view::npos) {
            break;
        }
        rest = after(rest, dot);
    }
    port = parsed;
    return true;
}

std::span<const std::uint8_t> port_path(const module_port& port) {
    return std::span(port.ports).first(static_cast<std::size_t>(port.depth));
}

bool same_port(const module_port& a, const module_port& b) {
    // One unknown controller is enough to leave the decision to bus and ports, so a port read from
    // its name can match two ports that differ from each other.
    const bool other_controller =
        a.controller != 0 && b.controller != 0 && a.controller != b.controller;
    return !other_controller && a.bus == b.bus && std::ranges::equal(port_path(a), port_path(b));
}

bool port_before(const module_port& a, const module_port& b) {
    if (a.bus != b.bus) {
        return a.bus < b.bus;
    }
    // A hub's port comes before those behind it, 1-2 before 1-2.1, and 1-2 before 1-10, as numbers
    // are compared and not text.
    return std::ranges::lexicographical_compare(port_path(a), port_path(b));
}
