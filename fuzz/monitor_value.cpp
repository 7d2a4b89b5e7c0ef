// Fuzzes the monitor's decoder of a packet's value bytes (outside input from
// any device). Input: the data type, then the value bytes. Oracle: an
// independent reading of the value layout, and the JSON line of the record
// read back by a JSON parser with the same value.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/monitor/format.h"
#include "packet/record.h"
#include "platform/codepage.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 7;  // DT_NONE to DT_BINARY, the types a record can carry
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const monitor::Value v = monitor::DecodeValue(type, bytes);
  Check(v.data_type == type, "the data type is kept");

  // Numbers: big-endian of exactly their size, else no value.
  static constexpr std::size_t kSizes[] = {0, 1, 2, 4, 4};
  std::uint32_t bits = 0;
  for (unsigned char b : bytes) bits = bits << 8 | b;
  switch (type) {
    case 0: Check(v.kind == monitor::Kind::kNone, "none has no value"); break;
    case 1:
    case 2:
    case 3:
      if (bytes.size() != kSizes[type]) {
        Check(v.kind == monitor::Kind::kNone, "a wrong size has no value");
      } else {
        const std::int64_t want = type == 3 ? std::int64_t{static_cast<std::int32_t>(bits)} : std::int64_t{bits};
        Check(v.kind == monitor::Kind::kInteger && v.integer == want, "integer");
      }
      break;
    case 4:
      if (bytes.size() != 4) {
        Check(v.kind == monitor::Kind::kNone, "a wrong size has no value");
      } else {
        const float want = std::bit_cast<float>(bits);
        Check(v.kind == monitor::Kind::kFloat, "float");
        if (std::isnan(want)) {
          Check(std::isnan(v.number), "NaN");
        } else {
          Check(v.number == want, "the single");
          if (std::isfinite(want)) Check(std::strtof(v.number_text.c_str(), nullptr) == want, "its digits");
        }
      }
      break;
    case 5:
      Check(v.kind == monitor::Kind::kString && platform::Utf8ToAnsi(v.bytes) == bytes, "the string's bytes");
      break;
    case 6: Check(v.kind == monitor::Kind::kBinary && v.bytes == bytes, "the binary bytes"); break;
  }

  // The JSON line reads back with the same value.
  monitor::Record record;
  record.value = v;
  std::string line;
  monitor::MakeJsonFormat()->Packet(record, line);
  const auto json = nlohmann::json::parse(line, nullptr, false);
  Check(!json.is_discarded(), "the JSON line parses");
  Check(json["data_type"] == std::string(monitor::DataTypeName(type)), "the data type name");
  const auto& value = json["value"];
  switch (v.kind) {
    case monitor::Kind::kNone: Check(value.is_null(), "null"); break;
    case monitor::Kind::kInteger: Check(value.is_number_integer() && value.get<std::int64_t>() == v.integer, "integer"); break;
    case monitor::Kind::kFloat:
      if (std::isfinite(v.number)) {
        Check(value.is_number() && static_cast<float>(value.get<double>()) == static_cast<float>(v.number), "float");
      } else {
        Check(value.is_null(), "JSON has no infinity or NaN");
      }
      break;
    case monitor::Kind::kString: Check(value.is_string(), "string"); break;
    case monitor::Kind::kBinary: {
      std::string hex;
      monitor::AppendHex(bytes, hex);
      Check(value == hex, "binary as hex");
      break;
    }
  }

  // A string read as UTF-8: its JSON line is valid UTF-8 (nlohmann's parser
  // refuses anything else) with the same text, and plain ASCII is kept as sent.
  if (type == 5) {
    monitor::Record utf8_record;
    utf8_record.value = monitor::DecodeValue(type, bytes, monitor::TextEncoding::kUtf8);
    std::string utf8_line;
    monitor::MakeJsonFormat()->Packet(utf8_record, utf8_line);
    const auto parsed = nlohmann::json::parse(utf8_line, nullptr, false);
    Check(!parsed.is_discarded() && parsed["value"] == utf8_record.value.bytes, "UTF-8 text in a valid JSON line");
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      Check(utf8_record.value.bytes == bytes, "ASCII is kept as sent");
    }
  }
  return 0;
}
