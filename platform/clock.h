#pragma once
// Clocks: the multimedia timer's milliseconds and the time of day.
#include <cstdint>

namespace platform {

// Monotonic milliseconds, wrapping at 2^32 like the multimedia timer.
std::uint32_t timeGetTime();

// Resolution requests are counted (the clock is always precise here).
unsigned timeBeginPeriod(unsigned period_ms);
unsigned timeEndPeriod(unsigned period_ms);
int TimerPeriodRequests();  // begun minus ended, for checks

// Local wall-clock seconds since midnight, with fractions.
double SecondsSinceMidnight();

struct SystemTime {
  std::uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};
SystemTime GetSystemTime();  // UTC
SystemTime GetLocalTime();

}  // namespace platform
