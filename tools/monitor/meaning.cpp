// The provider's catalogue and alarms as the monitor uses them.
#include "tools/monitor/meaning.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace monitor {

using namespace telquin;

// A field whose bit is not set keeps the default of packet::Meaning; what the provider left in it
// is not read.
packet::Meaning MeaningOf(const TelquinMeaning& given) {
  packet::Meaning m;
  const auto has = [&](ULONG bit) { return (given.present & bit) != 0; };
  // The provider's texts end in a zero within their fields; a field that
  // does not is cut at its size rather than read past.
  const auto text = [](const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); };
  if (has(TELQUIN_MEANING_NAME)) m.name = text(given.name, sizeof given.name);
  if (has(TELQUIN_MEANING_UNIT)) m.unit = text(given.unit, sizeof given.unit);
  if (has(TELQUIN_MEANING_SCALE)) m.scale = given.scale;
  if (has(TELQUIN_MEANING_OFFSET)) m.offset = given.offset;
  if (has(TELQUIN_MEANING_PLACES)) m.places = given.places;
  if (has(TELQUIN_MEANING_DEVICE_CLASS)) m.device_class = text(given.device_class, sizeof given.device_class);
  if (has(TELQUIN_MEANING_LOW)) m.low = given.low;
  if (has(TELQUIN_MEANING_HIGH)) m.high = given.high;
  if (has(TELQUIN_MEANING_HYSTERESIS)) m.hysteresis = given.hysteresis;
  if (has(TELQUIN_MEANING_STALE_SECONDS)) m.stale_seconds = given.stale_seconds;
  // Only the low 24 bits are kept.
  if (has(TELQUIN_MEANING_DEVICE)) m.device = static_cast<std::uint32_t>(given.device) & 0xFFFFFF;
  return m;
}

void AppendScaled(double shown, const packet::Meaning& meaning, std::string& out) {
  if (!std::isfinite(shown)) return;
  char digits[64];
  std::to_chars_result done{};
  // The common case, a few places on a value well inside 64 bits, as an
  // integer of hundredths (or so) with its point put in: far quicker than
  // a general fixed conversion, and the same digits.
  if (meaning.places && *meaning.places >= 0 && *meaning.places <= 9 && std::fabs(shown) < 1e9) {
    static constexpr double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const int places = *meaning.places;
    const std::int64_t units = std::llround(shown * kPowers[places]);
    // Negated as unsigned, which is defined for every value.
    const std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    // Written from the second byte on, so that `digits + 1` is the start of the number in all the
    // steps below.
    char* end = std::to_chars(digits + 1, digits + sizeof digits, magnitude).ptr;
    // At least one digit before the point.
    const int width = static_cast<int>(end - (digits + 1));
    // 0.05 with two places is 5 units, one digit wide: two zeros go in front, giving "005", and
    // the point then makes it "0.05".
    if (width <= places) {
      const int pad = places + 1 - width;
      std::memmove(digits + 1 + pad, digits + 1, static_cast<std::size_t>(width));
      std::memset(digits + 1, '0', static_cast<std::size_t>(pad));
      end += pad;
    }
    if (places > 0) {
      // Moves the decimals one byte right to open a gap for the point: 450 with two places becomes
      // "4.50".
      std::memmove(end - places + 1, end - places, static_cast<std::size_t>(places));
      end[-places] = '.';
      ++end;
    }
    if (units < 0) out += '-';  // zero has no sign
    out.append(digits + 1, end);
    return;
  }
  if (meaning.places) {
    // Reached with places outside 0 to 9, which are brought to the nearer end, or with a value of
    // 1e9 and more.
    const int places = std::clamp(*meaning.places, 0, 9);
    done = std::to_chars(digits, digits + sizeof digits, shown, std::chars_format::fixed, places);
  } else {
    done = std::to_chars(digits, digits + sizeof digits, shown);
  }
  // A fixed number may outgrow the buffer: 1e60 with nine places takes 71 characters. Nothing is
  // appended then, which callers notice by the unchanged size of `out`.
  if (done.ec != std::errc()) return;
  std::string_view text(digits, static_cast<std::size_t>(done.ptr - digits));
  // A small negative value rounded to zero is zero, not "-0.00".
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string_view::npos) text.remove_prefix(1);
  out += text;
}

// An empty rendering is marked done as well, so it is not made again. View prefers `longer`, so a
// short text has to release it.
void RenderedText::Set(std::string_view rendered) {
  done = true;
  if (rendered.size() <= sizeof text) {
    std::memcpy(text, rendered.data(), rendered.size());
    size = static_cast<std::uint8_t>(rendered.size());
    longer.reset();
  } else {
    longer = std::make_unique<std::string>(rendered);
  }
}

const TagMeaning Meanings::kUnnamed{};

// The slots point into owned_, so they are cleared before it is. If the version cannot be read it
// stays 0, and Refresh takes any other number as a change.
bool Meanings::Use(IUnknown* provider) {
  catalogue_.Reset();
  version_ = 0;
  for (std::uint16_t tag : asked_) slots_[tag] = nullptr;
  asked_.clear();
  owned_.clear();
  if (!provider || FAILED(provider->QueryInterface(IID_ITelquinCatalogue, catalogue_.put_void()))) {
    catalogue_.Reset();
    return false;
  }
  ULONG version = 0;
  if (SUCCEEDED(catalogue_->CatalogueVersion(&version))) version_ = version;
  return true;
}

// A failed version query counts as no change and keeps the cache. On a change every pointer that
// Of gave out becomes invalid.
bool Meanings::Refresh() {
  ULONG version = 0;
  if (!catalogue_ || FAILED(catalogue_->CatalogueVersion(&version)) || version == version_) return false;
  version_ = version;
  // Only the slots in use are reset, not all 65536.
  for (std::uint16_t tag : asked_) slots_[tag] = nullptr;
  asked_.clear();
  owned_.clear();
  return true;
}

const TagMeaning* Meanings::Of(std::uint16_t tag) {
  const TagMeaning*& slot = slots_[tag];
  if (slot) return slot == &kUnnamed ? nullptr : slot;
  if (!catalogue_) return nullptr;
  asked_.push_back(tag);
  // Marked unnamed before asking, so a tag the catalogue does not know, or whose query fails,
  // costs one call to the provider and not one for each packet. Refresh or Use lifts the mark.
  slot = &kUnnamed;
  TelquinMeaning given;
  if (catalogue_->TagMeaning(tag, &given) != S_OK || given.present == 0) return nullptr;
  auto meaning = std::make_unique<TagMeaning>();
  meaning->meaning = MeaningOf(given);
  meaning->name = meaning->meaning.name.value_or("");
  meaning->unit = meaning->meaning.unit.value_or("");
  // The meaning sits on the heap behind a unique_ptr, so the slot's pointer stays good when owned_
  // grows.
  slot = owned_.emplace_back(std::move(meaning)).get();
  return slot;
}

// Takes batches of up to 64 until one comes back short. Exactly 64 waiting changes cost a second
// call, which finds none and ends the loop.
void Meanings::TakeAlarms(std::vector<packet::AlarmChange>& changes) {
  if (!catalogue_) return;
  TelquinAlarm taken[64];
  for (;;) {
    LONG count = 0;
    if (FAILED(catalogue_->TakeAlarmChanges(taken, 64, &count)) || count <= 0) return;
    for (LONG i = 0; i < count; ++i) {
      const TelquinAlarm& a = taken[i];
      packet::AlarmChange change;
      change.tag = static_cast<std::uint16_t>(a.tag & 0xFFFF);
      // Brought into 0 to 4 before the cast, so a kind outside that range becomes the nearest one.
      change.kind = static_cast<packet::AlarmKind>(std::clamp<LONG>(a.kind, 0, 4));
      change.raised = a.raised != 0;
      change.time = packet::Time(std::chrono::duration_cast<packet::Time::duration>(std::chrono::nanoseconds(a.time_ns)));
      change.value = a.value;
      changes.push_back(change);
    }
    if (count < 64) return;
  }
}

std::string AlarmLine(const packet::AlarmChange& change, const TagMeaning* meaning) {
  std::string line = "telquin-monitor: ";
  packet::AppendTagHex(change.tag, line);
  if (meaning && !meaning->name.empty()) {
    line += ' ';
    line += meaning->name;
  }
  line += ": ";
  line += packet::AlarmKindName(change.kind);
  line += change.raised ? " alarm raised at " : " alarm cleared at ";
  packet::TimeStamps stamps;
  stamps.Append(change.time, line);
  // A change without a finite value gets no parentheses at all.
  if (std::isfinite(change.value)) {
    line += " (";
    AppendScaled(change.value, meaning ? meaning->meaning : packet::Meaning{}, line);
    if (meaning && !meaning->unit.empty()) {
      line += ' ';
      line += meaning->unit;
    }
    line += ')';
  }
  return line;
}

}  // namespace monitor
