#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/utc_clock.h"

// Windows keeps its clock in UTC and gives it broken down.
utc_time utc_now() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}
