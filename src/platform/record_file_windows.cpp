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

} // namespace

bool append_record(const char* path, std::span<const char> text) {
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail_with(GetLastError());
    }
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0) {
        error = GetLastError();
    } else if (written != text.size()) {
        error = ERROR_DISK_FULL; // a part only: the disk is full
    }
    if (error == ERROR_SUCCESS && FlushFileBuffers(file) == 0) {
        error = GetLastError();
    }
    if (CloseHandle(file) == 0 && error == ERROR_SUCCESS) {
        error = GetLastError();
    }
    return error == ERROR_SUCCESS || fail_with(error);
}

const char* record_problem() {
    return problem.data();
}
