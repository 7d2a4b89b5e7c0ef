// VARIANT lifetime, copies and type conversion by the automation rules.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/com/numtext.h"
#include "platform/com/runtime.h"

namespace com {
namespace {

// Implements creating, clearing, copying and converting VARIANT values. Conversion first strips
// by-reference levels to get a plain value, then turns numeric sources into one intermediate
// Number from which each arithmetic target is range-checked and produced; text, Boolean, object
// and byte-array cases have their own routes. The entry points that replace a destination build
// the new value in a local first and clear the old contents only once that has succeeded, so a
// failed conversion leaves the destination as it was. Clearing the destination reads its type tag,
// so it must already hold an initialised variant.
constexpr VARTYPE VT_FLAGS = VT_ARRAY | VT_BYREF;

bool IsValidBase(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT:
    case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// A type a VARIANT may hold. VT_VARIANT only by reference or as an array.
bool IsValidVariantType(VARTYPE vt) {
  // Refuses flag bits other than array and by-reference, such as VT_VECTOR, before the base type
  // is looked at.
  if (vt & ~(VT_FLAGS | VT_TYPEMASK)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (!IsValidBase(base)) return false;
  if (base == VT_VARIANT && !(vt & VT_FLAGS)) return false;
  // Empty and null carry no data, so there is nothing an array or a reference of them could hold.
  if ((vt & VT_ARRAY) && (base == VT_EMPTY || base == VT_NULL)) return false;
  if ((vt & VT_BYREF) && (base == VT_EMPTY || base == VT_NULL)) return false;
  return true;
}

// The value a by-reference variant points at, as a plain variant that owns
// nothing. nullptr-safe; one level only (VT_VARIANT|VT_BYREF is handled by the caller).
HRESULT LoadReferenced(const VARIANT* src, VARIANT* view) {
  // Zeroing the whole view first means the bytes beyond a narrow value are defined, since the copy
  // below fills just the first few.
  VariantInit(view);
  if (!src->byref) return E_INVALIDARG;
  const VARTYPE base = src->vt & ~VT_BYREF;
  view->vt = base;
  if (base & VT_ARRAY) {
    // For arrays the reference points at the caller's array pointer, so one dereference gives the
    // array itself. The view borrows it and must not be passed to VariantClear, which would
    // destroy the caller's array.
    view->parray = *src->pparray;
    return S_OK;
  }
  // The copy must match the width of the referenced type: reading 8 bytes through a pointer to a
  // 2-byte VT_I2 would run past the caller's variable.
  std::size_t size;
  switch (base) {
    case VT_I1: case VT_UI1: size = 1; break;
    case VT_I2: case VT_UI2: case VT_BOOL: size = 2; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: size = 4; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: size = 8; break;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: size = sizeof(void*); break;
    case VT_DECIMAL:
      std::memcpy(&view->decVal, src->byref, sizeof(DECIMAL));
      // A DECIMAL overlays the whole variant including the type tag, so the copy has just
      // overwritten vt and it has to be set again.
      view->vt = VT_DECIMAL;
      return S_OK;
    default: return DISP_E_BADVARTYPE;
  }
  // The members of the union share one starting address, so copying to llVal also fills iVal,
  // dblVal, bstrVal and the rest. Pointers are copied without taking a reference.
  std::memcpy(&view->llVal, src->byref, size);
  return S_OK;
}

// ---- numbers ----

struct Number {
  enum Kind { kSigned, kUnsigned, kReal, kCurrency } kind = kSigned;
  std::int64_t i = 0;   // kSigned; kCurrency scaled by 10000
  std::uint64_t u = 0;  // kUnsigned
  double d = 0;         // kReal
  // Remembers that the -1 in i came from a Boolean, because ToInteger treats True differently from
  // an ordinary -1 when the target is unsigned.
  bool from_bool = false;
};

// Reduces a plain variant to a Number. Every integer type up to 32 bits, signed or not, fits in
// the signed 64-bit field, so VT_UI8 and parsed text are the sources that can need kUnsigned.
// Empty counts as zero, because the Number is reset first; null, errors, decimals, arrays and
// objects give a type mismatch.
HRESULT NumberOf(const VARIANT& v, Number* n) {
  *n = {};
  switch (v.vt) {
    case VT_EMPTY: return S_OK;
    case VT_I1: n->i = static_cast<signed char>(v.cVal); return S_OK;
    case VT_UI1: n->i = v.bVal; return S_OK;
    case VT_I2: n->i = v.iVal; return S_OK;
    case VT_UI2: n->i = v.uiVal; return S_OK;
    case VT_I4: n->i = v.lVal; return S_OK;
    case VT_INT: n->i = v.intVal; return S_OK;
    case VT_UI4: n->i = v.ulVal; return S_OK;
    case VT_UINT: n->i = v.uintVal; return S_OK;
    case VT_I8: n->i = v.llVal; return S_OK;
    case VT_UI8: n->kind = Number::kUnsigned; n->u = v.ullVal; return S_OK;
    case VT_R4: n->kind = Number::kReal; n->d = v.fltVal; return S_OK;
    case VT_R8: n->kind = Number::kReal; n->d = v.dblVal; return S_OK;
    case VT_DATE: n->kind = Number::kReal; n->d = v.date; return S_OK;
    case VT_CY: n->kind = Number::kCurrency; n->i = v.cyVal.int64; return S_OK;
    // Any nonzero boolVal counts as True and is normalised to -1.
    case VT_BOOL: n->i = v.boolVal ? -1 : 0; n->from_bool = true; return S_OK;
    case VT_BSTR: {
      ParsedNumber p;
      if (HRESULT hr = ParseNumber(Utf8FromBstr(v.bstrVal), UserDecimalSeparator(), &p); FAILED(hr))
        return hr;
      if (p.kind == ParsedNumber::kSigned) n->i = p.i;
      if (p.kind == ParsedNumber::kUnsigned) n->kind = Number::kUnsigned, n->u = p.u;
      if (p.kind == ParsedNumber::kReal) n->kind = Number::kReal, n->d = p.d;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Currency to integer, half to even.
std::int64_t RoundCurrency(std::int64_t scaled) {
  std::int64_t q = scaled / 10000;
  const std::int64_t r = scaled % 10000;
  const std::int64_t ar = r < 0 ? -r : r;
  if (ar > 5000 || (ar == 5000 && (q % 2 != 0))) q += r < 0 ? -1 : 1;
  return q;
}

// Writes out only when the value fits T, after rounding any fraction, and otherwise reports
// overflow instead of wrapping. An ordinary -1 sent to an unsigned byte overflows, while True sent
// to the same type gives 255.
template <typename T>
HRESULT ToInteger(const Number& n, T* out) {
  using L = std::numeric_limits<T>;
  if (n.from_bool && std::is_unsigned_v<T>) {  // True is all bits set, as the automation rules have it
    *out = n.i ? static_cast<T>(~T{0}) : T{0};
    return S_OK;
  }
  switch (n.kind) {
    case Number::kCurrency:
    case Number::kSigned: {
      const std::int64_t i = n.kind == Number::kSigned ? n.i : RoundCurrency(n.i);
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max()))
          return DISP_E_OVERFLOW;
      } else {
        // The sign test must come first: cast to unsigned, a negative value would turn into a huge
        // positive one.
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max()))
          return DISP_E_OVERFLOW;
      }
      *out = static_cast<T>(i);
      return S_OK;
    }
    case Number::kUnsigned:
      if (n.u > static_cast<std::uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::kReal: {
      // NaN compares false with both limits below, so without this test it would reach the cast,
      // which is undefined for it.
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      // Rounding comes before the range check, so for an unsigned byte 255.7 becomes 256 and
      // overflows, while 255.3 becomes 255 and fits.
      const double r = RoundHalfEven(n.d);
      // Exclusive upper limit 2^bits (exact as a double) so 64-bit types are checked right.
      const double upper = std::ldexp(1.0, L::digits);
      const double lower = std::is_signed_v<T> ? -upper : 0.0;
      if (r < lower || r >= upper) return DISP_E_OVERFLOW;
      *out = static_cast<T>(r);
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Does not fail, but 64-bit integers beyond 2^53 may lose their low digits.
double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<double>(n.i);
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kReal: return n.d;
    case Number::kCurrency: return static_cast<double>(n.i) / 10000.0;
  }
  return 0;
}

HRESULT ToCurrency(const Number& n, std::int64_t* out) {
  // Largest whole number whose multiple of 10000 still fits in 64 bits, 922337203685477. Testing
  // against it beforehand keeps the multiplications below from overflowing.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10000;
  switch (n.kind) {
    case Number::kSigned:
      if (n.i > kLimit || n.i < -kLimit) return DISP_E_OVERFLOW;
      *out = n.i * 10000;
      return S_OK;
    case Number::kUnsigned:
      if (n.u > static_cast<std::uint64_t>(kLimit)) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(n.u) * 10000;
      return S_OK;
    case Number::kReal: {
      // Scaling before rounding keeps four decimals: 0.03125 becomes 312.5 and is then rounded to
      // a whole number of ten-thousandths.
      const double r = RoundHalfEven(n.d * 10000.0);
      // The upper bound is exclusive because 2^63 is itself one past the largest 64-bit value, and
      // the largest value has no exact double.
      if (std::isnan(r) || r < -std::ldexp(1.0, 63) || r >= std::ldexp(1.0, 63)) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(r);
      return S_OK;
    }
    case Number::kCurrency:
      *out = n.i;
      return S_OK;
  }
  return E_UNEXPECTED;
}

// Compares in the value's own kind, so a currency of 0.0001 (i = 1) is not zero, as it would be
// after rounding to an integer. NaN is not zero either.
bool IsZero(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: case Number::kCurrency: return n.i == 0;
    case Number::kUnsigned: return n.u == 0;
    case Number::kReal: return n.d == 0;
  }
  return true;
}

// Dates are days since 1899-12-30; the representable years are 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;  // exclusive

// ---- text ----

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the same characters, so the string behind it must outlive the result.
std::u16string_view Trimmed(std::u16string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Builds the text form of a plain value and hands the caller a new BSTR to own. Empty becomes an
// empty string. Real and currency values use the user's decimal separator, the same one NumberOf
// passes when it parses text.
HRESULT TextOf(const VARIANT& v, USHORT flags, BSTR* out) {
  const std::string sep = UserDecimalSeparator();
  std::string text;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_I1: text = std::to_string(static_cast<signed char>(v.cVal)); break;
    case VT_UI1: text = std::to_string(v.bVal); break;
    case VT_I2: text = std::to_string(v.iVal); break;
    case VT_UI2: text = std::to_string(v.uiVal); break;
    case VT_I4: text = std::to_string(v.lVal); break;
    case VT_INT: text = std::to_string(v.intVal); break;
    case VT_UI4: text = std::to_string(v.ulVal); break;
    case VT_UINT: text = std::to_string(v.uintVal); break;
    case VT_I8: text = std::to_string(v.llVal); break;
    case VT_UI8: text = std::to_string(v.ullVal); break;
    case VT_R4: text = FormatFloat(v.fltVal, sep); break;
    case VT_R8: text = FormatDouble(v.dblVal, sep); break;
    case VT_CY: text = FormatCurrency(v.cyVal.int64, sep); break;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        text = v.boolVal ? "True" : "False";
      } else {
        text = v.boolVal ? "-1" : "0";
      }
      break;
    // No character conversion takes place: four bytes become a string of two 16-bit characters. A
    // null array gives length zero.
    case VT_ARRAY | VT_UI1: {  // the bytes themselves
      const SAFEARRAY* a = v.parray;
      const UINT n = a ? a->rgsabound[0].cElements : 0;
      *out = SysAllocStringByteLen(a ? static_cast<const char*>(a->pvData) : nullptr, n);
      return *out ? S_OK : E_OUTOFMEMORY;
    }
    default:
      return DISP_E_TYPEMISMATCH;  // dates as text need the regional date format: not offered
  }
  *out = BstrFromUtf8(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The words are tried before the number parse, since "True" is not numeric text. Any other string
// must parse as a number, so "0" is False and "2" is True, and a parse failure is passed on to the
// caller.
HRESULT BoolOf(const VARIANT& v, VARIANT_BOOL* out) {
  if (v.vt == VT_BSTR) {
    const std::u16string_view t = Trimmed(ViewOfBstr(v.bstrVal));
    if (EqualsIgnoringCase(t, u"True") || EqualsIgnoringCase(t, u"#TRUE#")) {
      *out = VARIANT_TRUE;
      return S_OK;
    }
    if (EqualsIgnoringCase(t, u"False") || EqualsIgnoringCase(t, u"#FALSE#")) {
      *out = VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  if (HRESULT hr = NumberOf(v, &n); FAILED(hr)) return hr;
  *out = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}

// Converts a plain (not by-reference) value.
HRESULT ConvertValue(VARIANT* result, const VARIANT& v, USHORT flags, VARTYPE vt, int depth);

// Resolves references, then leaves the work to ConvertValue. Depth grows by one for each variant
// reference followed and for each step into an object's value property, and it is passed along so
// that the two together stay bounded.
HRESULT Convert(VARIANT* result, const VARIANT* src, USHORT flags, VARTYPE vt, int depth) {
  if (depth > 16) return DISP_E_TYPEMISMATCH;  // a reference cycle
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (src->vt == (VT_VARIANT | VT_BYREF)) {
    if (!src->pvarVal) return E_INVALIDARG;
    return Convert(result, src->pvarVal, flags, vt, depth + 1);
  }
  if (src->vt & VT_BYREF) {
    // The view borrows its pointers from the referenced data, so it is never cleared here;
    // ConvertValue copies or takes references for what the result keeps.
    VARIANT view;
    if (HRESULT hr = LoadReferenced(src, &view); FAILED(hr)) return hr;
    return ConvertValue(result, view, flags, vt, depth);
  }
  return ConvertValue(result, *src, flags, vt, depth);
}

// An object's value is its default property.
HRESULT ValueProperty(const VARIANT& v, VARIANT* value) {
  IDispatch* dispatch = nullptr;
  if (v.vt == VT_DISPATCH) {
    dispatch = v.pdispVal;
    // QueryInterface in the other branch returns a counted reference, so one is taken here too and
    // the single Release below balances both paths.
    if (dispatch) dispatch->AddRef();
  } else if (v.punkVal) {
    if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
      dispatch = nullptr;
  }
  if (!dispatch) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VariantInit(value);
  HRESULT hr = dispatch->Invoke(DISPID_VALUE, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                value, nullptr, nullptr);
  dispatch->Release();
  return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

// Produces a value in result that owns its contents. The type tag is set only after the matching
// field has been filled, so on a failure result still reads as empty and clearing it frees
// nothing.
HRESULT ConvertValue(VARIANT* result, const VARIANT& v, USHORT flags, VARTYPE vt, int depth) {
  VariantInit(result);
  // An equal type needs no conversion, but still a real copy: v may be a borrowed view, and result
  // must own its string, array or reference.
  if (vt == v.vt) return VariantCopy(result, &v);
  if (vt == VT_EMPTY) return S_OK;

  if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    // Every IDispatch is also an IUnknown, so widening needs just another reference and no query.
    if (vt == VT_UNKNOWN && v.vt == VT_DISPATCH) {
      result->vt = VT_UNKNOWN;
      result->punkVal = v.pdispVal;
      if (result->punkVal) result->punkVal->AddRef();
      return S_OK;
    }
    if (vt == VT_DISPATCH) {
      // A null object converts to a null object of the new type, with no interface to ask.
      if (!v.punkVal) {
        result->vt = VT_DISPATCH;
        return S_OK;
      }
      IDispatch* d = nullptr;
      if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
        return DISP_E_TYPEMISMATCH;
      result->vt = VT_DISPATCH;
      // The reference obtained from QueryInterface passes to result, so there is no AddRef or
      // Release here.
      result->pdispVal = d;
      return S_OK;
    }
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    if (HRESULT hr = ValueProperty(v, &value); FAILED(hr)) return hr;
    // The added flag stops a second step through a value property: if the property returns another
    // object, converting that one to a number or text is a type mismatch.
    HRESULT hr = Convert(result, &value, flags | VARIANT_NOVALUEPROP, vt, depth + 1);
    // Safe to do now because result holds its own copy and not pointers into the property value.
    VariantClear(&value);
    return hr;
  }
  // Arrays go on only when text is wanted, and TextOf then accepts just byte arrays.
  if (v.vt == VT_NULL || v.vt == VT_ERROR || v.vt == VT_DECIMAL || ((v.vt & VT_ARRAY) && vt != VT_BSTR))
    return DISP_E_TYPEMISMATCH;

  Number n;
  HRESULT hr = S_OK;
  // Called per target and not up front, because targets such as text, Boolean and byte array take
  // sources that need not be numeric. Parsing early would reject "True" before BoolOf saw it.
  auto number = [&] { return NumberOf(v, &n); };
  switch (vt) {
// Each expansion reads the number, range-checks it for the field's own C++ type and returns before
// the tag is set if either step fails.
#define COM_INTEGER_TARGET(VT, FIELD)                       \
  case VT:                                                  \
    if (FAILED(hr = number())) return hr;                   \
    if (FAILED(hr = ToInteger(n, &result->FIELD))) return hr; \
    break;
    case VT_I1: {  // CHAR's signedness is the platform's; VT_I1 is always signed
      signed char c;
      if (FAILED(hr = number())) return hr;
      if (FAILED(hr = ToInteger(n, &c))) return hr;
      result->cVal = static_cast<CHAR>(c);
      break;
    }
    COM_INTEGER_TARGET(VT_UI1, bVal)
    COM_INTEGER_TARGET(VT_I2, iVal)
    COM_INTEGER_TARGET(VT_UI2, uiVal)
    COM_INTEGER_TARGET(VT_I4, lVal)
    COM_INTEGER_TARGET(VT_UI4, ulVal)
    COM_INTEGER_TARGET(VT_INT, intVal)
    COM_INTEGER_TARGET(VT_UINT, uintVal)
    COM_INTEGER_TARGET(VT_I8, llVal)
    COM_INTEGER_TARGET(VT_UI8, ullVal)
#undef COM_INTEGER_TARGET
    case VT_R8:
      if (FAILED(hr = number())) return hr;
      result->dblVal = ToDouble(n);
      break;
    case VT_R4: {
      if (FAILED(hr = number())) return hr;
      const double d = ToDouble(n);
      // In range is what rounds to a finite single: up to FLT_MAX plus half
      // its last step (exclusive, as that tie rounds to infinity), so the
      // text of FLT_MAX itself converts back.
      constexpr double kSingleLimit = static_cast<double>(FLT_MAX) + 0x1p103;
      // Only finite values are checked, so infinities and NaN pass through to the single unchanged
      // in kind.
      if (std::isfinite(d) && std::fabs(d) >= kSingleLimit) return DISP_E_OVERFLOW;
      result->fltVal = static_cast<float>(d);
      break;
    }
    case VT_DATE: {
      if (v.vt == VT_BSTR) return DISP_E_TYPEMISMATCH;  // date text needs the regional format
      if (FAILED(hr = number())) return hr;
      const double d = ToDouble(n);
      // Written as a negated range test so that NaN, which fails both comparisons, is rejected
      // too. The upper bound lets through times on the last day: 2958465.75 is accepted, 2958466
      // is not.
      if (!(d >= kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
      result->date = d;
      break;
    }
    case VT_CY:
      if (FAILED(hr = number())) return hr;
      if (FAILED(hr = ToCurrency(n, &result->cyVal.int64))) return hr;
      break;
    case VT_BOOL:
      if (FAILED(hr = BoolOf(v, &result->boolVal))) return hr;
      break;
    case VT_BSTR:
      if (FAILED(hr = TextOf(v, flags, &result->bstrVal))) return hr;
      break;
    // Mirrors the byte-array case in TextOf. The length is counted in bytes, so "ab" gives four
    // elements and a string with an odd byte count keeps its last byte.
    case VT_ARRAY | VT_UI1: {  // text to its bytes
      if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      const UINT bytes = SysStringByteLen(v.bstrVal);
      SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, bytes);
      if (!a) return E_OUTOFMEMORY;
      if (bytes) std::memcpy(a->pvData, v.bstrVal, bytes);
      result->parray = a;
      break;
    }
    default:
      // Tells a valid type that cannot be reached from this source apart from a code that is no
      // variant type at all.
      return IsValidVariantType(vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
  }
  result->vt = vt;
  return S_OK;
}

// Follows references down to a value; a chain deeper than any real caller
// builds is a loop (a variant referring to itself or round a cycle).
HRESULT CopyIndirect(VARIANT* dest, const VARIANTARG* src, int depth) {
  if (!dest || !src) return E_INVALIDARG;
  if (depth > 16) return E_INVALIDARG;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (src->vt == (VT_VARIANT | VT_BYREF)) {
    if (!src->pvarVal) return E_INVALIDARG;
    if (src->pvarVal == dest) return S_OK;
    // The inner value is copied into a local first, so dest keeps its old contents if any deeper
    // level fails. The local's contents then move into dest by plain assignment, so it is not
    // cleared afterwards.
    VARIANT copy;
    VariantInit(&copy);
    if (HRESULT hr = CopyIndirect(&copy, src->pvarVal, depth + 1); FAILED(hr)) return hr;
    if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
    *dest = copy;
    return S_OK;
  }
  VARIANT view;
  if (HRESULT hr = LoadReferenced(src, &view); FAILED(hr)) return hr;
  return VariantCopy(dest, &view);  // view lives apart from dest, so dest == src is fine
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Releases what the variant owns by its tag and leaves it empty, so clearing twice is harmless. An
// unknown tag is refused, since there would be no telling what to free.
HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {  // a reference never owns what it points at
    if (v->vt & VT_ARRAY) {
      // If the array cannot be destroyed, for example because it is locked, the variant keeps its
      // tag and pointer and can be cleared again later.
      if (HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// Makes a deep copy of strings and arrays, adds a reference for objects, and copies a by-reference
// variant as the same reference without following it.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  // Starts as a bitwise copy that still shares src's pointers. The error returns below therefore
  // leave copy uncleared, because clearing it would free what src owns.
  std::memcpy(&copy, src, sizeof copy);
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      if (HRESULT hr = SafeArrayCopy(src->parray, &copy.parray); FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      // Copying by byte length keeps embedded null characters and odd-length binary strings
      // intact.
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                           SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  // dest is released only after the copy is complete, since src may live inside something dest
  // owns, such as an element of its array.
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  std::memcpy(dest, &copy, sizeof copy);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  return CopyIndirect(dest, src, 0);
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  // Converting into a separate variant lets dest and src be the same object, and src stays
  // readable until the result is ready.
  VARIANT result;
  VariantInit(&result);
  if (HRESULT hr = Convert(&result, src, flags, vt, 0); FAILED(hr)) {
    VariantClear(&result);
    return hr;  // dest unchanged
  }
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // Ownership moves to dest with the bytes, so result must not be cleared after this point.
  std::memcpy(dest, &result, sizeof result);
  return S_OK;
}

}  // extern "C"

}  // namespace com
