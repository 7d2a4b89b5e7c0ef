// Fuzzes number text: parsing with either decimal separator, and the promise
// that the shortest text of a double or a single reads back as the same value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/com/numtext.h"
#include "platform/com/runtime.h"

namespace {

using namespace com;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// The value, converted to a single through text and back.
void SingleRoundTrip(float value) {
  // NaN must be left out because it never equals itself, so the final comparison would fail even
  // after a correct round trip.
  if (!std::isfinite(value)) return;
  VARIANT v, text, back;
  VariantInit(&v);
  VariantInit(&text);
  VariantInit(&back);
  v.vt = VT_R4;
  v.fltVal = value;
  Check(VariantChangeType(&text, &v, 0, VT_BSTR) == S_OK, "a single converts to text");
  Check(VariantChangeType(&back, &text, 0, VT_R4) == S_OK, "a single's text converts back");
  Check(back.fltVal == value, "a single's text reads back the same value");
  // Only `text` holds allocated memory, the string made by the first conversion; `v` and `back`
  // hold plain singles.
  VariantClear(&text);
}

}  // namespace

// One input feeds three checks in turn: the parser and formatter called directly, the same text
// through the variant conversions, and a single built from the bytes left over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string separator = in.ConsumeBool() ? "." : ",";
  const std::string text = in.ConsumeRandomLengthString(128);

  ParsedNumber n;
  const HRESULT parsed = ParseNumber(text, separator, &n);
  // The reference check is limited to the point because strtod takes its decimal separator from
  // the C locale, not from `separator`. Integer results skip it.
  if (separator == "." && (parsed == DISP_E_OVERFLOW || (parsed == S_OK && n.kind == ParsedNumber::kReal))) {
    // The C library's reading of the same decimal text as the reference.
    std::string_view trimmed = text;
    while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.front()) && trimmed.front()) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.back()) && trimmed.back()) trimmed.remove_suffix(1);
    // strtod needs a terminated string, which a view does not promise. A null inside the text
    // would stop it early and fail the check on `end`.
    const std::string plain(trimmed);
    char* end = nullptr;
    const double reference = std::strtod(plain.c_str(), &end);
    Check(end == plain.c_str() + plain.size(), "a number the parser took is a number");
    if (parsed == DISP_E_OVERFLOW) {
      Check(std::isinf(reference), "only what is beyond a double overflows");
    } else {
      // Zero and minus zero compare equal, so the sign bit is compared separately: "-0.0" read as
      // plain 0 would pass the first half alone.
      Check(reference == n.d && std::signbit(reference) == std::signbit(n.d), "the parser reads the C library's value");
    }
  }
  if (parsed == S_OK && n.kind == ParsedNumber::kReal) {
    ParsedNumber again;
    const std::string shortest = FormatDouble(n.d, separator);
    Check(ParseNumber(shortest, separator, &again) == S_OK, "a double's text parses");
    // The text may parse as an integer kind, with the value in `i` or `u` instead of `d`, so it is
    // brought back to a double before comparing.
    const double back = again.kind == ParsedNumber::kReal     ? again.d
                        : again.kind == ParsedNumber::kSigned ? static_cast<double>(again.i)
                                                              : static_cast<double>(again.u);
    Check(back == n.d || (n.d == 0 && back == 0), "a double's text reads back the same value");
  }

  // The same text through the variant conversions of every numeric type.
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = BstrFromUtf8(text);
  for (VARTYPE vt : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY,
                     VT_BOOL, VT_DATE}) {
    VARIANT out;
    VariantInit(&out);
    // A refused conversion is acceptable here; only a successful single is checked further.
    if (VariantChangeType(&out, &source, 0, vt) == S_OK && vt == VT_R4) SingleRoundTrip(out.fltVal);
    VariantClear(&out);
  }
  VariantClear(&source);

  // ConsumeBytes returns fewer bytes when the input runs short, and the memcpy would then read
  // past the vector.
  if (in.remaining_bytes() >= sizeof(float)) {
    float f;
    const auto bytes = in.ConsumeBytes<unsigned char>(sizeof f);
    std::memcpy(&f, bytes.data(), sizeof f);
    SingleRoundTrip(f);
  }
  return 0;
}
