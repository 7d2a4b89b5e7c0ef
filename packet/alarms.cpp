#include "packet/alarms.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace packet {

std::string_view AlarmKindName(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::kHigh: return "high";
    case AlarmKind::kLow: return "low";
    case AlarmKind::kStale: return "stale";
    case AlarmKind::kBattery: return "battery";
    case AlarmKind::kError: return "error";
  }
  return "alarm";
}

void Alarms::Set(std::uint16_t tag, TagState& state, AlarmKind kind, bool on, Time time, double value,
                 std::vector<AlarmChange>& changes) {
  const unsigned bit = 1u << static_cast<unsigned>(kind);
  if (on == state.Active(kind)) return;
  if (on) {
    state.active = static_cast<std::uint8_t>(state.active | bit);
    state.since[static_cast<std::size_t>(kind)] = time;
  } else {
    state.active = static_cast<std::uint8_t>(state.active & ~bit);
  }
  changes.push_back({tag, kind, on, time, value});
}

void Alarms::Observe(const Record& record, const Meaning* meaning, std::vector<AlarmChange>& changes) {
  TagState& state = tags_[record.tag];
  state.last_seen = record.arrival != Time{} ? record.arrival : record.time;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  Set(record.tag, state, AlarmKind::kStale, false, record.time, kNone, changes);
  Set(record.tag, state, AlarmKind::kBattery, record.battery_low, record.time, kNone, changes);
  Set(record.tag, state, AlarmKind::kError, record.error, record.time, kNone, changes);
  if (!meaning) return;
  const double raw = NumberOf(record.value);
  if (std::isnan(raw)) return;  // text, bytes or nothing: no limits to pass
  const double shown = meaning->Shown(raw);
  const double hysteresis = meaning->hysteresis.value_or(0.0);
  if (meaning->high) {
    const bool active = state.Active(AlarmKind::kHigh);
    const bool on = active ? shown > *meaning->high - hysteresis : shown > *meaning->high;
    Set(record.tag, state, AlarmKind::kHigh, on, record.time, shown, changes);
  }
  if (meaning->low) {
    const bool active = state.Active(AlarmKind::kLow);
    const bool on = active ? shown < *meaning->low + hysteresis : shown < *meaning->low;
    Set(record.tag, state, AlarmKind::kLow, on, record.time, shown, changes);
  }
}

void Alarms::Tick(Time now, const Catalogue& catalogue, std::vector<AlarmChange>& changes) {
  for (auto& [tag, state] : tags_) {
    const Meaning* meaning = catalogue.Find(tag);
    if (!meaning || !meaning->stale_seconds) continue;
    const auto silent = std::chrono::duration<double>(now - state.last_seen).count();
    if (silent > *meaning->stale_seconds) {
      Set(tag, state, AlarmKind::kStale, true, now, std::numeric_limits<double>::quiet_NaN(), changes);
    }
  }
}

std::vector<Alarms::Active> Alarms::ActiveAlarms() const {
  std::vector<Active> active;
  for (const auto& [tag, state] : tags_) {
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      if (state.Active(static_cast<AlarmKind>(kind))) active.push_back({tag, static_cast<AlarmKind>(kind), state.since[kind]});
    }
  }
  std::sort(active.begin(), active.end(), [](const Active& a, const Active& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.kind < b.kind;
  });
  return active;
}

}  // namespace packet
