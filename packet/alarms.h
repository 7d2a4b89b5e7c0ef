#pragma once
// The one alarm engine every client uses. From each packet's record and its
// tag's meaning (catalogue.h) it raises an alarm when a numeric tag's shown
// value goes above High or below Low, when the device reports a low battery
// or an error, and (as time passes, Tick) when a tag is silent for longer
// than its StaleSeconds; each alarm clears when its condition ends. Limits
// clear with hysteresis, so a value that wavers around a limit raises one
// alarm, not a flood. Plain C++, no clock of its own: times come with the
// records and ticks. Not thread-safe: one engine per client thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packet/catalogue.h"
#include "packet/record.h"

namespace packet {

enum class AlarmKind { kHigh, kLow, kStale, kBattery, kError };
// "high", "low", "stale", "battery", "error".
std::string_view AlarmKindName(AlarmKind kind);

struct AlarmChange {
  std::uint16_t tag = 0;
  AlarmKind kind = AlarmKind::kHigh;
  bool raised = true;  // false: cleared
  Time time;           // the record's (station) time, or the tick's
  double value = 0;    // the shown value that passed a limit, NaN otherwise
};

class Alarms {
 public:
  // The limits in force from now on (each tag's Low, High, Hysteresis,
  // Scale, Offset and StaleSeconds), copied into the engine's own table, so
  // that a packet reads one small entry rather than the catalogue. Alarms
  // raised stay until their condition ends under the new limits.
  void Use(const Catalogue& catalogue);
  // Whether a record of this tag can pass a limit: only then need its value
  // be decoded.
  bool Limited(std::uint16_t tag) const;
  // What a record changes, appended to `changes`. A tag the catalogue does
  // not limit still raises battery and error alarms.
  void Observe(const Record& record, std::vector<AlarmChange>& changes);
  // Tags silent beyond their StaleSeconds at `now` raise their stale alarm.
  // Silence is measured on this client's clock, from each record's arrival
  // (its time when it has none): a station's clock, a replay's or an
  // outage's backlog says when a packet was taken, not when it was heard.
  void Tick(Time now, std::vector<AlarmChange>& changes);

  struct Active {
    std::uint16_t tag;
    AlarmKind kind;
    Time since;
  };
  std::vector<Active> ActiveAlarms() const;

 private:
  static constexpr std::size_t kKinds = 5;
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;
  // What a packet reads and writes of its tag, in one cache line: a flood
  // over thousands of tags then misses the cache once a packet, not once
  // for the catalogue's entry and again for the state.
  struct alignas(64) Entry {
    Time last_seen{};
    double scale = 1, offset = 0, low = 0, high = 0, hysteresis = 0, stale_seconds = 0;
    std::uint16_t tag = 0;
    std::uint8_t active = 0;  // bit per AlarmKind: raised and not cleared
    std::uint8_t limits = 0;  // which of low, high, stale_seconds are set
    bool seen = false;
    bool Active(AlarmKind kind) const { return active & (1u << static_cast<unsigned>(kind)); }
  };
  static constexpr std::uint8_t kLow = 1, kHigh = 2, kStale = 4;
  Entry& EntryOf(std::uint16_t tag);
  void Set(std::size_t at, AlarmKind kind, bool on, Time time, double value, std::vector<AlarmChange>& changes);

  std::vector<std::uint32_t> index_ = std::vector<std::uint32_t>(65536, kNoEntry);  // by tag, into entries_
  std::vector<Entry> entries_;
  std::vector<std::array<Time, kKinds>> since_;  // beside entries_: when each active alarm was raised
};

}  // namespace packet
