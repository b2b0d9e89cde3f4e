#include "main/command_line.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "update/program_device.h"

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

} // namespace

void scan_command_line(int argc, const char* const* argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    // The argument after "hw" is examined as a keyword too, so "hw hw 258" ends with 258.
    for (std::size_t index = 1; index + 1 < args.size(); ++index) {
        if (std::strcmp(args[index], "hw") == 0) {
            hw_revision = static_cast<std::uint16_t>(decimal_value(args[index + 1]));
        }
    }
}
