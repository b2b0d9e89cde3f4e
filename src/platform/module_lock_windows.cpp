// The lock on Windows: a named mutex in the global namespace, so that copies of the program in
// every session of the host see the same one. Windows removes the mutex with the last handle to
// it and gives it up when its owner ends, also when the owner is killed.
#define WIN32_LEAN_AND_MEAN
#include <array>
#include <cstdint>
#include <cstdio>
#include <windows.h>

#include "platform/module_lock.h"
#include "platform/system_message_windows.h"

namespace {

constexpr std::size_t NAME_SIZE = 256;
constexpr std::size_t PROBLEM_SIZE = NAME_SIZE + 512;

std::array<char, PROBLEM_SIZE> problem{};

lock_outcome unavailable(const char* name, DWORD error) {
    describe_windows_error(problem.data(), problem.size(), name, error);
    return lock_outcome::unavailable;
}

} // namespace

lock_outcome take_module_lock(const char* port_name, module_lock& lock) {
    std::array<char, NAME_SIZE> name{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    static_cast<void>(
        std::snprintf(name.data(), name.size(), "Global\\kald12-update-%s.lock", port_name));
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.data());
    if (mutex == nullptr) {
        return unavailable(name.data(), GetLastError());
    }
    // Taken without waiting. A mutex whose owner ended without giving it back (killed) comes
    // to this process abandoned, and is held as well: its owner is gone.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        lock.handle = reinterpret_cast<std::intptr_t>(mutex); // NOLINT: the handle kept as a number
        return lock_outcome::taken;
    }
    const DWORD error = GetLastError();
    CloseHandle(mutex);
    if (waited == WAIT_TIMEOUT) {
        return lock_outcome::busy;
    }
    return unavailable(name.data(), error);
}

void release_module_lock(module_lock& lock) {
    if (lock.handle != -1) {
        HANDLE mutex = reinterpret_cast<HANDLE>(lock.handle); // NOLINT: the handle kept as a number
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        lock.handle = -1;
    }
}

const char* lock_problem() {
    return problem.data();
}
