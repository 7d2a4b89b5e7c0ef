// The value text the library's PacketArrived carries, by the packet's data
// type: numbers in the user's locale as single precision writes them, a
// string or binary payload as the buffer's characters in the code page.
#include "packet/value_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "platform/codepage.h"
#include "platform/com/numtext.h"

namespace packet {

namespace {

using namespace received;

std::uint32_t GetBigEndian(const PacketBytes& bytes, long long index, int size) {
  std::uint32_t bits = 0;
  for (int i = 0; i < size; ++i) bits = bits << 8 | bytes[index + i];
  return bits;
}

// Replaces text with the ASCII characters [first, last), the '.' among them
// standing for the user's decimal separator.
void AssignNumberText(const char* first, const char* last, std::u16string& text) {
  if (std::find(first, last, '.') == last) {  // no separator to look up
    text.resize(static_cast<std::size_t>(last - first));
    std::copy(first, last, text.begin());
    return;
  }
  const std::string separator = com::UserDecimalSeparator();
  const std::u16string_view sep16 = separator == "." ? u"." : separator == "," ? u"," : u"";
  std::u16string other;  // any other separator, converted here
  std::u16string_view use = sep16;
  if (use.empty()) use = other = platform::Utf8ToUtf16(separator);
  std::size_t n = 0;
  for (const char* p = first; p < last; ++p) n += *p == '.' ? use.size() : 1;
  text.resize(n);
  std::size_t i = 0;
  for (const char* p = first; p < last; ++p) {
    if (*p == '.') {
      for (char16_t c : use) text[i++] = c;
    } else {
      text[i++] = static_cast<char16_t>(*p);
    }
  }
}

void AssignDecimal(std::uint32_t value, std::u16string& text) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  AssignNumberText(digits, end, text);
}

// Infinity and NaN, which no pattern can show, read as automation texts do.
void AssignSpecial(float value, std::u16string& text) {
  const std::string s = com::FormatFloat(value, ".");
  AssignNumberText(s.data(), s.data() + s.size(), text);
}

}  // namespace

void DecodeBufferText(const PacketBytes& bytes, long length, std::u16string& text) {
  const long long last = bytes.End() - 1 - kTrailer;  // the buffer's four last bytes stay out
  if (length <= 11 || last < kValue) {
    text.clear();
    return;
  }
  text.resize(static_cast<std::size_t>(last - kValue + 1));
  for (long long i = kValue; i <= last; ++i)
    text[static_cast<std::size_t>(i - kValue)] =
        static_cast<char16_t>(platform::AnsiByteToCodePoint(bytes[i]));
}

void FormatSingleInteger(std::int32_t value, std::u16string& text) {
  const float single = static_cast<float>(value);
  if (single > -1e7f && single < 1e7f) {  // exact: a plain integer
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::int32_t>(single)).ptr;
    AssignNumberText(digits, end, text);
    return;
  }
  // Seven significant digits: "1.234568e+07", trailing zeros of the mantissa dropped.
  char s[32];
  const char* end =
      std::to_chars(s, s + sizeof s, static_cast<double>(single), std::chars_format::scientific, 6).ptr;
  const char* e = std::find(static_cast<const char*>(s), end, 'e');
  const char* mantissa_end = e;
  while (mantissa_end[-1] == '0') --mantissa_end;
  if (mantissa_end[-1] == '.') --mantissa_end;
  char out[32];
  char* o = std::copy(static_cast<const char*>(s), mantissa_end, out);
  *o++ = 'E';
  o = std::copy(e + 1, end, o);  // sign and at least two exponent digits
  AssignNumberText(out, o, text);
}

void FormatFloatValue(float value, std::u16string& text) {
  if (!std::isfinite(value)) {
    AssignSpecial(value, text);
    return;
  }
  // "0.######0": one integer digit at least and seven decimals.
  char s[64];
  const char* end =
      std::to_chars(s, s + sizeof s, static_cast<double>(value), std::chars_format::fixed, 7).ptr;
  AssignNumberText(s, end, text);
  const std::u16string::size_type point = text.find_first_not_of(u"-0123456789");
  std::size_t n = 7;
  if (text.find(u'-') != std::u16string::npos) ++n;
  if (text.find(u'.') != std::u16string::npos) ++n;
  if (text[0] == u'0') ++n;
  // From 1E+08 on (1E+07 with a decimal comma) the cut would take integer
  // digits away: a value must never read ten times smaller.
  n = std::max(n, point);
  if (n < text.size()) text.resize(n);
}

bool DecodePacketValue(const PacketBytes& bytes, long length, std::u16string& text) {
  const long type = bytes[kDataType] & 0x0F;
  if (type == kString || type == kBinary) {
    DecodeBufferText(bytes, length, text);
    return true;
  }
  if (type > kBinary) return false;
  const int size = FixedValueSize(type);
  if (size == 0 || length != kValue + size + kTrailer) {
    text.clear();
    return true;
  }
  const std::uint32_t bits = GetBigEndian(bytes, kValue, size);
  switch (type) {
    case kUint8:
    case kUint16: AssignDecimal(bits, text); break;
    case kInt32: FormatSingleInteger(static_cast<std::int32_t>(bits), text); break;
    case kFloat: FormatFloatValue(std::bit_cast<float>(bits), text); break;
  }
  return true;
}

}  // namespace packet
