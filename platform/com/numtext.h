#pragma once
// Numbers as text by the automation rules: the user's decimal separator, the
// shortest text that reads back to the same value, integers rounded half to
// even. VariantChangeType uses these with the user's separator; they take the
// separator as a parameter so that every locale's behaviour can be checked.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace com {

// The decimal separator of the calling thread's numeric locale (the process
// locale unless the thread chose its own), as UTF-8.
std::string UserDecimalSeparator();

// Shortest text that converts back to exactly `value`. Plain notation for
// decimal exponents -5 < e < 15 (doubles) or -5 < e < 7 (floats), otherwise
// "1.5E+20" / "1E-05"; "NaN", "Infinity", "-Infinity" for the special values.
std::string FormatDouble(double value, std::string_view separator);
std::string FormatFloat(float value, std::string_view separator);
// A currency value (fixed point, 4 decimals) without trailing zeros.
std::string FormatCurrency(std::int64_t scaled, std::string_view separator);

// A number read from text. Integers without fraction or exponent are kept
// exact; everything else is a double.
struct ParsedNumber {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Accepts surrounding blanks, a sign, digits with the decimal separator or
// '.', an exponent, and "&H"/"&O" hexadecimal and octal integers.
// DISP_E_TYPEMISMATCH for anything else, DISP_E_OVERFLOW beyond a double.
HRESULT ParseNumber(std::string_view text, std::string_view separator, ParsedNumber* out);

// Round half to even, as every conversion to an integer does.
double RoundHalfEven(double value);

}  // namespace com
