/*
 * Reads the host's monotonic and real-time clocks and reshapes them as milliseconds, fractional
 * seconds or broken-down date fields. Both date functions send a real-time reading through one
 * helper that picks UTC or local fields. The only shared state is an atomic request counter, which
 * has no effect on the readings.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<int> period_requests{0};

SystemTime FromTimespec(const timespec& ts, bool utc) {
  tm parts{};
  if (utc) {
    gmtime_r(&ts.tv_sec, &parts);
  } else {
    localtime_r(&ts.tv_sec, &parts);
  }
  // tm counts years from 1900 and months from 0, so both are shifted. Nanoseconds are cut, not
  // rounded: 999999999 gives 999, never 1000.
  return SystemTime{static_cast<std::uint16_t>(parts.tm_year + 1900),
                    static_cast<std::uint16_t>(parts.tm_mon + 1),
                    static_cast<std::uint16_t>(parts.tm_wday),
                    static_cast<std::uint16_t>(parts.tm_mday),
                    static_cast<std::uint16_t>(parts.tm_hour),
                    static_cast<std::uint16_t>(parts.tm_min),
                    static_cast<std::uint16_t>(parts.tm_sec),
                    static_cast<std::uint16_t>(ts.tv_nsec / 1000000)};
}

}  // namespace

std::uint32_t timeGetTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, so 4294967296 ms (about 49.7 days) reads as 0 again.
  return static_cast<std::uint32_t>(ms);
}

unsigned timeBeginPeriod(unsigned) {
  ++period_requests;
  return 0;
}

unsigned timeEndPeriod(unsigned) {
  --period_requests;
  return 0;
}

int TimerPeriodRequests() { return period_requests.load(); }

double SecondsSinceMidnight() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  return parts.tm_hour * 3600.0 + parts.tm_min * 60.0 + parts.tm_sec + ts.tv_nsec / 1e9;
}

SystemTime GetSystemTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, true);
}

SystemTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, false);
}

}  // namespace platform
