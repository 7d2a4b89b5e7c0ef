#pragma once
// One packet as every output sees it: a typed record built once from the
// packet's bytes (or, from a provider that cannot give them, from the value
// text PacketArrived carries). The monitor's formats, MQTT, the viewer's
// views and the Python client render records; none parses a value back out
// of text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packet/layout.h"

namespace packet {

// What a value is: a number, text, bytes or nothing. The formats write it by
// its kind and name it by the packet's data type where that is known.
enum class Kind { kNone, kInteger, kFloat, kString, kBinary };
std::string_view KindName(Kind kind);  // "none", "integer", "float", "string", "binary"

// How a string's bytes become text in records: the code page (Windows-1252,
// as the library's own text) or UTF-8 (invalid bytes read as U+FFFD).
enum class TextEncoding { kCodePage, kUtf8 };
// "cp1252" or "utf-8" (also "utf8", any case); nullopt for anything else.
std::optional<TextEncoding> TextEncodingNamed(std::string_view name);
// The one setting every client follows: TELQUIN_TEXT_ENCODING, read once;
// unset or empty is the code page. A value that names no encoding is told on
// stderr once and the code page used.
TextEncoding TextEncodingSetting();
// Overrides the setting for this process (the monitor's --text-encoding).
void SetTextEncoding(TextEncoding encoding);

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
// characters as UTF-8 (from the code page or from UTF-8 as `encoding` says),
// a binary payload's bytes. A numeric type whose bytes have another size
// than its own has no value, as the library gives it no text.
Value DecodeValue(int data_type, std::string_view bytes, TextEncoding encoding = TextEncoding::kCodePage);

// The number alone of a numeric type's value bytes (exact: every numeric
// type fits a double), without the text DecodeValue makes; NaN for other
// types or bytes of another size.
double DecodeNumber(int data_type, std::string_view bytes);

// A numeric value as a number; NaN for text, bytes or nothing.
double NumberOf(const Value& value);

// The name a record gives the value: its data type's, or else its kind's.
std::string_view TypeName(const Value& value);

// The value as the monitor prints it in a column of its own: the number
// ("nan", "inf", "-inf" for a float that is none), a string's UTF-8 text,
// a binary payload's hex, nothing for no value.
void AppendValueText(const Value& value, std::string& out);

using Time = std::chrono::system_clock::time_point;

struct Record {
  Time time;     // when the base station received the packet, by its clock
  Time arrival;  // when it reached this client
  long station = 0;
  std::uint16_t tag = 0;
  Value value;
  long status = 0;
  // Absent where the packet's value covers their fixed places (layout.h).
  std::optional<long> rssi;
  std::optional<long> link_quality;  // the CV
  bool battery_low = false;
  bool error = false;
};

// Whether the record reached this client more than a second after the
// station received it (held back by an outage, a queue or a replay):
// outputs then write the arrival beside the record's time.
bool ArrivedLate(const Record& record);

// Everything of a record but its times from the packet's received bytes:
// `length` as the driver reported it.
void ReadRecord(const PacketBytes& bytes, long length, TextEncoding encoding, Record& record);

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
void AppendInteger(std::int64_t value, std::string& out);
// A CSV field as RFC 4180 has it: quoted when it holds a comma, a quote or a
// line break, its quotes doubled.
void AppendCsvField(std::string_view text, std::string& out);

}  // namespace packet
