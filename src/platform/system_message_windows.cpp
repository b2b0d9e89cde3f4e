/*
 * Fills the caller's buffer with the prefix, then with the system's text for the code or, failing
 * that, the code's number.
 */
#define WIN32_LEAN_AND_MEAN
#include "platform/system_message_windows.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

void describe_windows_error(char* buffer, std::size_t size, const char* prefix,
                            unsigned long error) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    const int written = std::snprintf(buffer, size, "%s: ", prefix);
    // A prefix that fills the buffer stays cut short, with no message after it.
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return;
    }
    char* message = buffer + written;
    const std::size_t room = size - static_cast<std::size_t>(written);
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, message, static_cast<DWORD>(room), nullptr);
    // Zero also when the text does not fit into the room left.
    if (length == 0) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        static_cast<void>(std::snprintf(message, room, "error %lu", error));
        return;
    }
    // Cuts from the end: "Access is denied." with its line end becomes "Access is denied".
    std::size_t end = std::strlen(message);
    while (end > 0 && (message[end - 1] == '\r' || message[end - 1] == '\n' ||
                       message[end - 1] == ' ' || message[end - 1] == '.')) {
        message[--end] = '\0';
    }
}
