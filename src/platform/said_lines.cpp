#include "platform/said_lines.h"

#include <algorithm>
#include <array>

namespace {

struct line_being_said {
    std::array<char, SAID_LINE_SIZE> text{};
    std::size_t length = 0;
    bool cut = false;
};

std::array<line_being_said, 2> being_said{};
std::array<char, SAID_LINE_SIZE> last_line{};
std::size_t last_length = 0;

constexpr std::size_t ROOM = SAID_LINE_SIZE - CUT_MARK.size();

void end_line(line_being_said& line) {
    std::size_t length = line.length;
    if (line.cut) {
        length = std::min(length, ROOM);
        std::ranges::copy(CUT_MARK, line.text.begin() + static_cast<std::ptrdiff_t>(length));
        length += CUT_MARK.size();
    }
    last_line = line.text;
    last_length = length;
    line.length = 0;
    line.cut = false;
}

// A line is kept up to the room, and from its cut on only its end counts: the mark stands where
// the text was lost.
void add(line_being_said& line, char c) {
    if (line.cut) {
        return;
    }
    if (line.length < line.text.size()) {
        line.text.at(line.length++) = c;
    }
    line.cut = line.length > ROOM;
}

line_being_said& line_of(said_stream stream) {
    return being_said.at(stream == said_stream::output ? 0 : 1);
}

} // namespace

void note_said(said_stream stream, std::string_view text) {
    line_being_said& line = line_of(stream);
    for (const char c : text) {
        if (c == '\n') {
            end_line(line);
        } else {
            add(line, c);
        }
    }
}

void note_cut_said(said_stream stream, std::string_view beginning, bool ends_line) {
    note_said(stream, beginning);
    line_being_said& line = line_of(stream);
    line.cut = true;
    if (ends_line) {
        end_line(line);
    }
}

std::string_view last_said_line() {
    return {last_line.data(), last_length};
}

void forget_said_lines() {
    being_said = {};
    last_line = {};
    last_length = 0;
}
