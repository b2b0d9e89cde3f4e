// A clock that only moves forward, at the pace of real time, whatever the calendar clock does:
// for the program's time limits.
#pragma once

// Milliseconds since some fixed moment of this boot.
long long monotonic_ms();
