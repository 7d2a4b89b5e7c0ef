/*
 * Converts numbers to text and back, with the decimal separator passed in by the caller.
 * Formatting takes the shortest round-trip digits from std::to_chars and lays them out again in
 * plain or exponent notation. Parsing goes the other way: it checks the form itself, rewrites the
 * text with '.' and lets std::from_chars compute the value, trying signed, unsigned and real in
 * that order. Currency is formatted with integer arithmetic alone, so it loses no digits. The
 * functions keep no state; only UserDecimalSeparator depends on the locale.
 */
#include "platform/com/numtext.h"

#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace com {
namespace {

// Splits the shortest scientific form ("-1.2345e+20") into sign, digits and exponent.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit
  int exponent = 0;    // of the first digit
};

// Kept generic so that a float gets the shortest digits for a float: 0.1f gives "1", where its
// value widened to double would need many more. The value must be finite.
template <typename T>
Decimal ShortestDecimal(T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Decimal d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits += *p;
  if (p < end) {  // "e+05": to_chars writes no terminating zero, so read it by hand
    // Steps over the 'e' to the sign, which to_chars always writes; the loop then starts after it.
    const bool negative_exponent = *++p == '-';
    for (++p; p < end; ++p) d.exponent = d.exponent * 10 + (*p - '0');
    if (negative_exponent) d.exponent = -d.exponent;
  }
  return d;
}

// Lays out the digits by the exponent of the first one. `plain_below` is the first exponent that
// switches to exponent notation.
template <typename T>
std::string Format(T value, std::string_view separator, int plain_below) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return "0";  // also for -0
  const Decimal d = ShortestDecimal(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent > -5 && d.exponent < plain_below) {
    if (d.exponent >= 0) {
      // All digits lie before the separator, and zeros fill up to the units: 1500 has digits "15"
      // and exponent 3, so two zeros are added.
      if (n <= d.exponent + 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      } else {
        // The separator falls inside the digits: 1234.5 has digits "12345" and exponent 3, so four
        // of them go in front.
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out += separator;
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
      }
    } else {
      out += '0';
      out += separator;
      // The zeros between the separator and the first digit: 0.00012 has exponent -4, which gives
      // three.
      out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
      out += d.digits;
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += separator;
    out.append(d.digits, 1);
  }
  const int e = std::abs(d.exponent);
  out += d.exponent < 0 ? "E-" : "E+";
  // The exponent has at least two digits, as in "1E-05".
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

// The exponent's value, held within +-10^12: far beyond any double's range
// either way, and small enough that adding a digit count cannot overflow.
std::int64_t ClampedExponent(std::string_view text) {
  constexpr std::int64_t kLimit = 1'000'000'000'000;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  // Clamping at each step keeps the product small however many digits follow. The text must
  // already be checked to hold digits only, as ParseNumber does.
  for (const char c : text) value = std::min(kLimit, value * 10 + (c - '0'));
  return negative ? -value : value;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string UserDecimalSeparator() {
  const char* radix = nl_langinfo(RADIXCHAR);  // follows the thread's locale
  // The text is copied at once, because a later nl_langinfo or setlocale call may overwrite it.
  return radix && *radix ? radix : ".";
}

std::string FormatDouble(double value, std::string_view separator) {
  return Format(value, separator, 15);
}

std::string FormatFloat(float value, std::string_view separator) {
  return Format(value, separator, 7);
}

std::string FormatCurrency(std::int64_t scaled, std::string_view separator) {
  const bool negative = scaled < 0;
  // Negated as unsigned, because the lowest int64 has no positive counterpart; it comes out as
  // -922337203685477.5808.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 10000);
  std::string fraction = std::to_string(magnitude % 10000);
  // Restores the leading zeros that to_string drops: a scaled value of 5 must read 0.0005, not
  // 0.5.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) {
    out += separator;
    out += fraction;
  }
  return out;
}

HRESULT ParseNumber(std::string_view text, std::string_view separator, ParsedNumber* out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);

  // Normalise to ASCII with '.' and check the form; from_chars alone would
  // also take "inf" and "nan", which are not numbers here.
  std::string ascii;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // Only '-' is kept, since from_chars refuses a leading '+'.
    if (text[i] == '-') ascii += '-';
    ++i;
  }
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ascii += text[i++], ++int_digits;
  bool fraction = false;
  // An empty separator would match everywhere, so it counts as absent.
  auto at = [&](std::string_view s) { return !s.empty() && text.substr(i, s.size()) == s; };
  if (at(separator) || at(".")) {
    i += at(separator) ? separator.size() : 1;
    ascii += '.';
    fraction = true;
    while (i < text.size() && IsDigit(text[i])) ascii += text[i++], ++frac_digits;
  }
  // "5." and ".5" pass, but a separator or sign alone does not.
  if (int_digits + frac_digits == 0) return DISP_E_TYPEMISMATCH;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ascii += 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ascii += text[i++];
    std::size_t exp_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ascii += text[i++], ++exp_digits;
    if (exp_digits == 0) return DISP_E_TYPEMISMATCH;
    exponent = true;
  }
  // Whatever is left over makes the text invalid, including digit grouping: "1,234.5" stops at the
  // comma, or at the second separator if the comma is the separator.
  if (i != text.size()) return DISP_E_TYPEMISMATCH;

  const char* first = ascii.data();
  const char* last = ascii.data() + ascii.size();
  // 9223372036854775808 is one too large for signed and is kept as unsigned. Integers that fit
  // neither, such as those below the signed range, go on to become doubles.
  if (!fraction && !exponent) {
    std::int64_t s;
    if (auto r = std::from_chars(first, last, s); r.ec == std::errc() && r.ptr == last) {
      *out = {ParsedNumber::kSigned, s, 0, 0};
      return S_OK;
    }
    std::uint64_t u;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      *out = {ParsedNumber::kUnsigned, 0, u, 0};
      return S_OK;
    }
  }
  double d;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell them apart by the magnitude.
    const std::size_t mantissa_start = ascii[0] == '-' ? 1 : 0;
    const std::size_t e_pos = ascii.find('e');
    const std::string_view mantissa =
        std::string_view(ascii).substr(mantissa_start, e_pos - mantissa_start);
    // Without an exponent `e_pos` is npos, and the mantissa above simply runs to the end of the
    // text.
    const std::int64_t exp = e_pos == std::string::npos ? 0 : ClampedExponent(ascii.substr(e_pos + 1));
    const std::size_t point = mantissa.find('.');
    const auto point_pos = static_cast<std::int64_t>(point == std::string::npos ? mantissa.size() : point);
    const auto lead = static_cast<std::int64_t>(mantissa.find_first_not_of("0."));
    // The power of ten when the number is written as 0.d: "1e400" gives 401 and overflows, while
    // "0.001e-400" gives -402 and becomes zero. The extra 1 makes up for the point standing before
    // the first nonzero digit.
    const std::int64_t magnitude = exp + (lead < point_pos ? point_pos - lead : point_pos - lead + 1);
    if (magnitude > 0) return DISP_E_OVERFLOW;
    d = ascii[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return DISP_E_TYPEMISMATCH;
  }
  *out = {ParsedNumber::kReal, 0, 0, d};
  return S_OK;
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is odd, so
// it gives -2. NaN and infinities come back unchanged.
double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  const double diff = value - floor;  // exact
  if (diff > 0.5) return floor + 1;
  if (diff < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

}  // namespace com
