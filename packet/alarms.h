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
#include <unordered_map>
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
  // What a record changes, appended to `changes`. `meaning` may be null (a
  // tag the catalogue does not know): battery and error alarms still apply.
  void Observe(const Record& record, const Meaning* meaning, std::vector<AlarmChange>& changes);
  // Tags silent beyond their StaleSeconds at `now` raise their stale alarm.
  // Silence is measured on this client's clock, from each record's arrival
  // (its time when it has none): a station's clock, a replay's or an
  // outage's backlog says when a packet was taken, not when it was heard.
  void Tick(Time now, const Catalogue& catalogue, std::vector<AlarmChange>& changes);

  struct Active {
    std::uint16_t tag;
    AlarmKind kind;
    Time since;
  };
  std::vector<Active> ActiveAlarms() const;

 private:
  static constexpr std::size_t kKinds = 5;
  struct TagState {
    Time last_seen{};
    std::uint8_t active = 0;          // bit per AlarmKind: raised and not cleared
    std::array<Time, kKinds> since{};  // when each active one was raised
    bool Active(AlarmKind kind) const { return active & (1u << static_cast<unsigned>(kind)); }
  };
  void Set(std::uint16_t tag, TagState& state, AlarmKind kind, bool on, Time time, double value,
           std::vector<AlarmChange>& changes);

  std::unordered_map<std::uint16_t, TagState> tags_;
};

}  // namespace packet
