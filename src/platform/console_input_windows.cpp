// Standard input on Windows. A read of a console, a pipe or a file cannot be waited for together
// with the interruption event, so one reading thread does the reads, one at a time when the
// program asks for more, and the waits wait for its result or the interruption, whichever comes
// first. The line end of a console or of a Windows text file, CR LF, answers one wait, as the
// LF alone does on POSIX: every CR is passed over.
#define WIN32_LEAN_AND_MEAN
#include <array>
#include <cstddef>
#include <windows.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup_windows.h"

namespace {

// Longer than any line an operator types at these prompts; a longer one is read in parts.
constexpr std::size_t INPUT_BUFFER_SIZE = 256;

std::array<char, INPUT_BUFFER_SIZE> input{};
std::size_t input_next = 0; // the next character not yet taken
std::size_t input_end = 0;  // behind the last character read
bool input_ended = false;   // the end of input, or input that cannot be read

// Between the program and the reading thread: the program sets more when the buffer is used
// up; the thread reads, leaves the count in got (0: the end) and sets done.
HANDLE more = nullptr;
HANDLE done = nullptr;
DWORD got = 0;
bool read_asked = false; // a read is under way, its result not yet taken

DWORD WINAPI read_input(void* /*unused*/) {
    HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        WaitForSingleObject(more, INFINITE);
        DWORD count = 0;
        BOOL read = FALSE;
        do {
            read = ReadFile(standard_input, input.data(), static_cast<DWORD>(input.size()), &count,
                            nullptr);
            // Ctrl-C at a console aborts the read in progress; the interruption is the
            // handler's to record, and the input goes on.
        } while (read == 0 && GetLastError() == ERROR_OPERATION_ABORTED);
        got = read != 0 ? count : 0;
        SetEvent(done);
        if (got == 0) {
            return 0;
        }
    }
}

bool start_reading() {
    more = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (more == nullptr || done == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, read_input, nullptr, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread); // it ends with its input, or with the process
    return true;
}

// The next character of the buffer that is not a CR, if there is one.
bool take_buffered() {
    while (input_next < input_end) {
        if (input[input_next++] != '\r') {
            return true;
        }
    }
    return false;
}

} // namespace

key_wait wait_for_character() {
    if (pending_interruption()) {
        return key_wait::interrupted;
    }
    if (take_buffered()) {
        return key_wait::key;
    }
    if (more == nullptr && !input_ended && !start_reading()) {
        input_ended = true; // no thread to read with: nobody can answer
    }
    while (!input_ended) {
        if (!read_asked) {
            read_asked = true;
            SetEvent(more);
        }
        // The interruption first: with both set, it wins, as on POSIX.
        std::array<HANDLE, 2> events{interruption_wakeup_event(), done};
        const bool watched = events[0] != nullptr;
        const DWORD which = watched ? WaitForMultipleObjects(2, events.data(), FALSE, INFINITE)
                                    : WaitForSingleObject(done, INFINITE) + 1;
        if (which != WAIT_OBJECT_0 + 1) {
            return key_wait::interrupted;
        }
        read_asked = false;
        if (got == 0) {
            input_ended = true;
            break;
        }
        input_next = 0;
        input_end = got;
        if (take_buffered()) {
            return key_wait::key;
        }
    }
    return key_wait::end_of_input;
}
