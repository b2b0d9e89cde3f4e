// The calendar time in UTC, for the records the program writes.
#pragma once

struct utc_time {
    int year, month, day, hour, minute, second; // month 1-12, day 1-31
};

utc_time utc_now();
