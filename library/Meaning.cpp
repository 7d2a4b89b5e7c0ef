// ITelquinCatalogue: the tag catalogue in force for this provider (the
// station's under the client's own, both read with the packet core's one
// reader and read again when they change) and the alarms it raises (the
// packet core's one engine), kept from the first time a client asks.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/DataProvider.h"
#include "library/ImportedDriver.h"
#include "packet/alarms.h"
#include "packet/catalogue.h"
#include "platform/file_watch.h"

namespace telquin {

namespace {

constexpr std::size_t kMostWaitingChanges = 4096;
// How often the station's published catalogue is asked again, and silent
// tags are looked for, at most: a client may take alarm changes after every
// packet without paying for a pass over every tag.
constexpr auto kStationCheck = std::chrono::seconds(1);
constexpr auto kSilenceCheck = std::chrono::milliseconds(500);

using StationCatalogueFunction = std::int32_t (*)(char* buffer, std::int32_t size, std::uint32_t* version);

void Report(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) std::fprintf(stderr, "Telquin: %s\n", problem.c_str());
}

// Copies UTF-8 text into a fixed field, cut at a whole character.
template <std::size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::size_t length = std::min(text.size(), N - 1);
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

TelquinAlarm ToAlarm(const packet::AlarmChange& change) {
  TelquinAlarm alarm{};
  alarm.tag = change.tag;
  alarm.kind = static_cast<LONG>(change.kind);
  alarm.raised = change.raised ? 1 : 0;
  alarm.time_ns = packet::Nanoseconds(change.time);
  alarm.value = change.value;
  return alarm;
}

packet::Time CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return packet::Time(std::chrono::duration_cast<packet::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                        std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

struct DataProvider::Meanings {
  packet::Catalogue own;      // TELQUIN_CATALOGUE
  packet::Catalogue station;  // what the station publishes
  packet::Catalogue in_force;
  std::vector<const packet::Meaning*> by_tag = std::vector<const packet::Meaning*>(65536);  // into in_force
  ULONG version = 1;
  std::chrono::steady_clock::time_point silence_checked{};
  std::string own_path;
  std::unique_ptr<platform::FileWatch> watch;
  StationCatalogueFunction station_catalogue = nullptr;
  std::optional<std::uint32_t> station_version;
  std::chrono::steady_clock::time_point station_checked{};
  packet::Alarms alarms;
  std::deque<packet::AlarmChange> waiting;

  void Combine() {
    in_force = station.Under(own);
    std::fill(by_tag.begin(), by_tag.end(), nullptr);
    for (const auto& [tag, meaning] : in_force.Tags()) by_tag[tag] = &meaning;
    alarms.Use(in_force);
    ++version;
  }

  void LoadOwn() {
    if (own_path.empty()) return;
    std::vector<std::string> problems;
    // A file that cannot be read now (deleted, being replaced), or one of
    // nothing but problems (junk), keeps the last good one.
    std::optional<packet::Catalogue> loaded = packet::Catalogue::Load(own_path, problems);
    if (loaded && !(loaded->Empty() && !problems.empty())) {
      own = *loaded;
    } else if (!own.Empty()) {
      problems.push_back(own_path + ": the last good catalogue stays in force");
    }
    Report(problems);
  }

  // The station's catalogue, asked again when it may have changed.
  void CheckStation(bool now) {
    if (!station_catalogue) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - station_checked < kStationCheck) return;
    station_checked = at;
    std::uint32_t seen = 0;
    const std::int32_t length = station_catalogue(nullptr, 0, &seen);
    if (station_version == seen) return;
    station_version = seen;
    packet::Catalogue published;
    if (length > 0) {
      std::string text(static_cast<std::size_t>(length), '\0');
      station_catalogue(text.data(), length, nullptr);
      std::vector<std::string> problems;
      published = packet::Catalogue::Parse(text, "the station's catalogue", problems);
      Report(problems);
    }
    station = std::move(published);
    Combine();
  }

  void Add(std::vector<packet::AlarmChange>& changes) {
    for (packet::AlarmChange& change : changes) {
      if (waiting.size() == kMostWaitingChanges) waiting.pop_front();
      waiting.push_back(change);
    }
  }
};

void DataProvider::MeaningsDeleter::operator()(Meanings* meanings) const { delete meanings; }

DataProvider::Meanings& DataProvider::MeaningsNow() {
  if (meanings_) {
    meanings_->CheckStation(false);
    return *meanings_;
  }
  meanings_.reset(new Meanings);
  Meanings& m = *meanings_;
  if (const char* path = std::getenv("TELQUIN_CATALOGUE"); path && *path) {
    m.own_path = path;
    m.LoadOwn();
    // Edits are seen at once: the file is read again when it changes.
    m.watch = std::make_unique<platform::FileWatch>(m.own_path, [this] {
      meanings_->LoadOwn();
      meanings_->Combine();
    });
  }
  m.station_catalogue = reinterpret_cast<StationCatalogueFunction>(
      InstanceNumber == 1 ? imported::Optional("ZebStationCatalogue")
                          : (DriverCaller ? DriverCaller->FindFunction("ZebStationCatalogue") : nullptr));
  m.Combine();
  m.CheckStation(true);
  return m;
}

// On the packet path: the fields TriggerEvent decoded, and the catalogue as
// the last client call left it (each call looks for a new station catalogue).
void DataProvider::ObserveForAlarms(const PacketFields& fields, const PacketBytes& bytes, LONG length,
                                    PacketSource source) {
  Meanings& m = *meanings_;
  // The flags are in the fixed fields; only a number with limits needs its
  // value, and no other field of the record.
  packet::Record record;
  record.tag = fields.tag;
  record.battery_low = fields.batt_low;
  record.error = fields.error;
  // Only the number is compared with limits: no text is made of it.
  const long size = ReceivedValueSize(length);
  if (size >= 0 && size <= 4 && m.alarms.Limited(fields.tag)) {
    char value[4];
    for (long i = 0; i < size; ++i) value[i] = static_cast<char>(bytes[received::kValue + i]);
    const double number = packet::DecodeNumber(fields.data_type, std::string_view(value, static_cast<std::size_t>(size)));
    if (!std::isnan(number)) record.value.kind = packet::Kind::kFloat, record.value.number = number;
  }
  std::int64_t station_ns = 0;
  if (source == PacketSource::kDriver) {
    if (const StationTimeFunction station_time = StationTimeOfDriver()) station_ns = station_time();
  }
  // Arrival only measures silence, counted in seconds: the coarse clock (a
  // few milliseconds fine, a fifth of the cost) is exact enough for it.
  record.arrival = CoarseNow();
  record.time = station_ns ? packet::Time(std::chrono::duration_cast<packet::Time::duration>(
                                 std::chrono::nanoseconds(station_ns)))
                           : std::chrono::system_clock::now();
  std::vector<packet::AlarmChange> changes;
  m.alarms.Observe(record, changes);
  m.Add(changes);
}

HRESULT DataProvider::CatalogueVersion(ULONG* version) {
  if (!version) return E_POINTER;
  *version = MeaningsNow().version;
  return S_OK;
}

HRESULT DataProvider::CatalogueText(BYTE* buffer, LONG size, LONG* length) {
  if (!length || (!buffer && size > 0)) return E_POINTER;
  const std::string text = MeaningsNow().in_force.Text();
  *length = static_cast<LONG>(text.size());
  const std::size_t copied = std::min<std::size_t>(text.size(), size < 0 ? 0 : static_cast<std::size_t>(size));
  if (copied) std::memcpy(buffer, text.data(), copied);
  return copied == text.size() ? S_OK : S_FALSE;
}

HRESULT DataProvider::TagMeaning(LONG tag, TelquinMeaning* meaning) {
  if (!meaning) return E_POINTER;
  if (tag < 0 || tag > 0xFFFF) return E_INVALIDARG;
  *meaning = TelquinMeaning{};
  meaning->scale = 1;
  const packet::Meaning* known = MeaningsNow().by_tag[static_cast<std::size_t>(tag)];
  if (!known) return S_FALSE;
  auto number = [&](const std::optional<double>& value, DOUBLE& field, ULONG bit) {
    if (value) field = *value, meaning->present |= bit;
  };
  if (known->name) CopyText(*known->name, meaning->name), meaning->present |= TELQUIN_MEANING_NAME;
  if (known->unit) CopyText(*known->unit, meaning->unit), meaning->present |= TELQUIN_MEANING_UNIT;
  number(known->scale, meaning->scale, TELQUIN_MEANING_SCALE);
  number(known->offset, meaning->offset, TELQUIN_MEANING_OFFSET);
  if (known->places) meaning->places = *known->places, meaning->present |= TELQUIN_MEANING_PLACES;
  if (known->device_class) {
    CopyText(*known->device_class, meaning->device_class);
    meaning->present |= TELQUIN_MEANING_DEVICE_CLASS;
  }
  number(known->low, meaning->low, TELQUIN_MEANING_LOW);
  number(known->high, meaning->high, TELQUIN_MEANING_HIGH);
  number(known->hysteresis, meaning->hysteresis, TELQUIN_MEANING_HYSTERESIS);
  number(known->stale_seconds, meaning->stale_seconds, TELQUIN_MEANING_STALE_SECONDS);
  if (known->device) meaning->device = static_cast<LONG>(*known->device), meaning->present |= TELQUIN_MEANING_DEVICE;
  return S_OK;
}

HRESULT DataProvider::TakeAlarmChanges(TelquinAlarm* changes, LONG size, LONG* count) {
  if (!count || (!changes && size > 0)) return E_POINTER;
  Meanings& m = MeaningsNow();
  if (const auto at = std::chrono::steady_clock::now(); at - m.silence_checked >= kSilenceCheck) {
    m.silence_checked = at;
    std::vector<packet::AlarmChange> stale;
    m.alarms.Tick(std::chrono::system_clock::now(), stale);
    m.Add(stale);
  }
  LONG taken = 0;
  while (taken < size && !m.waiting.empty()) {
    changes[taken++] = ToAlarm(m.waiting.front());
    m.waiting.pop_front();
  }
  *count = taken;
  return S_OK;
}

HRESULT DataProvider::ActiveAlarms(TelquinAlarm* alarms, LONG size, LONG* count) {
  if (!count || (!alarms && size > 0)) return E_POINTER;
  const std::vector<packet::Alarms::Active> active = MeaningsNow().alarms.ActiveAlarms();
  *count = static_cast<LONG>(active.size());
  LONG copied = 0;
  for (const packet::Alarms::Active& a : active) {
    if (copied == size) break;
    alarms[copied++] = ToAlarm({a.tag, a.kind, true, a.since, std::nan("")});
  }
  return copied == *count ? S_OK : S_FALSE;
}

}  // namespace telquin
