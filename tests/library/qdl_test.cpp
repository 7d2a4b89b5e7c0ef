// The logger-module helper: ten big-endian integers and a time stamp from a
// binary payload's text into the caller's array, whatever its bounds, and
// nothing written when the array is not one it can fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "library/EncodeDecode.h"
#include "platform/codepage.h"
#include "tests/library/commands_support.h"

namespace {

using namespace commandstest;
using Bytes = std::vector<std::uint8_t>;

// Decoding yields whole numbers only, so a value with a fraction can never be mistaken for a
// decoded one. It is exact as a single, which makes the equality checks reliable.
constexpr float kUntouched = -12345.5f;

// The payload text as reception delivers it: one character per byte.
std::u16string PayloadText(const Bytes& bytes) {
  // The length is passed explicitly because payloads are full of zero bytes, at which a plain C
  // string would end.
  return platform::AnsiToUtf16(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A 42-byte payload with values 1..10 given and time stamp 300.
Bytes Payload(const std::vector<std::int32_t>& values, std::uint16_t stamp = 300) {
  // Ten values of four bytes and a two-byte stamp make 42. Values not given stay zero, and more
  // than ten would run into the stamp.
  Bytes bytes(42, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The shifts work on the unsigned form, so a negative value splits into its plain bit pattern:
    // -2 gives FF FF FF FE.
    const auto v = static_cast<std::uint32_t>(values[i]);
    bytes[4 * i] = static_cast<std::uint8_t>(v >> 24);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(v >> 16);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(v >> 8);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(v);
  }
  // High byte first, as with the values: 300 is stored as 01 2C.
  bytes[40] = static_cast<std::uint8_t>(stamp >> 8);
  bytes[41] = static_cast<std::uint8_t>(stamp);
  return bytes;
}

class QDL : public RecorderProviders {
 protected:
  void SetUp() override {
    RecorderProviders::SetUp();
    dp_ = Create();
    ASSERT_TRUE(dp_);
  }

  // Decodes into a fresh array with the given bounds, every element
  // kUntouched at first; the array's elements by index.
  std::vector<std::pair<LONG, float>> DecodeInto(const Bytes& payload, LONG lower, ULONG count,
                                                 LONG* stamp) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_R4, lower, count);
    EXPECT_TRUE(array);
    // A new vector starts out as zeros, which is also what a short payload decodes to; the marker
    // tells a written zero from an element never written.
    for (ULONG i = 0; i < count; ++i) static_cast<float*>(array->pvData)[i] = kUntouched;
    com::Bstr data{std::u16string_view(PayloadText(payload))};
    BSTR text = data.get();
    EXPECT_EQ(dp_->DecodeQDL(&text, stamp, &array), S_OK);
    // The pointers are compared, which shows that the caller's string was not swapped for another.
    EXPECT_EQ(text, data.get()) << "Data is not changed";
    std::vector<std::pair<LONG, float>> elements;
    for (ULONG i = 0; i < count; ++i)
      elements.emplace_back(lower + static_cast<LONG>(i), static_cast<float*>(array->pvData)[i]);
    SafeArrayDestroy(array);
    return elements;
  }

  DataProvider* dp_ = nullptr;
};

TEST_F(QDL, TenValuesAndTheTimeStampFromAFullPayload) {
  LONG stamp = -1;
  // A single has 24 significant bits, so 16777217 becomes 16777216 and 2147483647 becomes
  // 2147483648, while the most negative integer is a power of two and stays exact.
  auto values = DecodeInto(Payload({256, -2, 16777217, 0, 2147483647, -2147483648, 1, 2, 3, 4}),
                           1, 10, &stamp);
  EXPECT_EQ(stamp, 300);
  const std::vector<float> expected = {256, -2, 16777216, 0, 2147483648.0f, -2147483648.0f,
                                       1, 2, 3, 4};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(values[i].second, expected[i]) << i + 1;

  DecodeInto(Payload({}, 0xFFFF), 1, 10, &stamp);
  EXPECT_EQ(stamp, 65535) << "unsigned";
}

TEST_F(QDL, SignAndTheNearestSingle) {
  // The bytes are set by hand, so the byte order is checked independently of the Payload helper.
  Bytes bytes(42, 0);
  bytes[2] = 0x01;  // 00 00 01 00
  bytes[4] = bytes[5] = bytes[6] = 0xFF;
  bytes[7] = 0xFE;  // FF FF FF FE
  bytes[8] = 0x01;
  bytes[11] = 0x01;  // 01 00 00 01
  bytes[40] = 0x01;
  bytes[41] = 0x2C;
  LONG stamp = 0;
  auto values = DecodeInto(bytes, 1, 10, &stamp);
  EXPECT_EQ(values[0].second, 256);
  EXPECT_EQ(values[1].second, -2);
  EXPECT_EQ(values[2].second, 16777216) << "the nearest single to 16777217";
  EXPECT_EQ(stamp, 300);
}

TEST_F(QDL, AShortPayloadGivesZeroForWhatIsMissing) {
  LONG stamp = -1;
  Bytes ten = Payload({7, -8, 0x01020304});
  // Ten bytes hold two whole values and the first half of the third, 01 02. The half is not used:
  // the third value is zero like the absent ones.
  ten.resize(10);
  auto values = DecodeInto(ten, 1, 10, &stamp);
  EXPECT_EQ(values[0].second, 7);
  EXPECT_EQ(values[1].second, -8);
  for (std::size_t i = 2; i < 10; ++i) EXPECT_EQ(values[i].second, 0) << i + 1;
  EXPECT_EQ(stamp, 0);

  Bytes forty_one = Payload({1}, 0x1234);
  // All ten values are complete, but only the stamp's high byte, 12, remains.
  forty_one.resize(41);
  DecodeInto(forty_one, 1, 10, &stamp);
  EXPECT_EQ(stamp, 0) << "one byte of the time stamp is not enough";

  DecodeInto({}, 1, 10, &stamp);
  EXPECT_EQ(stamp, 0);
}

TEST_F(QDL, BytesAreTheCharactersAnsiCodes) {
  // 0x80 is the euro sign in the system's code page, 0x9D one of its
  // unassigned bytes.
  LONG stamp = 0;
  // Byte 80 arrives as the character U+20AC, whose low byte is AC, so the decoder has to convert
  // characters back through the code page instead of cutting them to eight bits.
  auto values = DecodeInto(Payload({static_cast<std::int32_t>(0x80FF9D01)}, 0x809D), 1, 10, &stamp);
  EXPECT_EQ(values[0].second, static_cast<float>(static_cast<std::int32_t>(0x80FF9D01)));
  EXPECT_EQ(stamp, 0x809D);
}

TEST_F(QDL, OnlyElementsOneToTenThatTheArrayHasAreWritten) {
  const Bytes payload = Payload({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  struct Case {
    LONG lower;
    ULONG count;
  };
  // The bounds cover arrays that are larger, exact, partial, disjoint and empty. Lower bound -3
  // with 20 elements runs from -3 to 16, so 1 to 10 are filled; 11 to 13 and -5 to -3 get nothing,
  // yet the time stamp is still delivered.
  for (Case c : {Case{0, 11}, Case{1, 10}, Case{-3, 20}, Case{1, 4}, Case{5, 1}, Case{11, 3},
                 Case{-5, 3}, Case{1, 0}}) {
    LONG stamp = 0;
    for (auto [index, value] : DecodeInto(payload, c.lower, c.count, &stamp)) {
      if (index >= 1 && index <= 10) {
        EXPECT_EQ(value, static_cast<float>(index)) << "bounds " << c.lower << "; index " << index;
      } else {
        EXPECT_EQ(value, kUntouched) << "bounds " << c.lower << "; index " << index;
      }
    }
    EXPECT_EQ(stamp, 300);
  }
}

TEST_F(QDL, AnArrayItCannotFillFailsAndNothingIsWritten) {
  com::Bstr data{std::u16string_view(PayloadText(Payload({1, 2, 3})))};
  BSTR text = data.get();
  // A value the payload's stamp of 300 cannot produce, checked after all the failing calls.
  LONG stamp = 77;

  SAFEARRAY* missing = nullptr;
  EXPECT_EQ(dp_->DecodeQDL(&text, &stamp, &missing), E_INVALIDARG);
  auto error = com::TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source, "Telquin.DataProvider");
  EXPECT_NE(error->description.find("Values"), std::string::npos) << error->description;

  // A LONG is as wide as a single, so the element size alone would let this array through; the
  // element type has to be checked.
  SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 1, 10);
  EXPECT_EQ(dp_->DecodeQDL(&text, &stamp, &longs), DISP_E_TYPEMISMATCH);
  EXPECT_TRUE(com::TakeErrorInfo());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<LONG*>(longs->pvData)[i], 0);
  SafeArrayDestroy(longs);

  SAFEARRAY* doubles = SafeArrayCreateVector(VT_R8, 1, 10);
  EXPECT_EQ(dp_->DecodeQDL(&text, &stamp, &doubles), DISP_E_TYPEMISMATCH);
  com::TakeErrorInfo();
  SafeArrayDestroy(doubles);

  // Two dimensions of 1..5 singles, as a client lays such an array out.
  struct {
    // SAFEARRAY ends with room for one bound, so the member placed right after it serves as the
    // second. Element size and memory suit singles, which leaves the number of dimensions as the
    // reason for refusal.
    SAFEARRAY array;
    SAFEARRAYBOUND second;
  } matrix{};
  float cells[25];
  for (float& cell : cells) cell = kUntouched;
  matrix.array.cDims = 2;
  matrix.array.fFeatures = FADF_STATIC;
  matrix.array.cbElements = sizeof(float);
  matrix.array.pvData = cells;
  matrix.array.rgsabound[0] = {5, 1};
  matrix.second = {5, 1};
  SAFEARRAY* two = &matrix.array;
  EXPECT_EQ(dp_->DecodeQDL(&text, &stamp, &two), DISP_E_TYPEMISMATCH);
  com::TakeErrorInfo();
  for (float cell : cells) EXPECT_EQ(cell, kUntouched);

  EXPECT_EQ(stamp, 77) << "nothing written on failure";
}

TEST_F(QDL, ThroughDispatchTheArrayIsTheCallersOwn) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_R4, 0, 11);
  BSTR text = com::BstrFromUtf16(PayloadText(Payload({5, 6})));
  LONG stamp = 0;
  // Dispatch arguments are stored last to first: args[2] is the text, args[1] the time stamp and
  // args[0] the array.
  VARIANT args[3];
  for (auto& a : args) VariantInit(&a);
  args[2].vt = VT_BYREF | VT_BSTR;
  args[2].pbstrVal = &text;
  args[1].vt = VT_BYREF | VT_I4;
  args[1].plVal = &stamp;
  args[0].vt = VT_BYREF | VT_ARRAY | VT_R4;
  args[0].pparray = &array;
  DISPPARAMS params{args, nullptr, 3, 0};
  ASSERT_EQ(dp_->Invoke(0x60030040, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                        nullptr),
            S_OK);
  // The array starts at index 0, so the first value lands in element 1 and element 0 has no value
  // of its own.
  EXPECT_EQ(static_cast<float*>(array->pvData)[1], 5);
  EXPECT_EQ(static_cast<float*>(array->pvData)[2], 6);
  EXPECT_EQ(stamp, 300);

  // An array that was never dimensioned: a dispatch exception that says why.
  SAFEARRAY* none = nullptr;
  args[0].pparray = &none;
  EXCEPINFO excep{};
  EXPECT_EQ(dp_->Invoke(0x60030040, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep,
                        nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, E_INVALIDARG);
  EXPECT_NE(com::Utf8FromBstr(excep.bstrDescription).find("Values"), std::string::npos);
  // The strings in a filled EXCEPINFO belong to the caller, who has to free them.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);

  SafeArrayDestroy(array);
  SysFreeString(text);
}

TEST(Decode32Bit, FourCharactersOrZero) {
  // The explicit length keeps the leading zero bytes; without it the string would end at the first
  // one and be empty.
  EXPECT_EQ(Decode32Bit(platform::AnsiToUtf16(std::string("\x00\x00\x01\x00", 4))), 256);
  EXPECT_EQ(Decode32Bit(platform::AnsiToUtf16(std::string("\xFF\xFF\xFF\xFE", 4))), -2);
  // Three or five characters give 0, not a value made from those that are there.
  EXPECT_EQ(Decode32Bit(platform::AnsiToUtf16(std::string("\x00\x01\x00", 3))), 0);
  EXPECT_EQ(Decode32Bit(platform::AnsiToUtf16(std::string("\x00\x00\x01\x00\x00", 5))), 0);
  EXPECT_EQ(Decode32Bit(u""), 0);
}

}  // namespace
