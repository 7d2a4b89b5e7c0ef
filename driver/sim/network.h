#pragma once
// The description of the simulated sensor network: the base station's
// settings and one row per device. The built-in network is a table of the
// same rows; a description file (private-profile format) overrides its keys
// and adds devices, so both are read by one set of key parsers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/layout.h"

namespace zebsim {

// Data type codes as they travel in packets and remote answers: the
// packet's own.
using TypeCode = packet::DataType;
using packet::kBinary;
using packet::kFloat;
using packet::kInt32;
using packet::kNone;
using packet::kString;
using packet::kUint16;
using packet::kUint8;

// What a device measures over time.
enum class Shape { kSine, kWalk, kCounter, kConstant, kText, kLogger };

struct StationSpec {
  std::uint32_t id = 0x5A0001;
  std::uint8_t address = 1;
  std::uint8_t channel = 1;
  std::int32_t restart_ms = 400;  // busy after a radio restart (module parameter 25)
};

struct DeviceSpec {
  std::string name{};
  std::uint16_t tag = 0;
  std::uint32_t id = 0;
  std::uint8_t channel = 1;
  std::uint8_t type = kFloat;
  Shape shape = Shape::kSine;
  double rate = 1;  // packets per second
  double min = 0, max = 100, step = 1, period = 60;  // period in seconds
  std::string text{};  // items of a text device, separated by '|'
  std::uint8_t status = 0;
  bool battery_low = false;
  bool error = false;
  int signal = -60;          // dBm around which the received strength wanders
  double awake_seconds = 0;  // without a stay-awake for this long it sleeps; 0: never
  double pause_seconds = 10;
  bool pairing = false;  // offers itself for pairing
  bool enabled = true;
  std::map<int, std::string> parameters{};  // number -> "type:value"
};

struct Network {
  StationSpec station;
  std::vector<DeviceSpec> devices;
};

// The built-in network, then the description file's changes when `file` is
// given. Each key that cannot be used is reported in `warnings` and skipped.
Network LoadNetwork(const char* file, std::vector<std::string>& warnings);

// The bytes of a typed value written as text: numbers in decimal (integers
// also 0x hex), a string as it stands, binary as hexadecimal digits. Empty
// when the text does not fit the type.
std::optional<std::vector<std::uint8_t>> ParseTypedValue(std::uint8_t type, std::string_view text);

// "uint16:300" as a type code and value bytes.
struct TypedValue {
  std::uint8_t type;
  std::vector<std::uint8_t> bytes;
};
std::optional<TypedValue> ParseParameter(std::string_view text);

// Longest value the library's 129-byte reception buffer takes in a packet.
inline constexpr std::size_t kMaxValueBytes = 116;

}  // namespace zebsim
