#pragma once
// What each data tag means: its name, unit, scaling, places and limits, from
// a catalogue file in the private-profile format, one section per tag:
//
//   [00A1]
//   Name=Tank level
//   Unit=m
//   Scale=0.01
//   Offset=0
//   Places=2
//   DeviceClass=distance
//   Low=0.5
//   High=4.5
//   Hysteresis=0.05
//   StaleSeconds=30
//   Device=0x200001
//
// Name and Unit are UTF-8 text; a numeric value is shown as value * Scale +
// Offset with Places decimal places (0 to 9); DeviceClass is Home
// Assistant's; Low and High are alarm limits on the shown value, and an
// alarm clears once the value is Hysteresis back inside its limit; a tag
// silent for StaleSeconds is stale (an alarm too); Device is the 24-bit ID
// of the device that sends the tag.
// A key that cannot be used is reported (file, section, key, why) and
// skipped, as the network description does; a missing file means raw tags.
// Every client reads the same catalogue through this one reader: the views,
// the monitor and its outputs, the station that publishes it, Python.
// Plain C++: any thread, no shared state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packet {

struct Meaning {
  // What showing a value reads first, together: a record then touches one
  // cache line of its tag's meaning.
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<int> places;
  std::optional<std::string> name;
  std::optional<std::string> unit;
  std::optional<std::string> device_class;
  std::optional<double> low;
  std::optional<double> high;
  std::optional<double> hysteresis;
  std::optional<double> stale_seconds;
  std::optional<std::uint32_t> device;
  bool operator==(const Meaning&) const = default;

  // Takes every key this one lacks from `under`.
  void Under(const Meaning& under);
  // The value as shown: raw * Scale + Offset.
  double Shown(double raw) const { return raw * scale.value_or(1.0) + offset.value_or(0.0); }
};

class Catalogue {
 public:
  // The largest file read: far beyond 10,000 tags, small enough that a wrong
  // file cannot exhaust memory.
  static constexpr std::size_t kMostBytes = std::size_t{4} << 20;

  // Reads catalogue text; `source` names it in problems ("FILE: [00A1]
  // Scale=abc: expected a number; ignored"). At most a hundred problems are
  // listed, then how many more there were.
  static Catalogue Parse(std::string_view text, const std::string& source, std::vector<std::string>& problems);
  // Reads a file; a file that cannot be read is one problem, and nullopt.
  static std::optional<Catalogue> Load(const std::string& path, std::vector<std::string>& problems);

  const Meaning* Find(std::uint16_t tag) const;
  // This catalogue under `own`: own's keys win key by key (a client's own
  // file over the one its station publishes).
  Catalogue Under(const Catalogue& own) const;
  // The file form, keys in a fixed order, numbers exact: Parse reads back
  // the same catalogue. What a station publishes.
  std::string Text() const;

  std::size_t Size() const { return tags_.size(); }
  bool Empty() const { return tags_.empty(); }
  const std::map<std::uint16_t, Meaning>& Tags() const { return tags_; }
  void Set(std::uint16_t tag, Meaning meaning) { tags_[tag] = std::move(meaning); }
  bool operator==(const Catalogue&) const = default;

 private:
  std::map<std::uint16_t, Meaning> tags_;
};

// The catalogue TELQUIN_CATALOGUE names, problems reported on stderr
// ("Telquin: ..."); empty without the setting or when it cannot be read.
Catalogue CatalogueSetting();

}  // namespace packet
