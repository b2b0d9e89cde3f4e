// The station's terminal on POSIX: its width from the terminal itself, the echo of typed keys
// switched off while the station draws, and the keys read as they come.
#include <array>
#include <cerrno>
#include <span>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/station_terminal.h"

namespace {

constexpr std::size_t DEFAULT_WIDTH = 80;
// The keys taken in one read; more wait for the next.
constexpr std::size_t KEYS_READ_AT_ONCE = 256;

termios saved_settings{};
bool settings_saved = false;

} // namespace

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

std::size_t terminal_width() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DEFAULT_WIDTH;
}

void hide_typed_keys() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        return;
    }
    settings_saved = true;
    termios quiet = saved_settings;
    // Lines stay whole (canonical input), so that an Enter is what ends one; nothing is shown.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

void show_typed_keys() {
    if (settings_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
        settings_saved = false;
    }
}

station_keys read_station_keys() {
    station_keys keys;
    std::array<char, KEYS_READ_AT_ONCE> typed{};
    ssize_t got = 0;
    do {
        got = read(STDIN_FILENO, typed.data(), typed.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        keys.ended = true; // its end, or input that cannot be read: nobody can answer through it
        return keys;
    }
    for (const char c : std::span(typed).first(static_cast<std::size_t>(got))) {
        keys.enters += c == '\n' ? 1 : 0;
    }
    return keys;
}
