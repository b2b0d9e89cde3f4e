// Interruptions on Windows: the console's Ctrl-C and Ctrl-Break, and the closing of its window,
// the user's logoff and the system's shutdown. Windows calls the handler on a thread of its own,
// one for each event; it records the first event and sets the wake-up event, on which the waits
// and the pause wait, and a second event ends the process at once from its own thread. A thread
// of the program's own waits for the first event and, a second later, if the process still runs,
// says that another one stops it at once.
#define WIN32_LEAN_AND_MEAN
#include <array>
#include <span>
#include <string_view>
#include <windows.h>

#include "platform/interruption.h"
#include "platform/interruption_wakeup_windows.h"
#include "platform/kept_line.h"
#include "platform/standard_streams.h"

namespace {

// The status of a process that Ctrl-C ended by Windows' default action, as its caller sees it.
constexpr DWORD INTERRUPTED_STATUS = STATUS_CONTROL_C_EXIT;
constexpr DWORD NOTICE_AFTER_MS = 1000;

// The first interruption that arrived, as the console's event number plus one; 0 for none.
volatile LONG recorded_event = 0;
volatile LONG arrivals = 0;
HANDLE wakeup = nullptr;

// Writes a line to one of the process's standard handles, with the line end that the program's
// own output has in text mode, straight to the handle: the C runtime's lock may be held by the
// program's thread, wherever it is.
void write_line(DWORD standard_handle, std::string_view line) {
    std::array<char, 2 * KEPT_LINE_SIZE> buffer{};
    const std::span text(buffer);
    std::size_t length = 0;
    for (const char character : line.substr(0, KEPT_LINE_SIZE)) {
        if (character == '\n') {
            text[length++] = '\r';
        }
        text[length++] = character;
    }
    HANDLE handle = GetStdHandle(standard_handle);
    const char* left = buffer.data();
    while (length > 0 && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (WriteFile(handle, left, static_cast<DWORD>(length), &written, nullptr) == 0 ||
            written == 0) {
            return;
        }
        left += written;
        length -= written;
    }
}

// The end of the process at the second interruption: the kept line, then the status of an
// interrupted run. The program's thread may be anywhere, even holding a lock of the system's:
// nothing is waited for.
[[noreturn]] void end_at_once() {
    std::array<char, KEPT_LINE_SIZE> line{};
    write_line(STD_OUTPUT_HANDLE, std::string_view(line.data(), copy_kept_line(line)));
    TerminateProcess(GetCurrentProcess(), INTERRUPTED_STATUS);
    ExitProcess(INTERRUPTED_STATUS); // only should the process not have ended
}

BOOL WINAPI record_interruption(DWORD event) {
    if (InterlockedIncrement(&arrivals) > 1) {
        end_at_once();
    }
    InterlockedCompareExchange(&recorded_event, static_cast<LONG>(event) + 1, 0);
    if (wakeup != nullptr) {
        SetEvent(wakeup);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as the handler returns: wait here while the program
        // reaches its next safe point and ends itself (Windows gives it a few seconds).
        Sleep(INFINITE);
    }
    return TRUE; // handled: the program ends itself at its next safe point
}

DWORD WINAPI tell_how_to_stop_at_once(void* /*unused*/) {
    WaitForSingleObject(wakeup, INFINITE);
    Sleep(NOTICE_AFTER_MS);
    write_line(STD_ERROR_HANDLE, SECOND_INTERRUPTION_NOTICE);
    return 0;
}

} // namespace

void watch_for_interruptions() {
    wakeup = CreateEventA(nullptr, TRUE, FALSE, nullptr); // manual reset: stays set
    if (wakeup != nullptr) {
        HANDLE notice = CreateThread(nullptr, 0, tell_how_to_stop_at_once, nullptr, 0, nullptr);
        if (notice != nullptr) {
            CloseHandle(notice);
        }
    }
    // A program started with Ctrl-C ignored (CREATE_NEW_PROCESS_GROUP, or a parent that ignored
    // it) gets no Ctrl-C event at all, so that it stays ignored, as the one who started it asked.
    SetConsoleCtrlHandler(record_interruption, TRUE);
}

bool pending_interruption() {
    return recorded_event != 0;
}

int interruption_status() {
    return static_cast<int>(INTERRUPTED_STATUS);
}

void* interruption_wakeup_event() {
    return wakeup;
}

void end_by_interruption() {
    finish_output();
    ExitProcess(INTERRUPTED_STATUS);
}
