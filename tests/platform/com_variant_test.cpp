/*
 * Checks how VARIANT values are converted, copied and cleared, and the number formatting and
 * parsing under those conversions. Small builders make the values, tables pair each source with
 * its expected result, and Describe turns both into text for comparison. Ownership runs through
 * all of it: a variant owns its text, array or object, one that refers to another value owns
 * nothing, and a failed call leaves its target as it was. Every target is therefore initialised
 * before use, and whatever owns something is cleared afterwards.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <locale.h>

#include "platform/com/numtext.h"
#include "platform/com/runtime.h"

using namespace com;

namespace {

// ---- building and describing variants ----

VARIANT Make(VARTYPE vt, std::function<void(VARIANT&)> fill) {
  // The type is set before fill runs, so fill only has to store the value. Pointers are taken over
  // as they are: no text is copied and no object gets a reference, so a caller that will clear the
  // result must first give it something to own.
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  fill(v);
  return v;
}
VARIANT I2(SHORT x) { return Make(VT_I2, [=](VARIANT& v) { v.iVal = x; }); }
VARIANT I4(LONG x) { return Make(VT_I4, [=](VARIANT& v) { v.lVal = x; }); }
VARIANT UI1(BYTE x) { return Make(VT_UI1, [=](VARIANT& v) { v.bVal = x; }); }
VARIANT I8(LONGLONG x) { return Make(VT_I8, [=](VARIANT& v) { v.llVal = x; }); }
VARIANT UI8(ULONGLONG x) { return Make(VT_UI8, [=](VARIANT& v) { v.ullVal = x; }); }
VARIANT R4(float x) { return Make(VT_R4, [=](VARIANT& v) { v.fltVal = x; }); }
VARIANT R8(double x) { return Make(VT_R8, [=](VARIANT& v) { v.dblVal = x; }); }
VARIANT Date(double x) { return Make(VT_DATE, [=](VARIANT& v) { v.date = x; }); }
// The argument is in ten-thousandths, the unit a currency is stored in: Cy(12345) is 1.2345.
VARIANT Cy(LONGLONG scaled) { return Make(VT_CY, [=](VARIANT& v) { v.cyVal.int64 = scaled; }); }
// True is -1, all bits set, not 1; the rows that turn a boolean into a number depend on it.
VARIANT Bool(bool x) { return Make(VT_BOOL, [=](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }); }
// Allocates a text that the variant then owns, so each result needs a VariantClear.
VARIANT Str(const char* utf8) { return Make(VT_BSTR, [=](VARIANT& v) { v.bstrVal = BstrFromUtf8(utf8); }); }
VARIANT Empty() { return Make(VT_EMPTY, [](VARIANT&) {}); }
VARIANT Null() { return Make(VT_NULL, [](VARIANT&) {}); }

// Puts the type number before the value, so an I4 2 and an I2 2 differ. Reals are written with six
// decimals and differences beyond that do not show. Types without a case here, references and
// arrays among them, are told apart by type number alone.
std::string Describe(const VARIANT& v) {
  std::string type = "vt " + std::to_string(v.vt) + ": ";
  switch (v.vt) {
    case VT_I1: return type + std::to_string(static_cast<int>(v.cVal));
    case VT_UI1: return type + std::to_string(v.bVal);
    case VT_I2: return type + std::to_string(v.iVal);
    case VT_UI2: return type + std::to_string(v.uiVal);
    case VT_I4: return type + std::to_string(v.lVal);
    case VT_UI4: return type + std::to_string(v.ulVal);
    case VT_I8: return type + std::to_string(v.llVal);
    case VT_UI8: return type + std::to_string(v.ullVal);
    case VT_R4: return type + std::to_string(v.fltVal);
    case VT_R8: return type + std::to_string(v.dblVal);
    case VT_DATE: return type + std::to_string(v.date);
    case VT_CY: return type + std::to_string(v.cyVal.int64) + "/10000";
    case VT_BOOL: return type + std::to_string(v.boolVal);
    case VT_BSTR: return type + "\"" + Utf8FromBstr(v.bstrVal) + "\"";
    default: return type + "...";
  }
}

// Compares descriptions instead of memory, because equal texts live at different addresses.
bool Same(const VARIANT& a, const VARIANT& b) { return Describe(a) == Describe(b); }

// ---- the conversion table ----

struct Case {
  const char* what;
  // May own a text, as the expected value may; the loop that runs the table clears both.
  VARIANT from;
  VARTYPE to;
  HRESULT hr;
  VARIANT expected;  // when hr is S_OK
  USHORT flags = 0;
};

// Rounding comes before the range check, and halves go to the even neighbour. So 32767.5 becomes
// 32768 and overflows an I2, while -32768.5 becomes -32768 and fits. Singles follow the same
// order: 3.4028235E+38 read as a double lies slightly above FLT_MAX but rounds to it, whereas
// 3.4028236E+38 rounds past it and overflows. For currency, 1.23456 is 12345.6 ten-thousandths and
// is stored as 12346.
TEST(ComVariantChangeType, ConvertsByTheAutomationRules) {
  // NaN compares false with both ends of any range, so a check for "too small or too large" alone
  // would let it through to the integer cast.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Texts must be a number from end to end, with only outer blanks allowed; a huge one overflows
  // and a tiny one becomes 0. Doubles print plainly up to 15 whole digits, so 123456789012345
  // stays as it is and 1e15 turns into 1E+15; singles switch after seven. On the small side 0.0001
  // stays plain and 0.00001 becomes 1E-05. A boolean converts as the number -1 or 0, and its step
  // to UI1 wraps to 255 although an I4 of -1 overflows there.
  Case cases[] = {
      // Numbers to integers round half to even; out of range overflows.
      {"2.5 to I4", R8(2.5), VT_I4, S_OK, I4(2)},
      {"3.5 to I4", R8(3.5), VT_I4, S_OK, I4(4)},
      {"-2.5 to I4", R8(-2.5), VT_I4, S_OK, I4(-2)},
      {"-3.5 to I4", R8(-3.5), VT_I4, S_OK, I4(-4)},
      {"2.4999 to I4", R8(2.4999), VT_I4, S_OK, I4(2)},
      {"-0.5 to UI1", R8(-0.5), VT_UI1, S_OK, UI1(0)},
      {"32767.4 to I2", R8(32767.4), VT_I2, S_OK, I2(32767)},
      {"32767.5 to I2", R8(32767.5), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"-32768.5 to I2", R8(-32768.5), VT_I2, S_OK, I2(-32768)},
      {"-32768.6 to I2", R8(-32768.6), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"2147483647.5 to I4", R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"NaN to I4", R8(nan), VT_I4, DISP_E_OVERFLOW, Empty()},
      {"2^63 to I8", R8(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"single 1.5 to I2", R4(1.5f), VT_I2, S_OK, I2(2)},
      {"255 to UI1", I4(255), VT_UI1, S_OK, UI1(255)},
      {"256 to UI1", I4(256), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"-1 to UI1", I4(-1), VT_UI1, DISP_E_OVERFLOW, Empty()},
      {"I4 to I2 overflow", I4(40000), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"UI8 max to I8", UI8(~0ull), VT_I8, DISP_E_OVERFLOW, Empty()},
      {"I8 -1 to UI4", I8(-1), VT_UI4, DISP_E_OVERFLOW, Empty()},
      {"1e39 to R4", R8(1e39), VT_R4, DISP_E_OVERFLOW, Empty()},
      // The range of a single is what rounds to a finite single.
      {"largest single as text", R4(FLT_MAX), VT_BSTR, S_OK, Str("3.4028235E+38")},
      {"largest single's text to R4", Str("3.4028235E+38"), VT_R4, S_OK, R4(FLT_MAX)},
      {"largest negative single's text", Str("-3.4028235E+38"), VT_R4, S_OK, R4(-FLT_MAX)},
      {"text past the largest single", Str("3.4028236E+38"), VT_R4, DISP_E_OVERFLOW, Empty()},
      {"UI1 to R8", UI1(200), VT_R8, S_OK, R8(200)},
      // Currency: four decimals, to integers half to even.
      {"1.23456 to CY", R8(1.23456), VT_CY, S_OK, Cy(12346)},
      {"CY 2.5 to I4", Cy(25000), VT_I4, S_OK, I4(2)},
      {"CY 3.5 to I4", Cy(35000), VT_I4, S_OK, I4(4)},
      {"CY -2.5 to I4", Cy(-25000), VT_I4, S_OK, I4(-2)},
      {"CY to R8", Cy(12345), VT_R8, S_OK, R8(1.2345)},
      {"CY to text", Cy(-25000), VT_BSTR, S_OK, Str("-2.5")},
      {"I4 to CY", I4(7), VT_CY, S_OK, Cy(70000)},
      // Dates are numbers of days.
      {"date to R8", Date(1.5), VT_R8, S_OK, R8(1.5)},
      {"R8 to date out of range", R8(3e6), VT_DATE, DISP_E_OVERFLOW, Empty()},
      {"text to date", Str("1.5"), VT_DATE, DISP_E_TYPEMISMATCH, Empty()},
      // Text to numbers.
      {"text 42 to I4", Str("42"), VT_I4, S_OK, I4(42)},
      {"text with blanks to I2", Str(" -7 "), VT_I2, S_OK, I2(-7)},
      {"text 1.5 to I4", Str("1.5"), VT_I4, S_OK, I4(2)},
      {"text 2.5 to I4", Str("2.5"), VT_I4, S_OK, I4(2)},
      {"text exponent to R8", Str("1.25e2"), VT_R8, S_OK, R8(125)},
      {"text 3.25 to R4", Str("3.25"), VT_R4, S_OK, R4(3.25f)},
      {"text out of I2", Str("99999"), VT_I2, DISP_E_OVERFLOW, Empty()},
      {"text beyond double", Str("1e400"), VT_R8, DISP_E_OVERFLOW, Empty()},
      {"text below double", Str("1e-400"), VT_R8, S_OK, R8(0)},
      // Exponents beyond any integer type still tell overflow from underflow.
      {"exponent of 20 digits", Str("1e99999999999999999999"), VT_R8, DISP_E_OVERFLOW, Empty()},
      {"negative, exponent of 20 digits", Str("-1e99999999999999999999"), VT_R8, DISP_E_OVERFLOW,
       Empty()},
      {"exponent of 20 digits to R4", Str("1e99999999999999999999"), VT_R4, DISP_E_OVERFLOW, Empty()},
      {"negative exponent of 20 digits", Str("1e-99999999999999999999"), VT_R8, S_OK, R8(0)},
      {"long mantissa, huge negative exponent", Str("12345678901234567890e-99999999999999999999"),
       VT_R8, S_OK, R8(0)},
      {"text beyond I8 to R8", Str("123456789012345678901234"), VT_R8, S_OK, R8(1.2345678901234568e23)},
      {"I8 text exact", Str("9223372036854775807"), VT_I8, S_OK, I8(9223372036854775807LL)},
      {"UI8 text exact", Str("18446744073709551615"), VT_UI8, S_OK, UI8(~0ull)},
      {"letters to I4", Str("abc"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"empty text to I4", Str(""), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"trailing junk", Str("12abc"), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"inf is not a number", Str("inf"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"nan is not a number", Str("nan"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"lone sign", Str("-"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      {"exponent without digits", Str("1e"), VT_R8, DISP_E_TYPEMISMATCH, Empty()},
      // Booleans are -1 and 0.
      {"true to I2", Bool(true), VT_I2, S_OK, I2(-1)},
      {"true to I4", Bool(true), VT_I4, S_OK, I4(-1)},
      {"true to R8", Bool(true), VT_R8, S_OK, R8(-1)},
      {"true to UI1 wraps", Bool(true), VT_UI1, S_OK, UI1(255)},
      {"false to I4", Bool(false), VT_I4, S_OK, I4(0)},
      {"5 to bool", I4(5), VT_BOOL, S_OK, Bool(true)},
      {"0.0 to bool", R8(0), VT_BOOL, S_OK, Bool(false)},
      {"text True to bool", Str("True"), VT_BOOL, S_OK, Bool(true)},
      {"text false to bool", Str(" false "), VT_BOOL, S_OK, Bool(false)},
      {"text 0 to bool", Str("0"), VT_BOOL, S_OK, Bool(false)},
      {"text 2 to bool", Str("2"), VT_BOOL, S_OK, Bool(true)},
      {"text yes to bool", Str("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, Empty()},
      {"true as text", Bool(true), VT_BSTR, S_OK, Str("-1")},
      {"false as text", Bool(false), VT_BSTR, S_OK, Str("0")},
      {"true as alpha text", Bool(true), VT_BSTR, S_OK, Str("True"), VARIANT_ALPHABOOL},
      {"false as alpha text", Bool(false), VT_BSTR, S_OK, Str("False"), VARIANT_ALPHABOOL},
      // Numbers to text: shortest form that reads back the same.
      {"I4 as text", I4(-123), VT_BSTR, S_OK, Str("-123")},
      {"UI8 as text", UI8(~0ull), VT_BSTR, S_OK, Str("18446744073709551615")},
      {"0.1 as text", R8(0.1), VT_BSTR, S_OK, Str("0.1")},
      {"third as text", R8(1.0 / 3), VT_BSTR, S_OK, Str("0.3333333333333333")},
      {"100 as text", R8(100), VT_BSTR, S_OK, Str("100")},
      {"-2.5 as text", R8(-2.5), VT_BSTR, S_OK, Str("-2.5")},
      {"14 digits plain", R8(123456789012345), VT_BSTR, S_OK, Str("123456789012345")},
      {"1e15 as text", R8(1e15), VT_BSTR, S_OK, Str("1E+15")},
      {"1.5e20 as text", R8(1.5e20), VT_BSTR, S_OK, Str("1.5E+20")},
      {"0.0001 as text", R8(0.0001), VT_BSTR, S_OK, Str("0.0001")},
      {"0.00001 as text", R8(0.00001), VT_BSTR, S_OK, Str("1E-05")},
      {"single 0.1 as text", R4(0.1f), VT_BSTR, S_OK, Str("0.1")},
      {"single 1234567 as text", R4(1234567.0f), VT_BSTR, S_OK, Str("1234567")},
      {"single 12345678 as text", R4(12345678.0f), VT_BSTR, S_OK, Str("1.2345678E+07")},
      {"date as text", Date(1), VT_BSTR, DISP_E_TYPEMISMATCH, Empty()},
      // Empty and Null.
      {"empty to I4", Empty(), VT_I4, S_OK, I4(0)},
      {"empty to text", Empty(), VT_BSTR, S_OK, Str("")},
      {"empty to bool", Empty(), VT_BOOL, S_OK, Bool(false)},
      {"anything to empty", I4(5), VT_EMPTY, S_OK, Empty()},
      {"null to I4", Null(), VT_I4, DISP_E_TYPEMISMATCH, Empty()},
      {"null to text", Null(), VT_BSTR, DISP_E_TYPEMISMATCH, Empty()},
      // Types a variant cannot hold.
      {"bad target", I4(1), 0x0FFF, DISP_E_BADVARTYPE, Empty()},
      {"bare VT_VARIANT target", I4(1), VT_VARIANT, DISP_E_BADVARTYPE, Empty()},
  };
  for (Case& c : cases) {
    VARIANT out;
    // Starts out empty, so that a failed conversion which touches its target shows up in the check
    // below.
    VariantInit(&out);
    const HRESULT hr = VariantChangeType(&out, &c.from, c.flags, c.to);
    EXPECT_EQ(hr, c.hr) << c.what;
    // The value is compared only if success was both expected and reported; a wrong result code
    // has already been reported above and would just fail twice.
    if (hr == S_OK && c.hr == S_OK) {
      EXPECT_TRUE(Same(out, c.expected)) << c.what << ": got " << Describe(out);
    }
    if (FAILED(hr)) {
      EXPECT_EQ(out.vt, VT_EMPTY) << c.what << ": a failure leaves the target alone";
    }
    VariantClear(&out);
    // Each row is used once, so its values can be released here, which is why the loop takes rows
    // by non-const reference.
    VariantClear(&c.from);
    VariantClear(&c.expected);
  }
}

TEST(ComVariantChangeType, ByReferenceSourcesConvertFromWhatTheyPointAt) {
  SHORT small = 7;
  BSTR text = SysAllocString(u"2.5");
  VARIANT inner = R8(3.5);
  LONG number = 9;
  // A reference that another reference will point at, so the conversion has to follow two steps to
  // reach the 9.
  VARIANT inner_ref = Make(VT_I4 | VT_BYREF, [&](VARIANT& v) { v.plVal = &number; });
  VARIANT_BOOL flag = VARIANT_TRUE;

  struct RefCase {
    const char* what;
    VARIANT from;
    VARTYPE to;
    VARIANT expected;
  };
  // Sources point at the locals above and expected values are owned. The variant row follows its
  // pointer to 3.5 and rounds to the even 4, and the text row reads "2.5" and rounds to 2.
  RefCase cases[] = {
      {"I2 by reference", Make(VT_I2 | VT_BYREF, [&](VARIANT& v) { v.piVal = &small; }), VT_I4, I4(7)},
      {"text by reference", Make(VT_BSTR | VT_BYREF, [&](VARIANT& v) { v.pbstrVal = &text; }), VT_I4, I4(2)},
      {"variant by reference", Make(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = &inner; }), VT_I4, I4(4)},
      {"reference to a reference",
       Make(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = &inner_ref; }), VT_BSTR, Str("9")},
      {"bool by reference", Make(VT_BOOL | VT_BYREF, [&](VARIANT& v) { v.pboolVal = &flag; }), VT_BSTR,
       Str("-1")},
      {"same type gives an owned copy", Make(VT_BSTR | VT_BYREF, [&](VARIANT& v) { v.pbstrVal = &text; }),
       VT_BSTR, Str("2.5")},
  };
  for (RefCase& c : cases) {
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.from, 0, c.to), S_OK) << c.what;
    EXPECT_TRUE(Same(out, c.expected)) << c.what << ": got " << Describe(out);
    if (out.vt == VT_BSTR) {
      // A result that shared the referenced text would be freed once by the clear below and again
      // at the end of the test.
      EXPECT_NE(out.bstrVal, text) << c.what;
    }
    VariantClear(&out);
    EXPECT_EQ(VariantClear(&c.from), S_OK);  // a reference owns nothing: clearing frees nothing
    VariantClear(&c.expected);
  }
  // After all the conversions and clears, the values referred to must be unchanged and still
  // alive.
  EXPECT_EQ(Utf8FromBstr(text), "2.5");
  EXPECT_EQ(inner.vt, VT_R8);
  // The text belongs to this test, not to the variants that pointed at it, so it is freed once,
  // here.
  SysFreeString(text);
}

TEST(ComVariantChangeType, ConvertsInPlaceReleasingTheOldValue) {
  VARIANT v = Str("12");
  // Source and target are the same variant, so the number has to be read from the text before the
  // text is released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed (the leak checker knows)
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 12);

  VARIANT w = Str("twelve");
  // A failure in place must not release the source, because it is also the only copy of the value.
  EXPECT_EQ(VariantChangeType(&w, &w, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(w.vt, VT_BSTR);
  EXPECT_EQ(Utf8FromBstr(w.bstrVal), "twelve");
  VariantClear(&w);
}

TEST(ComVariantChangeType, ArraysCopyAndBytesMeetText) {
  // A lower bound of 1 differs from the usual 0, so a copy that loses it is noticed.
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 1, 3);
  static_cast<BYTE*>(a->pvData)[0] = 'a';
  // A zero in the middle shows that lengths are used and not a terminator.
  static_cast<BYTE*>(a->pvData)[1] = 0;
  static_cast<BYTE*>(a->pvData)[2] = 'b';
  // The variant now owns the array; clearing it at the end destroys the array.
  VARIANT v = Make(VT_ARRAY | VT_UI1, [&](VARIANT& x) { x.parray = a; });

  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantChangeType(&copy, &v, 0, VT_ARRAY | VT_UI1), S_OK);
  ASSERT_NE(copy.parray, a);
  LONG lower = 0;
  SafeArrayGetLBound(copy.parray, 1, &lower);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(std::memcmp(copy.parray->pvData, a->pvData, 3), 0);

  VARIANT text;
  VariantInit(&text);
  // The bytes go into the text unchanged, not one character each, so three bytes give a BSTR with
  // a byte length of 3.
  ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(SysStringByteLen(text.bstrVal), 3u);
  VARIANT back;
  VariantInit(&back);
  ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_ARRAY | VT_UI1), S_OK);
  // The odd byte survives the way back: the size comes from the byte length, not from the
  // character count, which would be 1.
  EXPECT_EQ(back.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(std::memcmp(back.parray->pvData, "a\0b", 3), 0);

  VARIANT wrong;
  VariantInit(&wrong);
  // A byte array turns neither into a single number nor into an array of another element type.
  // Both calls fail, so this variant stays empty and is not in the list cleared below.
  EXPECT_EQ(VariantChangeType(&wrong, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&wrong, &v, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);

  for (VARIANT* x : {&v, &copy, &text, &back}) VariantClear(x);
}

// An object whose value (its default property) is 42.
class Valued final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      // The pointer handed out carries a reference of its own, which the caller has to release.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, because the tests keep these objects on the stack.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    // Answers one request: reading the default property with somewhere to put the result. Anything
    // else is refused, so a conversion that asks in another way fails the test.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = 42;
    return S_OK;
  }
  // Starts at 1 for the test's own hold, and is open to the tests so that they can check the
  // balance.
  ULONG refs = 1;
};

TEST(ComVariantChangeType, AnObjectConvertsThroughItsValueProperty) {
  Valued object;
  // Borrows the object without adding a reference, so this variant must not be cleared; that would
  // release a count it does not own.
  VARIANT v = Make(VT_DISPATCH, [&](VARIANT& x) { x.pdispVal = &object; });
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Utf8FromBstr(out.bstrVal), "42");
  VariantClear(&out);
  // The flag forbids asking the object for its value, and without that an object has no number to
  // give.
  EXPECT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  // Going to another interface type keeps the object itself instead of reading its value, so the
  // count rises from 1 to 2 until the result is cleared.
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(object.refs, 2u);
  VariantClear(&out);
  EXPECT_EQ(object.refs, 1u);
}

TEST(ComVariant, ClearReleasesWhatItOwnsAndCopyIsDeep) {
  Valued object;
  VARIANT obj = Make(VT_DISPATCH, [&](VARIANT& x) { x.pdispVal = &object; });
  object.AddRef();  // the variant's reference
  VARIANT obj_copy;
  VariantInit(&obj_copy);
  ASSERT_EQ(VariantCopy(&obj_copy, &obj), S_OK);
  // One for the test, one for the first variant and one for the copy.
  EXPECT_EQ(object.refs, 3u);
  VariantClear(&obj_copy);
  VariantClear(&obj);
  EXPECT_EQ(object.refs, 1u);

  VARIANT s = Str("text");
  // The target already holds a value, which the copy has to replace.
  VARIANT t = I4(1);
  ASSERT_EQ(VariantCopy(&t, &s), S_OK);
  EXPECT_NE(t.bstrVal, s.bstrVal);
  EXPECT_EQ(Utf8FromBstr(t.bstrVal), "text");

  // A reference copies as a reference; VariantCopyInd copies the value.
  VARIANT ref = Make(VT_BSTR | VT_BYREF, [&](VARIANT& x) { x.pbstrVal = &s.bstrVal; });
  VARIANT ref_copy;
  VariantInit(&ref_copy);
  ASSERT_EQ(VariantCopy(&ref_copy, &ref), S_OK);
  EXPECT_EQ(ref_copy.vt, VT_BSTR | VT_BYREF);
  // Both references point at the same variable; no text was duplicated.
  EXPECT_EQ(ref_copy.pbstrVal, &s.bstrVal);
  VARIANT value;
  VariantInit(&value);
  // Follows the reference and stores an owned text, so the type loses its by-reference flag and
  // the address differs.
  ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_NE(value.bstrVal, s.bstrVal);
  // The owner of the text goes first. The two references to it are cleared after that, and must
  // not free or read what they point at.
  for (VARIANT* x : {&s, &t, &ref, &ref_copy, &value}) EXPECT_EQ(VariantClear(x), S_OK);

  // A type number that no variant can hold is reported, since nothing tells how its value should
  // be released.
  VARIANT bad = Make(0x0FFF, [](VARIANT&) {});
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  VARIANT locked = Make(VT_ARRAY | VT_I4, [](VARIANT& x) { x.parray = SafeArrayCreateVector(VT_I4, 0, 1); });
  SafeArrayLock(locked.parray);
  // The array stays with the variant when the clear is refused, so the same call works once the
  // lock is gone.
  EXPECT_EQ(VariantClear(&locked), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(locked.parray);
  EXPECT_EQ(VariantClear(&locked), S_OK);
}

// References that lead round in a circle end in an error, not in a stack overflow.
TEST(ComVariant, ReferenceLoopsAreRefused) {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_VARIANT | VT_BYREF;
  // The shortest loop, a variant that refers to itself.
  self.pvarVal = &self;
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = b.vt = VT_VARIANT | VT_BYREF;
  // A loop of two, which a check for self-reference alone would miss.
  a.pvarVal = &b;
  b.pvarVal = &a;
  for (VARIANT* loop : {&self, &a}) {
    // Holds a value beforehand, to show that neither failed call clears it.
    VARIANT out = I4(5);
    // Any failure code will do; what matters is that the call returns and leaves its target alone.
    EXPECT_TRUE(FAILED(VariantCopyInd(&out, loop)));
    EXPECT_EQ(out.vt, VT_I4) << "a failure leaves the target alone";
    EXPECT_TRUE(FAILED(VariantChangeType(&out, loop, 0, VT_I4)));
    EXPECT_EQ(out.vt, VT_I4);
  }
}

// ---- numbers as text, with either decimal separator ----

TEST(ComNumberText, FormatsAndParsesWithTheGivenSeparator) {
  // The separator replaces only the decimal point; digits and exponent stay the same.
  EXPECT_EQ(FormatDouble(2.5, ","), "2,5");
  EXPECT_EQ(FormatDouble(-0.00012, ","), "-0,00012");
  EXPECT_EQ(FormatDouble(1.5e20, ","), "1,5E+20");
  EXPECT_EQ(FormatFloat(0.1f, ","), "0,1");
  EXPECT_EQ(FormatCurrency(-12345, ","), "-1,2345");
  // The smallest 64-bit integer has no positive counterpart, so simply negating it to print the
  // digits would overflow. Divided by 10000 it reads -922337203685477.5808.
  EXPECT_EQ(FormatCurrency(std::numeric_limits<std::int64_t>::min(), "."), "-922337203685477.5808");

  struct Parse {
    const char* text;
    const char* separator;
    HRESULT hr;
    // Read only for rows that expect success; the others put 0 here.
    double value;
  };
  // A point is accepted even when the separator is a comma, but a comma is not when the separator
  // is a point. Thousands are never grouped, so "1,000.5" fails. Digits may be missing on one side
  // of the separator but not on both.
  const Parse cases[] = {
      {"2,5", ",", S_OK, 2.5},  {"2.5", ",", S_OK, 2.5},   {"-,5", ",", S_OK, -0.5},
      {"1,5", ".", DISP_E_TYPEMISMATCH, 0}, {"1,000.5", ".", DISP_E_TYPEMISMATCH, 0},
      {"5.", ".", S_OK, 5},     {".", ".", DISP_E_TYPEMISMATCH, 0}, {"1e+3", ".", S_OK, 1000},
      {"+7", ".", S_OK, 7},     {"1\xC2\xA0" "5", "\xC2\xA0", S_OK, 1.5},  // a multi-byte separator
  };
  for (const auto& c : cases) {
    ParsedNumber n;
    EXPECT_EQ(ParseNumber(c.text, c.separator, &n), c.hr) << c.text;
    if (c.hr != S_OK) continue;
    // The parser reports either a real in d or an integer in i, and only the field named by the
    // kind may be read.
    const double got = n.kind == ParsedNumber::kReal ? n.d : static_cast<double>(n.i);
    EXPECT_EQ(got, c.value) << c.text;
  }
  // Includes the largest double and the smallest one above zero. Every text made here has a
  // fraction or an exponent, so the result is read from d without looking at the kind.
  for (double v : {0.1, 1.0 / 3, 123.456, 1e-300, 1.7976931348623157e308, 5e-324}) {
    ParsedNumber n;
    ASSERT_EQ(ParseNumber(FormatDouble(v, ","), ",", &n), S_OK) << v;
    EXPECT_EQ(n.d, v) << "shortest text must read back the same value";
  }
  // Ties go to the even neighbour on both sides of zero: 0.5 to 0 and 1.5 to 2. The last value
  // lies just above a tie and so rounds up normally.
  EXPECT_EQ(RoundHalfEven(0.5), 0);
  EXPECT_EQ(RoundHalfEven(1.5), 2);
  EXPECT_EQ(RoundHalfEven(-1.5), -2);
  EXPECT_EQ(RoundHalfEven(2.5000001), 3);
}

// The conversions follow the thread's numeric locale.
TEST(ComVariantChangeType, UsesTheUsersDecimalSeparator) {
  locale_t comma = nullptr;
  // Systems differ in which locales they have and how they spell them, so the first one that loads
  // is used.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
  }
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // Switches this thread only and keeps the old locale, which has to be put back before the test
  // ends.
  const locale_t previous = uselocale(comma);
  EXPECT_EQ(UserDecimalSeparator(), ",");
  VARIANT r = R8(2.5), out;
  VariantInit(&out);
  // From here to the restore the checks are EXPECT and not ASSERT: an ASSERT that failed would
  // return at once and leave the comma locale set for later tests.
  EXPECT_EQ(VariantChangeType(&out, &r, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Utf8FromBstr(out.bstrVal), "2,5");
  VARIANT text = Str("3,75");
  // The target still holds the text "2,5", which this conversion releases; the double that
  // replaces it needs no clearing.
  EXPECT_EQ(VariantChangeType(&out, &text, 0, VT_R8), S_OK);
  EXPECT_EQ(out.dblVal, 3.75);
  VariantClear(&text);
  // The thread must stop using the locale before it is freed, so these two calls cannot change
  // places.
  uselocale(previous);
  freelocale(comma);
}

}  // namespace
