#pragma once
// One packet as the monitor's output formats see it: a typed record built
// from what PacketArrived delivers. Formats read records; they never see COM.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace monitor {

// What a value is: a number, text, bytes or nothing. The formats write it by
// its kind and name it by the packet's data type where that is known.
enum class Kind { kNone, kInteger, kFloat, kString, kBinary };
std::string_view KindName(Kind kind);  // "none", "integer", "float", "string", "binary"

// The data types by their names in records: the enumeration's names in lower
// case without "DT_" ("none", "uint8", "uint16", "int32", "float", "string",
// "binary"); empty for any other number.
std::string_view DataTypeName(int data_type);

struct Value {
  Kind kind = Kind::kNone;
  int data_type = -1;        // the packet's data type, or -1 where only the text was there
  std::int64_t integer = 0;  // kInteger
  double number = 0;         // kFloat (may be infinite or NaN)
  std::string number_text;   // kFloat: the library's digits, "." as separator, as JSON writes a number
  std::string bytes;         // kString: UTF-8 text; kBinary: the raw bytes
};

// The value text of PacketArrived as a typed value. Numbers are read in the
// library's formats (either decimal separator; 1.234568E+07 is an integer
// that single precision rounded). Any other text holds the payload's bytes,
// one character per byte of the code page, padded with the zero bytes of
// the reception buffer: those are dropped, and the bytes are a string when
// they are all printable characters (tab and line breaks included), else
// binary.
Value ReadValue(std::u16string_view text);

// The exact value of a packet from its data type (0 to 6) and its value
// bytes as sent: integers and singles high byte first, a string's
// code-page characters as UTF-8, a binary payload's bytes. A numeric type
// whose bytes have another size than its own has no value, as the library
// gives it no text.
Value DecodeValue(int data_type, std::string_view bytes);

// The name a record gives the value: its data type's, or else its kind's.
std::string_view TypeName(const Value& value);

// The value as the monitor prints it in a column of its own: the number
// ("nan", "inf", "-inf" for a float that is none), a string's UTF-8 text,
// a binary payload's hex, nothing for no value.
void AppendValueText(const Value& value, std::string& out);

using Time = std::chrono::system_clock::time_point;

struct Record {
  Time time;
  long station = 0;
  std::uint16_t tag = 0;
  Value value;
  long status = 0;
  long rssi = 0;
  long link_quality = 0;  // the event's CV
  bool battery_low = false;
  bool error = false;
};

// A command's outcome, as text for people and, for formats that carry
// results, with its figures.
struct CommandResult {
  Time time;
  std::string command;  // "sleep 00A1", "read 0x100F01 1"
  std::string result;   // "armed", "RT_ACK 300"
  std::string fields;   // extra JSON members ("\"channel\":2"), or empty
};

// Local time with milliseconds and its UTC offset (ISO 8601,
// 2026-03-01T14:05:09.042+01:00). The date and time part is formatted once a
// second; each call then writes only the milliseconds.
class TimeStamps {
 public:
  void Append(Time time, std::string& out);

 private:
  std::int64_t second_ = INT64_MIN;
  std::string date_;    // up to the seconds
  std::string offset_;  // "+01:00"
};

// Nanoseconds since the epoch.
std::int64_t Nanoseconds(Time time);

// Text helpers the formats share.
void AppendHex(std::string_view bytes, std::string& out);  // upper-case, two digits a byte
void AppendTagHex(std::uint16_t tag, std::string& out);    // four upper-case digits
void AppendInteger(std::int64_t value, std::string& out);

}  // namespace monitor
