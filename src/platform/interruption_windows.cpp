// Interruptions on Windows: the console's Ctrl-C and Ctrl-Break, and the closing of its window,
// the user's logoff and the system's shutdown. Windows calls the handler on a thread of its own;
// it records the event and sets the wake-up event, on which the waits and the pause wait.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/interruption.h"
#include "platform/interruption_wakeup_windows.h"
#include "platform/standard_streams.h"

namespace {

// The status of a process that Ctrl-C ended by Windows' default action, as its caller sees it.
constexpr DWORD INTERRUPTED_STATUS = STATUS_CONTROL_C_EXIT;

// The first interruption that arrived, as the console's event number plus one; 0 for none.
volatile LONG recorded_event = 0;
HANDLE wakeup = nullptr;

BOOL WINAPI record_interruption(DWORD event) {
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

} // namespace

void watch_for_interruptions() {
    wakeup = CreateEventA(nullptr, TRUE, FALSE, nullptr); // manual reset: stays set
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
