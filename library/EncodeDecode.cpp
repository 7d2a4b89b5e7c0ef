// The value encodings of the Data Provider packet and of remote answers.
#include "library/EncodeDecode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "platform/codepage.h"
#include "platform/com/numtext.h"

namespace telquin {

// ---- Packet values: reception and transmission ----

namespace {

void PutBigEndian(BYTE* out, std::uint32_t bits, int size) {
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<BYTE>(bits & 0xFF);
    bits >>= 8;
  }
}

}  // namespace

void PutPacketHeader(BYTE* out, std::uint16_t tag, BYTE status, BYTE data_type) {
  out[0] = kDataProviderPacket;
  PutBigEndian(out + 1, tag, 2);
  out[3] = status;
  out[4] = data_type;
}

int EncodeNumericValue(long data_type, double value, BYTE* out) {
  // Written so that NaN fails every range.
  const auto within = [value](double low, double high) { return value >= low && value <= high; };
  const int size = FixedValueSize(data_type);
  switch (data_type) {
    case DT_UINT8:
    case DT_INTERFACE:
      if (!within(0, 255)) return -1;
      break;
    case DT_UINT16:
      if (!within(0, 65535)) return -1;
      break;
    case DT_INT32:
      if (!within(-2147483648.0, 2147483647.0)) return -1;
      break;
    case DT_FLOAT: {
      const float single = static_cast<float>(value);
      // Beyond single precision a finite value would travel as infinity.
      if (std::isinf(single) && std::isfinite(value)) return -1;
      PutBigEndian(out, std::bit_cast<std::uint32_t>(single), size);
      return size;
    }
    default: return -1;
  }
  const auto rounded = static_cast<std::int64_t>(com::RoundHalfEven(value));
  PutBigEndian(out, static_cast<std::uint32_t>(rounded), size);
  return size;
}

// ---- Remote answers and logger-module data ----

namespace {

std::int32_t BigEndian32(const std::uint8_t* b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) << 24 |
                                   static_cast<std::uint32_t>(b[1]) << 16 |
                                   static_cast<std::uint32_t>(b[2]) << 8 | b[3]);
}

std::u16string Ascii(std::string_view text) { return {text.begin(), text.end()}; }

// A remote DT_FLOAT as text: the standard single-precision text (seven
// significant digits, no trailing zeros); where that would take exponent form,
// fixed point with nine decimals cut to 8 characters (9 when negative). The
// cut never reaches into the integer part, so values of 1E+8 and more keep
// every integer digit.
std::u16string RemoteFloatText(float value, std::string_view separator) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value < 0 ? u"-Infinity" : u"Infinity";
  if (value == 0) return u"0";
  const double v = value;
  // to_chars, not printf: the user's locale must not choose the separator here.
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 6).ptr;
  // "d.dddddde+XX": the exponent of the value rounded to 7 digits. to_chars
  // writes no terminating zero, so the exponent is read up to `end` only.
  const char* e = std::find(text, end, 'e');
  if (e != end && e[1] == '+') ++e;
  int exponent = 0;
  if (e != end) std::from_chars(e + 1, end, exponent);
  const std::u16string sep = platform::Utf8ToUtf16(separator);
  if (exponent >= -4 && exponent <= 6) {
    end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6 - exponent).ptr;
    std::string plain(text, end);
    if (plain.find('.') != std::string::npos) {
      plain.erase(plain.find_last_not_of('0') + 1);
      if (plain.back() == '.') plain.pop_back();
    }
    std::u16string out;
    for (char c : plain) out += c == '.' ? sep : std::u16string(1, static_cast<char16_t>(c));
    return out;
  }
  // Up to 39 integer digits and nine decimals.
  end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 9).ptr;
  const std::string_view f(text, static_cast<std::size_t>(end - text));
  const std::size_t point = f.find('.');
  const std::u16string integer = Ascii(f.substr(0, point));
  const std::u16string full = integer + sep + Ascii(f.substr(point + 1));
  const std::size_t cut = std::max<std::size_t>(value < 0 ? 9 : 8, integer.size());
  return full.substr(0, cut);
}

}  // namespace

bool DecodeTypedValue(std::span<const std::uint8_t> buffer, std::int32_t length,
                      std::u16string& text) {
  return DecodeTypedValue(buffer, length, text, com::UserDecimalSeparator());
}

bool DecodeTypedValue(std::span<const std::uint8_t> buffer, std::int32_t length,
                      std::u16string& text, std::string_view separator) {
  if (length == 0) return false;
  if (length < 0 || buffer.empty()) {
    text.clear();
    return true;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size());
  const std::uint8_t* b = buffer.data();
  switch (b[0] & 0x0F) {
    case DT_NONE:
      return false;
    case DT_UINT8:
      text = n == 2 ? Ascii(std::to_string(b[1])) : u"";
      return true;
    case DT_UINT16:
      text = n == 3 ? Ascii(std::to_string(b[1] * 256 + b[2])) : u"";
      return true;
    case DT_INT32:
      text = n == 5 ? Ascii(std::to_string(BigEndian32(b + 1))) : u"";
      return true;
    case DT_FLOAT:
      text = n == 5 ? RemoteFloatText(std::bit_cast<float>(BigEndian32(b + 1)), separator) : u"";
      return true;
    case DT_STRING:
      text = platform::AnsiToUtf16(
          std::string_view(reinterpret_cast<const char*>(b + 1), n - 1));
      return true;
    case DT_BINARY:
      text = BytesToHex(buffer.first(n), 1, static_cast<std::int32_t>(n) - 1);
      return true;
    default:
      text.clear();
      return true;
  }
}

std::u16string BytesToHex(std::span<const std::uint8_t> bytes, std::int16_t start,
                          std::int32_t count) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  const long long first = std::max<long long>(start, 0);
  const long long last = std::min<long long>(static_cast<long long>(start) + count,
                                             static_cast<long long>(bytes.size()));
  for (long long i = first; i < last; ++i) {
    out += kDigits[bytes[static_cast<std::size_t>(i)] >> 4];
    out += kDigits[bytes[static_cast<std::size_t>(i)] & 0x0F];
  }
  return out;
}

float Decode32Bit(std::u16string_view text) {
  if (text.size() != 4) return 0;
  const std::string bytes = AnsiBytesOf(text);
  return static_cast<float>(BigEndian32(reinterpret_cast<const std::uint8_t*>(bytes.data())));
}

std::string AnsiBytesOf(std::u16string_view text) {
  std::string bytes(text.size(), '?');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = platform::CodePointToAnsiByte(text[i]);
    if (byte >= 0) bytes[i] = static_cast<char>(byte);
  }
  return bytes;
}

}  // namespace telquin
