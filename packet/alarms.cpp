/*
 * Keeps one entry per tag with its limits and raised alarms, and reports only the moments an alarm
 * turns on or off. Use copies limits in, Observe judges each record, and Tick raises stale alarms
 * as time passes. Both of these change state through Set, which appends to the caller's list only
 * when the state flips. Entries are added on demand and not removed, so a tag's position in the
 * table stays the same.
 */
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

// Adds the tag's entry on first use, growing since_ in step so that one position serves both.
// Adding can move the table, so a returned reference holds only until the next call that adds a
// tag.
Alarms::Entry& Alarms::EntryOf(std::uint16_t tag) {
  std::uint32_t& at = index_[tag];
  if (at == kNoEntry) {
    at = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back().tag = tag;
    since_.emplace_back();
  }
  return entries_[at];
}

void Alarms::Use(const Catalogue& catalogue) {
  // Only the limits and scaling are reset; raised alarms and the last time heard carry over. Old
  // low, high and stale_seconds values may remain, as they are read only when their bit in limits
  // is set.
  for (Entry& entry : entries_) {
    entry.scale = 1, entry.offset = 0, entry.hysteresis = 0;
    entry.limits = 0;
  }
  for (const auto& [tag, meaning] : catalogue.Tags()) {
    if (!meaning.low && !meaning.high && !meaning.stale_seconds) continue;
    Entry& entry = EntryOf(tag);
    entry.scale = meaning.scale.value_or(1.0);
    entry.offset = meaning.offset.value_or(0.0);
    entry.hysteresis = meaning.hysteresis.value_or(0.0);
    if (meaning.low) entry.low = *meaning.low, entry.limits |= kLow;
    if (meaning.high) entry.high = *meaning.high, entry.limits |= kHigh;
    if (meaning.stale_seconds) entry.stale_seconds = *meaning.stale_seconds, entry.limits |= kStale;
  }
}

bool Alarms::Limited(std::uint16_t tag) const {
  const std::uint32_t at = index_[tag];
  return at != kNoEntry && (entries_[at].limits & (kLow | kHigh));
}

void Alarms::Set(std::size_t at, AlarmKind kind, bool on, Time time, double value,
                 std::vector<AlarmChange>& changes) {
  Entry& entry = entries_[at];
  const unsigned bit = 1u << static_cast<unsigned>(kind);
  if (on == entry.Active(kind)) return;
  if (on) {
    entry.active = static_cast<std::uint8_t>(entry.active | bit);
    // Written only when the alarm rises, so the time means something only while the active bit is
    // set.
    since_[at][static_cast<std::size_t>(kind)] = time;
  } else {
    entry.active = static_cast<std::uint8_t>(entry.active & ~bit);
  }
  changes.push_back({entry.tag, kind, on, time, value});
}

void Alarms::Observe(const Record& record, std::vector<AlarmChange>& changes) {
  Entry& entry = EntryOf(record.tag);
  // Set takes a position because it writes to since_ as well as to the entry.
  const std::size_t at = static_cast<std::size_t>(&entry - entries_.data());
  entry.last_seen = record.arrival != Time{} ? record.arrival : record.time;
  entry.seen = true;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  Set(at, AlarmKind::kStale, false, record.time, kNone, changes);
  Set(at, AlarmKind::kBattery, record.battery_low, record.time, kNone, changes);
  Set(at, AlarmKind::kError, record.error, record.time, kNone, changes);
  // A limit the catalogue no longer has clears its alarm.
  if (!(entry.limits & kHigh)) Set(at, AlarmKind::kHigh, false, record.time, kNone, changes);
  if (!(entry.limits & kLow)) Set(at, AlarmKind::kLow, false, record.time, kNone, changes);
  if (!(entry.limits & (kLow | kHigh))) return;
  const double raw = NumberOf(record.value);
  // Limit alarms already raised stay as they are, since such a record says nothing about the
  // value.
  if (std::isnan(raw)) return;  // text, bytes or nothing: no limits to pass
  const double shown = raw * entry.scale + entry.offset;
  if (entry.limits & kHigh) {
    // With High=4.5 and Hysteresis=0.05, 4.51 raises the alarm, 4.46 keeps it and 4.44 clears it.
    // Exactly 4.5 does not raise it.
    const bool on = entry.Active(AlarmKind::kHigh) ? shown > entry.high - entry.hysteresis : shown > entry.high;
    Set(at, AlarmKind::kHigh, on, record.time, shown, changes);
  }
  if (entry.limits & kLow) {
    // The mirror image: with Low=0.5 and Hysteresis=0.05, 0.49 raises, 0.54 keeps and 0.56 clears.
    const bool on = entry.Active(AlarmKind::kLow) ? shown < entry.low + entry.hysteresis : shown < entry.low;
    Set(at, AlarmKind::kLow, on, record.time, shown, changes);
  }
}

void Alarms::Tick(Time now, std::vector<AlarmChange>& changes) {
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    const Entry& entry = entries_[at];
    // A tag not heard since the engine began has no time to measure from, so it cannot go stale.
    if (!entry.seen || !(entry.limits & kStale)) continue;
    const auto silent = std::chrono::duration<double>(now - entry.last_seen).count();
    if (silent > entry.stale_seconds) {
      // Later ticks of the same silence add nothing, as Set ignores an unchanged state; the next
      // record clears the alarm in Observe.
      Set(at, AlarmKind::kStale, true, now, std::numeric_limits<double>::quiet_NaN(), changes);
    }
  }
}

std::vector<Alarms::Active> Alarms::ActiveAlarms() const {
  std::vector<Active> active;
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    // kKinds must match the number of AlarmKind values, and the active bits leave room for eight.
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      if (entries_[at].Active(static_cast<AlarmKind>(kind))) {
        active.push_back({entries_[at].tag, static_cast<AlarmKind>(kind), since_[at][kind]});
      }
    }
  }
  // Entries lie in the order they were first needed, so the list is sorted by tag, then by kind in
  // enum order.
  std::sort(active.begin(), active.end(), [](const Active& a, const Active& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.kind < b.kind;
  });
  return active;
}

}  // namespace packet
