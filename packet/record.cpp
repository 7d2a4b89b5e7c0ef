// Typed records from a packet's bytes (or from the library's value text),
// and the time stamps and number texts every output writes.
#include "packet/record.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/codepage.h"

namespace packet {

// Builds typed values from packets and writes them as text. ReadRecord decodes the fixed fields
// and hands the value bytes to DecodeValue; ReadValue works from text alone, trying a number first
// and falling back to string or binary. What a Value holds depends on its kind, so NumberOf and
// AppendValueText switch on that first. The Append functions add to the caller's string without
// clearing it. The text encoding setting is one process-wide atomic, settled on first use or by
// SetTextEncoding.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone: return "none";
    case Kind::kInteger: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kBinary: return "binary";
  }
  return "none";
}

std::optional<TextEncoding> TextEncodingNamed(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "cp1252" || lower == "windows-1252") return TextEncoding::kCodePage;
  if (lower == "utf-8" || lower == "utf8") return TextEncoding::kUtf8;
  return std::nullopt;
}

namespace {

// -1 until read or set; then the TextEncoding's value.
std::atomic<int> text_encoding{-1};

}  // namespace

TextEncoding TextEncodingSetting() {
  int known = text_encoding.load(std::memory_order_relaxed);
  if (known < 0) {
    const char* text = std::getenv("TELQUIN_TEXT_ENCODING");
    // Preset so that an unset or empty variable falls through to the code page; `named` can be
    // empty below only when `text` is a real string.
    std::optional<TextEncoding> named = TextEncoding::kCodePage;
    if (text && *text) named = TextEncodingNamed(text);
    if (!named) {
      std::fprintf(stderr, "TELQUIN_TEXT_ENCODING: \"%s\" is no text encoding (cp1252 or utf-8); using cp1252\n", text);
      named = TextEncoding::kCodePage;
    }
    int expected = -1;
    // Swaps only while the setting is still -1, so a SetTextEncoding or another thread that got in
    // first wins; the load after it returns the winner's value.
    text_encoding.compare_exchange_strong(expected, static_cast<int>(*named));
    known = text_encoding.load(std::memory_order_relaxed);
  }
  return static_cast<TextEncoding>(known);
}

void SetTextEncoding(TextEncoding encoding) { text_encoding.store(static_cast<int>(encoding)); }

std::string_view TypeName(const Value& value) {
  // A numeric packet with the wrong number of bytes has kind kNone but keeps its data type, so it
  // is still named "uint16", say, and not "none".
  const std::string_view name = DataTypeName(value.data_type);
  return name.empty() ? KindName(value.kind) : name;
}

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The texts the library writes for numbers:
//   integer  -?D+                    (DT_UINT8, DT_UINT16, DT_INT32 below 1E+07)
//   integer  -?D([.,]D+)?E[+-]DD     (DT_INT32 from 1E+07 on, single precision)
//   float    -?D+[.,]D*              (DT_FLOAT; "1234567." keeps its separator)
//   float    -?D+                    (DT_FLOAT from 1E+08 on) reads as integer
//   float    NaN, Infinity, -Infinity
// Anything else is no number. `ascii` receives the text with "." as separator.
bool ReadNumber(std::u16string_view text, Value& value) {
  // Each return of false leaves `value` untouched; ReadValue relies on this when it goes on to
  // treat the text as a payload.
  if (text.empty() || text.size() > 24) return false;
  if (text == u"NaN" || text == u"Infinity" || text == u"-Infinity") {
    value.kind = Kind::kFloat;
    value.number = text == u"NaN" ? NAN : text[0] == u'-' ? -INFINITY : INFINITY;
    return true;
  }
  std::string ascii;
  std::size_t i = 0;
  if (text[0] == u'-') {
    ascii += '-';
    ++i;
  }
  const std::size_t digits_from = i;
  while (i < text.size() && IsDigit(text[i])) ascii += static_cast<char>(text[i++]);
  // At least one digit must precede any separator, so "-" and ".5" are no numbers.
  if (i == digits_from) return false;
  bool separator = false;
  if (i < text.size() && (text[i] == u'.' || text[i] == u',')) {
    separator = true;
    ++i;
    const std::size_t decimals_from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // A separator without decimals is dropped from the digits but still marks a float: "1234567,"
    // gives the digits "1234567" and kind kFloat.
    if (i > decimals_from) {
      ascii += '.';
      for (std::size_t d = decimals_from; d < i; ++d) ascii += static_cast<char>(text[d]);
    }
  }
  bool exponent = false;
  if (i < text.size() && text[i] == u'E') {
    // The exponent must end the text as a sign and exactly two digits, which also keeps the
    // indices here inside it.
    if (i + 4 != text.size() || (text[i + 1] != u'+' && text[i + 1] != u'-') || !IsDigit(text[i + 2]) ||
        !IsDigit(text[i + 3])) {
      return false;
    }
    exponent = true;
    for (; i < text.size(); ++i) ascii += static_cast<char>(text[i]);
  }
  if (i != text.size()) return false;

  double number = 0;
  if (std::from_chars(ascii.data(), ascii.data() + ascii.size(), number).ec != std::errc{}) return false;
  // "1,234568E+07" becomes the integer 12345680. The limit lies just under 2^63, because
  // converting a larger double to int64_t is undefined.
  if (exponent || !separator) {
    // Integers: the library's integer texts, and DT_FLOAT's from 1E+08 on,
    // whose text has no decimals either.
    if (!(std::fabs(number) < 9.2e18)) return false;
    value.kind = Kind::kInteger;
    value.integer = static_cast<std::int64_t>(number);
    return true;
  }
  value.kind = Kind::kFloat;
  value.number = number;
  // The digits are kept as they came, so "21,50" is written out again as 21.50.
  value.number_text = std::move(ascii);
  return true;
}

// A byte of a text payload: printable in the code page, or tab or a line break.
bool IsTextByte(unsigned char byte) {
  if (byte == '\t' || byte == '\n' || byte == '\r') return true;
  // A zero byte fails here, so a payload with zeros in its middle is binary.
  if (byte < 0x20 || byte == 0x7F) return false;
  // The five bytes the code page leaves unassigned read as C1 controls.
  return byte != 0x81 && byte != 0x8D && byte != 0x8F && byte != 0x90 && byte != 0x9D;
}

// The text as UTF-8 with each byte that does not belong to a well-formed
// sequence replaced by U+FFFD, so no output line is ever broken by it.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the length. Continuation bytes, C0, C1 and anything from F5 up cannot
    // begin a character and get 0.
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // The length test comes first so that the loop below never reads past the end of a sequence
    // cut short.
    bool ok = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      // No overlong forms, no surrogates, nothing beyond U+10FFFF.
      const auto c = static_cast<unsigned char>(text[i + 1]);
      ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c > 0x9F) && !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c > 0x8F);
    }
    if (ok) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a good character behind a broken lead survives: E2 41 gives U+FFFD
      // and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

Value ReadValue(std::u16string_view text) {
  Value value;
  // The number test must run before the zeros are stripped: a string payload "42" padded with
  // zeros fails it and stays a string.
  if (text.empty() || ReadNumber(text, value)) return value;
  while (!text.empty() && text.back() == u'\0') text.remove_suffix(1);
  // The code page bytes decide between string and binary; a string then swaps them for UTF-8. Text
  // of nothing but zeros ends as an empty string, not as kNone.
  value.bytes = platform::Utf16ToAnsi(text);
  bool printable = true;
  for (unsigned char byte : value.bytes) printable = printable && IsTextByte(byte);
  if (printable) {
    value.kind = Kind::kString;
    value.bytes = platform::Utf16ToUtf8(text);
  } else {
    value.kind = Kind::kBinary;
  }
  return value;
}

namespace {

// A numeric type's bytes, high byte first, as one word.
std::uint32_t ValueBits(std::string_view bytes) {
  std::uint32_t bits = 0;
  // The bytes 01 02 give 258. Only four bytes fit the word, so both callers check the size first.
  for (unsigned char byte : bytes) bits = bits << 8 | byte;
  return bits;
}

}  // namespace

double DecodeNumber(int data_type, std::string_view bytes) {
  if (data_type <= kNone || data_type > kFloat || bytes.size() != static_cast<std::size_t>(FixedValueSize(data_type))) {
    return std::nan("");
  }
  const std::uint32_t bits = ValueBits(bytes);
  if (data_type == kFloat) return std::bit_cast<float>(bits);
  // Only int32 is signed: FF FF FF FE is -2, while the uint16 FF FE is 65534.
  return data_type == kInt32 ? static_cast<double>(static_cast<std::int32_t>(bits)) : static_cast<double>(bits);
}

Value DecodeValue(int data_type, std::string_view bytes, TextEncoding encoding) {
  Value value;
  value.data_type = data_type;
  if (data_type >= kNone && data_type <= kFloat) {
    if (data_type == kNone || bytes.size() != static_cast<std::size_t>(FixedValueSize(data_type))) return value;
    const std::uint32_t bits = ValueBits(bytes);
    if (data_type == kFloat) {
      const float single = std::bit_cast<float>(bits);
      value.kind = Kind::kFloat;
      value.number = single;
      // The shortest digits that read back as the same single.
      char text[32];
      // The single nearest 21.3 is written "21.3", though widened to double it is about
      // 21.29999924.
      value.number_text.assign(text, std::to_chars(text, text + sizeof text, single).ptr);
    } else {
      value.kind = Kind::kInteger;
      value.integer = data_type == kInt32 ? std::int64_t{static_cast<std::int32_t>(bits)} : std::int64_t{bits};
    }
  } else if (data_type == kString) {
    value.kind = Kind::kString;
    value.bytes = encoding == TextEncoding::kUtf8 ? ValidUtf8(bytes) : platform::AnsiToUtf8(bytes);
  } else if (data_type == kBinary) {
    value.kind = Kind::kBinary;
    value.bytes = bytes;
  }
  return value;
}

double NumberOf(const Value& value) {
  switch (value.kind) {
    case Kind::kInteger: return static_cast<double>(value.integer);
    case Kind::kFloat: return value.number;
    default: return std::nan("");
  }
}

bool ArrivedLate(const Record& record) {
  // Exactly one second is not late. The gap counts in both directions, so a record stamped over a
  // second ahead of its arrival also qualifies.
  return record.arrival - record.time > std::chrono::seconds(1) ||
         record.time - record.arrival > std::chrono::seconds(1);
}

void ReadRecord(const PacketBytes& bytes, long length, TextEncoding encoding, Record& record) {
  const PacketFields fields = DecodePacketFields(bytes);
  record.station = fields.base_station;
  record.tag = fields.tag;
  record.status = fields.status;
  record.battery_low = fields.batt_low;
  record.error = fields.error;
  // A record may be reused, and without the reset it would keep the last packet's readings. A
  // 17-byte packet has five value bytes, which cover index 12 but not 13: it gets a CV and no
  // RSSI.
  record.rssi.reset();
  record.link_quality.reset();
  if (CarriesSignal(length)) record.rssi = fields.rssi;
  if (CarriesCV(length)) record.link_quality = fields.cv;
  // The value's bytes as sent, read through the bounds of `bytes`.
  const long size = ReceivedValueSize(length);
  // Large enough for any size, as ReceivedValueSize gives at most 129 - 12 = 117.
  char value[kReceptionBufferSize];
  for (long i = 0; i < size; ++i) value[i] = static_cast<char>(bytes[received::kValue + i]);
  // Type numbers 7 to 15 get an empty Value whose data type is -1, so TypeName calls it "none".
  record.value = fields.data_type <= kBinary
                     ? DecodeValue(fields.data_type, std::string_view(value, static_cast<std::size_t>(size)), encoding)
                     : Value{};
}

void AppendValueText(const Value& value, std::string& out) {
  switch (value.kind) {
    case Kind::kNone: break;
    case Kind::kInteger: AppendInteger(value.integer, out); break;
    case Kind::kFloat:
      // The number is tested before the digits are used, since ReadNumber leaves number_text empty
      // for NaN and the infinities.
      if (std::isnan(value.number)) {
        out += "nan";
      } else if (std::isinf(value.number)) {
        out += value.number < 0 ? "-inf" : "inf";
      } else {
        out += value.number_text;
      }
      break;
    case Kind::kString: out += value.bytes; break;
    case Kind::kBinary: AppendHex(value.bytes, out); break;
  }
}

void TimeStamps::Append(Time time, std::string& out) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
  // Rounds down before the epoch too: -1 ms belongs to second -1 with 999 ms left, where plain
  // division would leave a negative remainder.
  const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  // Date and offset are rebuilt only when the second changes. Append writes this cache, so threads
  // sharing one object need a lock.
  if (second != second_) {
    second_ = second;
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    date_.assign(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
    const long offset = local.tm_gmtoff;
    // The sign comes off first so that division and remainder stay positive: -12600 seconds are
    // 210 minutes, written "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    offset_ = text;
  }
  const int milliseconds = static_cast<int>(ms - second * 1000);
  out += date_;
  out += '.';
  out += static_cast<char>('0' + milliseconds / 100);
  out += static_cast<char>('0' + milliseconds / 10 % 10);
  out += static_cast<char>('0' + milliseconds % 10);
  out += offset_;
}

std::int64_t Nanoseconds(Time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

void AppendCsvField(std::string_view text, std::string& out) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // A quote is written twice inside the quoted field: 5" pipe becomes "5"" pipe".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendHex(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Read as unsigned, since a negative char would index before the digit table.
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
}

void AppendInteger(std::int64_t value, std::string& out) {
  // The longest int64_t takes 20 characters, so to_chars cannot run out of room.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace packet
