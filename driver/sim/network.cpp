// The simulated network's description: the built-in table and the keys of a
// description file that override it.
#include "driver/sim/network.h"

#include "platform/profile_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace zebsim {
namespace {

// The network a newcomer sees: every data type on channel 1, a second group
// on channel 2, and a flood device that a benchmark switches on.
const std::vector<DeviceSpec>& BuiltInDevices() {
  // Built once, at the first call, and shared as const; LoadNetwork copies it before a description
  // changes anything. Fields not named in an entry take the defaults of DeviceSpec. IDs and names
  // must differ between entries, because LoadNetwork looks devices up by name and keeps one device
  // per ID.
  static const std::vector<DeviceSpec> devices = {
      {.name = "Sine", .tag = 0x00A1, .id = 0x100A01, .type = kFloat, .shape = Shape::kSine,
       .rate = 2, .min = 15, .max = 25, .period = 60, .signal = -52, .awake_seconds = 60,
       .parameters = {{1, "uint16:500"}, {2, "string:Sine"}}},
      {.name = "Walk", .tag = 0x00A2, .id = 0x100A02, .type = kInt32, .shape = Shape::kWalk,
       .rate = 1, .min = -1000, .max = 1000, .step = 25, .signal = -68},
      {.name = "Counter", .tag = 0x00A3, .id = 0x100A03, .type = kUint16, .shape = Shape::kCounter,
       .rate = 5, .min = 0, .max = 65535, .step = 1, .signal = -60},
      {.name = "Door", .tag = 0x00B1, .id = 0x100B01, .type = kString, .shape = Shape::kText,
       .rate = 0.5, .text = "Door closed|Door open", .signal = -75},
      {.name = "Logger", .tag = 0x00C1, .id = 0x100C01, .type = kBinary, .shape = Shape::kLogger,
       .rate = 0.5, .min = -50, .max = 50, .period = 120, .signal = -64},
      {.name = "Battery", .tag = 0x00D1, .id = 0x100D01, .type = kUint8, .shape = Shape::kSine,
       .rate = 1, .min = 0, .max = 200, .period = 30, .battery_low = true, .signal = -80},
      {.name = "Faulty", .tag = 0x00E1, .id = 0x100E01, .type = kUint16, .shape = Shape::kWalk,
       .rate = 1, .min = 0, .max = 4000, .step = 40, .status = 0x12, .error = true,
       .signal = -58},
      {.name = "Probe", .tag = 0x00F1, .id = 0x100F01, .type = kFloat, .shape = Shape::kWalk,
       .rate = 1, .min = 0, .max = 10, .step = 0.2, .signal = -48, .awake_seconds = 120,
       .pairing = true,
       .parameters = {{1, "uint16:1000"}, {2, "string:Probe"}, {3, "float:1.5"}, {4, "uint8:3"},
                      {5, "int32:-20"}, {6, "binary:0AFF"}}},
      // Listed after the numeric devices: a viewer shows the first tag it
      // hears, and a newcomer should see a number move, not an empty value.
      {.name = "Beacon", .tag = 0x00A0, .id = 0x100A00, .type = kNone, .shape = Shape::kConstant,
       .rate = 0.2},
      {.name = "Sine2", .tag = 0x0201, .id = 0x100201, .channel = 2, .type = kFloat,
       .shape = Shape::kSine, .rate = 2, .min = -1, .max = 1, .period = 10, .signal = -55},
      {.name = "Counter2", .tag = 0x0202, .id = 0x100202, .channel = 2, .type = kUint8,
       .shape = Shape::kCounter, .rate = 1, .min = 0, .max = 255, .step = 1, .signal = -70},
      {.name = "Flood", .tag = 0xF100, .id = 0x10F100, .type = kInt32, .shape = Shape::kCounter,
       .rate = 5000, .min = 0, .max = 2147483647, .step = 1, .signal = -50, .enabled = false},
  };
  return devices;
}

// Folds ASCII letters alone, independent of the locale; other bytes must match exactly.
// LoadNetwork's lower folds the same way, and the two must stay in step, or a section would miss
// its built-in device.
bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Both limits are allowed values. Callers pass limits that fit T, such as 0 to 255 for a uint8.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, long long low, long long high) {
  return platform::ParseProfileInteger<T>(text, low, high);
}

std::optional<double> ParseNumber(std::string_view text) { return platform::ParseProfileNumber(text); }

// Numbers the devices compute with stay far from overflow.
constexpr double kLargest = 1e12;

// Both ends are included, so a key that must be above 0 has to test for zero itself, as Rate and
// Period do.
std::optional<double> ParseNumberIn(std::string_view text, double low, double high) {
  auto value = ParseNumber(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// The words low and ok serve the Battery key, where low means true, but every switch accepts them.
// Text that is neither gives no value rather than false, so the caller can warn and keep the old
// setting.
std::optional<bool> ParseSwitch(std::string_view text) {
  for (std::string_view yes : {"1", "yes", "on", "true", "low"}) {
    if (SameName(text, yes)) return true;
  }
  for (std::string_view no : {"0", "no", "off", "false", "ok"}) {
    if (SameName(text, no)) return false;
  }
  return std::nullopt;
}

// Tries the names first, then a number. The loop relies on the type codes running without a gap
// from kNone to kBinary; a type added past kBinary would not be found here.
std::optional<std::uint8_t> ParseType(std::string_view text) {
  for (int code = kNone; code <= kBinary; ++code) {
    if (SameName(text, packet::DataTypeName(code))) return static_cast<std::uint8_t>(code);
  }
  return ParseInteger<std::uint8_t>(text, kNone, kBinary);
}

// Names only: a shape has no numeric form, unlike a type.
std::optional<Shape> ParseShape(std::string_view text) {
  struct Name {
    std::string_view name;
    Shape shape;
  };
  for (const Name& n : {Name{"sine", Shape::kSine}, Name{"walk", Shape::kWalk},
                        Name{"counter", Shape::kCounter}, Name{"constant", Shape::kConstant},
                        Name{"text", Shape::kText}, Name{"logger", Shape::kLogger}}) {
    if (SameName(text, n.name)) return n.shape;
  }
  return std::nullopt;
}

// Stores the parsed value in a member when the text parses; false otherwise.
template <typename T>
bool Store(T& field, std::optional<T> value) {
  // A failed parse leaves the field as it was, so a default or built-in value survives a bad line.
  if (!value) return false;
  field = *value;
  return true;
}

// One key of a device section. apply parses the text into the spec and returns false when it is
// not acceptable, in which case it must leave the spec unchanged; expects is then quoted in the
// warning, so the two have to agree.
struct Key {
  std::string_view name;
  std::string_view expects;
  std::function<bool(DeviceSpec&, std::string_view)> apply;
};

// Every key of a device section, with what it accepts (for the warning).
const std::vector<Key>& DeviceKeys() {
  // An entry here is all that Reader::Device needs to know a key. The numbered Param keys are not
  // in the table, as their names vary; Reader::Device takes them before it searches here.
  static const std::vector<Key> keys = {
      {"Tag", "0 to 65535", [](DeviceSpec& d, std::string_view v) { return Store(d.tag, ParseInteger<std::uint16_t>(v, 0, 65535)); }},
      {"ID", "1 to 0xFFFFFE", [](DeviceSpec& d, std::string_view v) { return Store(d.id, ParseInteger<std::uint32_t>(v, 1, 0xFFFFFE)); }},
      {"Channel", "1 to 16", [](DeviceSpec& d, std::string_view v) { return Store(d.channel, ParseInteger<std::uint8_t>(v, 1, 16)); }},
      {"Type", "none, uint8, uint16, int32, float, string or binary", [](DeviceSpec& d, std::string_view v) { return Store(d.type, ParseType(v)); }},
      {"Shape", "sine, walk, counter, constant, text or logger", [](DeviceSpec& d, std::string_view v) { return Store(d.shape, ParseShape(v)); }},
      {"Rate", "packets per second, above 0 and at most 100000", [](DeviceSpec& d, std::string_view v) {
         // The range lets 0 through, so it is refused here: Device::Produce divides by the rate to
         // get its interval.
         auto rate = ParseNumberIn(v, 0, 100000);
         return rate && *rate > 0 && Store(d.rate, rate);
       }},
      {"Min", "a number from -1e12 to 1e12", [](DeviceSpec& d, std::string_view v) { return Store(d.min, ParseNumberIn(v, -kLargest, kLargest)); }},
      {"Max", "a number from -1e12 to 1e12", [](DeviceSpec& d, std::string_view v) { return Store(d.max, ParseNumberIn(v, -kLargest, kLargest)); }},
      {"Step", "a number from -1e12 to 1e12", [](DeviceSpec& d, std::string_view v) { return Store(d.step, ParseNumberIn(v, -kLargest, kLargest)); }},
      {"Period", "seconds, above 0 and at most 1e9", [](DeviceSpec& d, std::string_view v) {
         // Zero is refused here as well, because the phase of a sine or logger is divided by the
         // period.
         auto period = ParseNumberIn(v, 0, 1e9);
         return period && *period > 0 && Store(d.period, period);
       }},
      {"Text", "items separated by |", [](DeviceSpec& d, std::string_view v) {
         // Any text is taken, even an empty one. Whether the device needs it depends on Shape,
         // which may come later in the section, so Problem decides once all keys are read.
         d.text = v;
         return true;
       }},
      {"Status", "0 to 255", [](DeviceSpec& d, std::string_view v) { return Store(d.status, ParseInteger<std::uint8_t>(v, 0, 255)); }},
      {"Battery", "ok or low", [](DeviceSpec& d, std::string_view v) { return Store(d.battery_low, ParseSwitch(v)); }},
      {"Error", "0 or 1", [](DeviceSpec& d, std::string_view v) { return Store(d.error, ParseSwitch(v)); }},
      {"Signal", "dBm, -128 to 0", [](DeviceSpec& d, std::string_view v) { return Store(d.signal, ParseInteger<int>(v, -128, 0)); }},
      {"AwakeSeconds", "seconds up to 1e6, 0 for never", [](DeviceSpec& d, std::string_view v) { return Store(d.awake_seconds, ParseNumberIn(v, 0, 1e6)); }},
      {"PauseSeconds", "seconds, 0 to 1e6", [](DeviceSpec& d, std::string_view v) { return Store(d.pause_seconds, ParseNumberIn(v, 0, 1e6)); }},
      {"Pairing", "0 or 1", [](DeviceSpec& d, std::string_view v) { return Store(d.pairing, ParseSwitch(v)); }},
      {"Enabled", "0 or 1", [](DeviceSpec& d, std::string_view v) { return Store(d.enabled, ParseSwitch(v)); }},
  };
  return keys;
}

// The largest description read: far beyond any real network, small enough
// that a wrong file (a log, a disk image) cannot exhaust memory.
constexpr std::size_t kMostDescriptionBytes = std::size_t{16} << 20;

// Returns no text on failure and leaves the reason in why, which LoadNetwork puts into its
// warning.
std::optional<std::string> ReadDescription(const char* file, std::string& why) {
  return platform::ReadSettingsFile(file, kMostDescriptionBytes, "the network description", why);
}

// Applies the sections of a parsed description to the station and device specs, one key at a time.
// A key that cannot be used adds a warning and changes nothing, and the remaining keys still
// apply. It keeps references to the description and the warnings, so both must outlive it.
class Reader {
 public:
  Reader(std::string file, const platform::ProfileText& description, std::vector<std::string>& warnings)
      : file_(std::move(file)), description_(description), warnings_(warnings) {}

  // Adds one line such as "file: [Sine] Rate=0: expected packets per second, above 0 and at most
  // 100000; ignored".
  void Warn(const std::string& section, const std::string& key, const std::string& value,
            std::string_view why) {
    // A runaway line (a binary file, a missing line end) is shown by its start.
    auto shown = [](const std::string& text) { return text.size() <= 200 ? text : text.substr(0, 200) + "..."; };
    warnings_.push_back(file_ + ": [" + shown(section) + "] " + shown(key) + "=" + shown(value) + ": " +
                        std::string(why) + "; ignored");
  }

  // Without a BaseStation section the station keeps its defaults.
  void Station(StationSpec& station) {
    const platform::ProfileText::Section* section = description_.Find("BaseStation");
    if (!section) return;
    for (const auto& [key, value] : section->keys) {
      // Stays false for an unknown key too, so a bad value and a bad name end in the same warning
      // below.
      bool ok = false;
      std::string_view expects;
      if (SameName(key, "ID")) {
        expects = "1 to 0xFFFFFF";
        ok = Store(station.id, ParseInteger<std::uint32_t>(value, 1, 0xFFFFFF));
      } else if (SameName(key, "Address")) {
        expects = "0 to 254";
        ok = Store(station.address, ParseInteger<std::uint8_t>(value, 0, 254));
      } else if (SameName(key, "Channel")) {
        expects = "1 to 16";
        ok = Store(station.channel, ParseInteger<std::uint8_t>(value, 1, 16));
      } else if (SameName(key, "RestartMs")) {
        expects = "0 to 60000";
        ok = Store(station.restart_ms, ParseInteger<std::int32_t>(value, 0, 60000));
      } else {
        expects = "a known key (ID, Address, Channel, RestartMs)";
      }
      if (!ok) Warn("BaseStation", key, value, "expected " + std::string(expects));
    }
  }

  // Writes over whatever the device already holds: built-in values for a known name, defaults for
  // a new one. Keys are checked singly here; rules that span several keys, such as Min against
  // Max, wait for Problem.
  void Device(const platform::ProfileText::Section& from, DeviceSpec& device) {
    const std::string& section = from.name;
    for (const auto& entry : from.keys) {
      const std::string& key = entry.first;  // named apart: a lambda below captures it
      const std::string& value = entry.second;
      // More than five characters, so that a bare "Param" falls through to the unknown keys.
      // "param3" passes, and its rest, "3", is the parameter number.
      if (key.size() > 5 && SameName(std::string_view(key).substr(0, 5), "Param")) {
        auto number = ParseInteger<int>(std::string_view(key).substr(5), 0, 255);
        if (!number) {
          Warn(section, key, value, "a parameter number is 0 to 255");
        } else if (value.empty()) {
          device.parameters.erase(*number);  // an empty value removes a built-in parameter
        } else if (!ParseParameter(value)) {
          Warn(section, key, value, "expected type:value, e.g. uint16:300");
        } else {
          // Kept as text: ParseParameter above only checks it, and the Device constructor parses
          // it again. Both must use the same parser, or a parameter accepted here would be missing
          // from the device.
          device.parameters[*number] = value;
        }
        continue;
      }
      auto known = std::ranges::find_if(DeviceKeys(), [&](const Key& k) { return SameName(k.name, key); });
      if (known == DeviceKeys().end()) {
        Warn(section, key, value, "unknown key");
      } else if (!known->apply(device, value)) {
        Warn(section, key, value, "expected " + std::string(known->expects));
      }
    }
  }

 private:
  std::string file_;
  const platform::ProfileText& description_;
  std::vector<std::string>& warnings_;
};

// A device whose values cannot be produced as described is told apart here,
// once, so the running network never meets it.
std::optional<std::string> Problem(const DeviceSpec& device) {
  // The ID key accepts 1 and above, so 0 means that none was given.
  if (device.id == 0) return "needs an ID";
  // Without this a text device would have a single empty item to send.
  if (device.shape == Shape::kText && device.text.empty()) return "a text device needs Text";
  // A constant sends Min and has no range: Max (100 unless given) is not asked.
  if (device.shape != Shape::kConstant && device.min > device.max) return "Min is above Max";
  // From here on a walk can count on Min not being above Max, which std::clamp requires, and a
  // counter on a span of at least one value.
  return std::nullopt;
}

}  // namespace

// Starts from the built-in devices, lays the description over them, marks those that cannot work
// and finally drops marked devices and repeated IDs. Whatever goes wrong with the description ends
// in warnings, and a network is still returned, though it may have no devices if the defaults are
// switched off.
Network LoadNetwork(const char* file, std::vector<std::string>& warnings) {
  Network network;
  network.devices = BuiltInDevices();
  // No file named is the normal case and gives the built-in network without a warning.
  if (!file || !*file) return network;

  std::string why;
  const std::optional<std::string> text = ReadDescription(file, why);
  if (!text) {
    // A file that was named but cannot be read is reported, since the user expects its devices.
    warnings.push_back(std::string(file) + ": " + why + "; using the built-in network");
    return network;
  }
  const platform::ProfileText description(*text);
  Reader reader(file, description, warnings);
  // Without the key the built-in devices stay, and a value that is not a switch is warned about
  // and keeps them too.
  const std::string defaults = description.Value("Network", "Defaults").value_or("1");
  if (auto keep = ParseSwitch(defaults); !keep) {
    reader.Warn("Network", "Defaults", defaults, "expected 0 or 1");
  } else if (!*keep) {
    // Must happen before by_name is filled, or its indexes would point at devices that are gone.
    network.devices.clear();
  }
  reader.Station(network.station);

  // Devices by name (as SameName compares them); a device left out is only
  // marked here, so the indexes stay valid.
  auto lower = [](std::string_view name) {
    std::string out(name);
    for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
  };
  std::unordered_map<std::string, std::size_t> by_name;
  // try_emplace keeps the first index should a name occur twice.
  for (std::size_t i = 0; i < network.devices.size(); ++i) by_name.try_emplace(lower(network.devices[i].name), i);
  // Runs parallel to network.devices: each device appended below needs its own entry here, as the
  // last loop reads both by the same index.
  std::vector<bool> left_out(network.devices.size(), false);
  for (const platform::ProfileText::Section& section : description.Sections()) {
    // These two sections have been read above and are not devices.
    if (SameName(section.name, "Network") || SameName(section.name, "BaseStation")) continue;
    const auto known = by_name.find(lower(section.name));
    DeviceSpec added{.name = section.name};
    // Refers either into network.devices or to added. The push_back below may move the vector's
    // elements and empties added, so device must not be used after it.
    DeviceSpec& device = known != by_name.end() ? network.devices[known->second] : added;
    reader.Device(section, device);
    if (auto problem = Problem(device)) {
      warnings.push_back(std::string(file) + ": [" + section.name + "] " + *problem + "; device left out");
      // A built-in device that its section made unusable is dropped whole, not put back to its
      // built-in values. A new device needs no mark, as it was not appended yet.
      if (known != by_name.end()) left_out[known->second] = true;
      continue;
    }
    if (known == by_name.end()) {
      // Takes the size as the index before the device is appended; after push_back it would be one
      // too high. A later section of the same name then changes this device instead of adding
      // another.
      by_name.try_emplace(lower(section.name), network.devices.size());
      network.devices.push_back(std::move(added));
      left_out.push_back(false);
    }
  }
  // One answer per ID: a later device with a taken ID is left out.
  std::unordered_map<std::uint32_t, std::size_t> by_id;
  std::vector<DeviceSpec> kept;
  kept.reserve(network.devices.size());
  for (std::size_t i = 0; i < network.devices.size(); ++i) {
    if (left_out[i]) continue;
    DeviceSpec& device = network.devices[i];
    // kept.size() is the index this device gets if it is appended below. When the ID is taken,
    // first leads to the device that holds it, whose name goes into the warning.
    const auto [first, added] = by_id.try_emplace(device.id, kept.size());
    if (!added) {
      warnings.push_back(std::string(file) + ": [" + device.name + "] has the ID of [" + kept[first->second].name +
                         "]; device left out");
      continue;
    }
    // The emptied elements left in network.devices are not read again; kept replaces the whole
    // vector after the loop.
    kept.push_back(std::move(device));
  }
  network.devices = std::move(kept);
  return network;
}

// Turns text into the bytes a value of this type has in a packet, with numbers most significant
// byte first: uint16 with "300" gives 0x01 0x2C. Text that does not fit the type gives no value.
// Descriptions use it through ParseParameter, and Device::WriteParameter calls it for remote
// writes sent as text.
std::optional<std::vector<std::uint8_t>> ParseTypedValue(std::uint8_t type, std::string_view text) {
  auto big_endian = [](std::uint32_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
  };
  switch (type) {
    case kNone:
      // This type carries no bytes, so any text is an error, while an empty text is a valid empty
      // value.
      if (!text.empty()) return std::nullopt;
      return std::vector<std::uint8_t>{};
    case kUint8:
      if (auto v = ParseInteger<std::uint32_t>(text, 0, 255)) return big_endian(*v, 1);
      return std::nullopt;
    case kUint16:
      if (auto v = ParseInteger<std::uint32_t>(text, 0, 65535)) return big_endian(*v, 2);
      return std::nullopt;
    case kInt32:
      if (auto v = ParseInteger<std::int32_t>(text, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max())) {
        // The cast keeps the two's complement pattern: -20 becomes FF FF FF EC.
        return big_endian(static_cast<std::uint32_t>(*v), 4);
      }
      return std::nullopt;
    case kFloat: {
      auto v = ParseNumber(text);
      // Tested before the cast, since converting a double beyond the float range is undefined;
      // 1e39 is refused.
      if (!v || std::fabs(*v) > std::numeric_limits<float>::max()) return std::nullopt;
      return big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(*v)), 4);
    }
    case kString:
      // Too long a text is refused here, whereas Device::Value cuts a long value to the same
      // limit.
      if (text.size() > kMaxValueBytes) return std::nullopt;
      return std::vector<std::uint8_t>(text.begin(), text.end());
    case kBinary: {
      // Two hex digits make a byte, so the count must be even: "0AFF" gives 0A FF, "0AF" is
      // refused and an empty text gives no bytes.
      if (text.size() % 2 != 0 || text.size() / 2 > kMaxValueBytes) return std::nullopt;
      std::vector<std::uint8_t> out;
      for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // from_chars stops without an error at the first character that is not a hex digit. For
        // "0G" it reads 0 and ends one character early, and only the comparison of end catches
        // that.
        if (error != std::errc{} || end != text.data() + i + 2) return std::nullopt;
        out.push_back(byte);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Splits at the first colon and leaves later ones in the value, so "string:a:b" is the string
// "a:b".
std::optional<TypedValue> ParseParameter(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto type = ParseType(text.substr(0, colon));
  // A parameter needs a type that carries a value, so "none:" is refused although ParseTypedValue
  // would accept it.
  if (!type || *type == kNone) return std::nullopt;
  auto bytes = ParseTypedValue(*type, text.substr(colon + 1));
  if (!bytes) return std::nullopt;
  return TypedValue{*type, std::move(*bytes)};
}

}  // namespace zebsim
