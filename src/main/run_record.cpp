#include "main/run_record.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "firmware/firmware_images.h"
#include "platform/format_check.h"
#include "platform/said_lines.h"
#include "usb/port_name.h"

namespace {

// Printable ASCII, which a JSON string may hold as it is (but for the quote and the backslash).
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7E;

// Appends to a fixed buffer; whatever does not fit is dropped and remembered.
struct text_builder {
    record_text& text;
    // Characters held so far, without the terminating null; it stays below text.size(), so that
    // null still has room.
    std::size_t used = 0;
    bool overflowed = false;

    // printf-style, as console_print is, so that the compiler checks every format.
    // NOLINTNEXTLINE(cert-dcl50-cpp)
    void add(const char* format, ...) PRINTF_FORMAT(2, 3) {
        va_list arguments;
        va_start(arguments, format);
        const int wanted =
            std::vsnprintf(text.data() + used, text.size() - used, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the whole piece needed, without its null, so a result equal
        // to the room left is already a cut: with 10 bytes left, a piece of 10 stores 9. Moving
        // used to the last byte leaves later pieces room for the null alone, so nothing follows
        // the cut.
        if (wanted < 0 || static_cast<std::size_t>(wanted) >= text.size() - used) {
            overflowed = true;
            used = text.size() - 1;
        } else {
            used += static_cast<std::size_t>(wanted);
        }
    }
};

const char* name_of(run_result result) {
    switch (result) {
    case run_result::written:
        return "written";
    case run_result::stopped:
        return "stopped";
    case run_result::interrupted:
        return "interrupted";
    case run_result::no_device:
        return "no_device";
    case run_result::usb_failure:
        return "usb_failure";
    case run_result::busy:
        return "busy";
    }
    return "stopped";
}

// How long a character of the program's text is in a JSON string. Its lines are printable
// ASCII; anything else is escaped all the same, so that the record stays valid JSON whatever it
// holds.
std::size_t escaped_size(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
        return 2;
    }
    return byte < FIRST_PRINTABLE || byte > LAST_PRINTABLE ? sizeof(R"(\u0000)") - 1 : 1;
}

void add_character(text_builder& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
        out.add(R"(\%c)", c);
    } else if (byte < FIRST_PRINTABLE || byte > LAST_PRINTABLE) {
        out.add(R"(\u%04x)", byte);
    } else {
        out.add("%c", c);
    }
}

// A JSON string of the program's own text, in at most room characters with its quotes: a text
// that would not fit keeps its beginning and ends with the cut mark, so that the record still
// holds what the text said first, and shows that it was cut.
void add_string(text_builder& out, std::string_view value, std::size_t room) {
    constexpr std::size_t QUOTES = 2;
    std::size_t whole = QUOTES;
    for (const char c : value) {
        whole += escaped_size(c);
    }
    std::size_t kept = value.size();
    if (whole > room) {
        std::size_t used = QUOTES + CUT_MARK.size();
        kept = 0;
        while (kept < value.size() && used + escaped_size(value[kept]) <= room) {
            used += escaped_size(value[kept]);
            ++kept;
        }
    }
    out.add(R"(")");
    for (const char c : value.substr(0, kept)) {
        add_character(out, c);
    }
    if (kept < value.size()) {
        out.add("%.*s", static_cast<int>(CUT_MARK.size()), CUT_MARK.data());
    }
    out.add(R"(")");
}

// The high byte, then the low byte, each in decimal: 0x010A gives "1.10".
void add_version_word(text_builder& out, const char* name, std::uint16_t word, bool last) {
    out.add(R"("%s":"%d.%d"%s)", name, word >> 8, word & 0xFF, last ? "" : ",");
}

void add_versions(text_builder& out, const char* name, const module_versions& versions) {
    out.add(R"("%s":)", name);
    if (!versions.known) {
        out.add("null,");
        return;
    }
    out.add("{");
    add_version_word(out, "frm", versions.frm, false);
    add_version_word(out, "io", versions.io, false);
    add_version_word(out, "hw", versions.hw, true);
    out.add("},");
}

} // namespace

record_time_text format_record_time(const utc_time& time) {
    // Each field within its range (the clock and --station-start give no other): the text fits.
    record_time_text text{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
    static_cast<void>(std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02dZ",
                                    time.year, time.month, time.day, time.hour, time.minute,
                                    time.second));
    return text;
}

std::span<const char> format_run_record(const run_record& record, record_text& text) {
    text_builder out{text};
    out.add(R"({"record":%d,"time":"%s",)", RECORD_FORMAT, format_record_time(record.time).data());
    out.add(R"("program_version":"%s",)", KALD12_PROGRAM_VERSION);
    if (record.facts.port.depth > 0) {
        out.add(R"("port":"%s",)", name_of_port(record.facts.port).data());
    } else {
        out.add(R"("port":null,)");
    }
    if (record.station_unit > 0) {
        out.add(R"("station_unit":%d,"station_start":"%s",)", record.station_unit,
                format_record_time(record.station_start).data());
    } else {
        out.add(R"("station_unit":null,"station_start":null,)");
    }
    add_versions(out, "versions_before", record.facts.application);
    add_versions(out, "loader_versions", record.facts.loader);
    const std::uint16_t revision = record.facts.image_revision;
    if (const image_identity* image = find_image_identity(revision); image != nullptr) {
        out.add(R"("revision":"%d.%d","image_sha256":"%s",)", revision >> 8, revision & 0xFF,
                image->sha256);
    } else {
        out.add(R"("revision":null,"image_sha256":null,)");
    }
    out.add(R"("blocks_written":%d,)", record.facts.blocks_written);
    out.add(R"("reboot_checked":%s,)", record.reboot_checked ? "true" : "false");
    add_versions(out, "versions_after", record.facts.rebooted);
    out.add(R"("result":"%s","message":)", name_of(record.result));
    // The end of the record, whose room the message leaves.
    std::array<char, sizeof(R"(,"exit_status":-2147483648})"
                            "\n")>
        end{};
    const int end_length = std::snprintf(end.data(), end.size(),
                                         R"(,"exit_status":%d})"
                                         "\n",
                                         record.exit_status);
    if (!record.message.empty()) {
        const std::size_t left = text.size() - 1 - out.used;
        const auto reserved = static_cast<std::size_t>(std::max(end_length, 0));
        add_string(out, record.message, left > reserved ? left - reserved : 0);
    } else {
        out.add("null");
    }
    out.add("%s", end.data());
    // A record cut short would lack its line end and run into the next copy's line.
    return out.overflowed ? std::span<const char>() : std::span<const char>(text).first(out.used);
}
