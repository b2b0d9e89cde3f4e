// Appending on Windows: a handle with append access only, with which every write lands at the
// end of the file as one piece, also when other processes append to it at the same time.
#define WIN32_LEAN_AND_MEAN
#include <array>
#include <windows.h>

#include "platform/record_file.h"
#include "platform/system_message_windows.h"

namespace {

constexpr std::size_t PROBLEM_SIZE = 512;
std::array<char, PROBLEM_SIZE> problem{};

bool fail_with(DWORD error) {
    describe_windows_error(problem.data(), problem.size(), "Windows", error);
    return false;
}

HANDLE handle_of(const record_file& file) {
    return reinterpret_cast<HANDLE>(file.handle); // NOLINT: the handle kept as a number
}

} // namespace

bool open_record_file(const char* path, record_file& file) {
    HANDLE opened = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return fail_with(GetLastError());
    }
    file.handle = reinterpret_cast<std::intptr_t>(opened); // NOLINT: the handle kept as a number
    return true;
}

bool append_record(record_file& file, std::span<const char> text) {
    HANDLE handle = handle_of(file);
    if (file.handle == -1) {
        return fail_with(ERROR_INVALID_HANDLE);
    }
    file.handle = -1;
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    if (WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0) {
        error = GetLastError();
    } else if (written != text.size()) {
        error = ERROR_DISK_FULL; // a part only: the disk is full
    }
    if (error == ERROR_SUCCESS && FlushFileBuffers(handle) == 0) {
        error = GetLastError();
    }
    if (CloseHandle(handle) == 0 && error == ERROR_SUCCESS) {
        error = GetLastError();
    }
    return error == ERROR_SUCCESS || fail_with(error);
}

void close_record_file(record_file& file) {
    if (file.handle != -1) {
        CloseHandle(handle_of(file));
        file.handle = -1;
    }
}

const char* record_problem() {
    return problem.data();
}
