// Fuzz target: arbitrary argument vectors through the command-line scan. The input's first two
// bytes are the revision word before the scan (little-endian); the rest, split at each zero
// byte, is the whole argument vector, the program's own name included. The scan must leave the
// word that a reference conversion written here, without the C library's, says it must.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    return 0;
}
