// Packet transmission: the bytes WritePacketString and WritePacketNumeric
// hand to the driver, and the errors that send nothing.
#include <cmath>
#include <limits>

#include "packet_fixture.h"

namespace {

using namespace packettest;
using Transmission = PacketFixture;

// One call of WritePacketNumeric and the packet it must produce. The bytes in sent run: kind 3,
// tag high byte, tag low byte, status, type, then the value. The base station is not among them;
// it is compared on its own as the first half of each recorded send.
struct NumericCase {
  BYTE base_station;
  LONG tag;
  BYTE status;
  double value;
  Data_Type type;
  Bytes sent;
};

// Only the low 16 bits of the tag travel: 300 is 0x012C and gives 01 2C, 65537 gives 00 01, and -1
// gives FF FF.
TEST_F(Transmission, NumericValuesTravelHighByteFirstRoundedHalfToEven) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go to the even neighbour: 2.5 is sent as 2, 3.5 as 4, 65534.5 as 65534 (FF FE) and -2.5
  // as -2. Other fractions go to the nearest integer, so 254.6 becomes 255. The limits of each
  // integer type are included because they must still be accepted.
  const NumericCase cases[] = {
      {1, 300, 0, 1.5, DT_FLOAT, {0x03, 0x01, 0x2C, 0x00, 0x04, 0x3F, 0xC0, 0x00, 0x00}},
      {1, 65537, 5, 254.6, DT_UINT8, {0x03, 0x00, 0x01, 0x05, 0x01, 0xFF}},
      {1, 10, 0, 255.0, DT_UINT8, {0x03, 0x00, 0x0A, 0x00, 0x01, 0xFF}},
      {1, 10, 0, 2.5, DT_UINT8, {0x03, 0x00, 0x0A, 0x00, 0x01, 0x02}},
      {1, 10, 0, 3.5, DT_UINT8, {0x03, 0x00, 0x0A, 0x00, 0x01, 0x04}},
      {1, 10, 0, -0.0, DT_UINT8, {0x03, 0x00, 0x0A, 0x00, 0x01, 0x00}},
      {3, -1, 0xAB, 40000, DT_UINT16, {0x03, 0xFF, 0xFF, 0xAB, 0x02, 0x9C, 0x40}},
      {1, 10, 0, 65534.5, DT_UINT16, {0x03, 0x00, 0x0A, 0x00, 0x02, 0xFF, 0xFE}},
      {1, 10, 0, -2, DT_INT32, {0x03, 0x00, 0x0A, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE}},
      {1, 10, 0, -2.5, DT_INT32, {0x03, 0x00, 0x0A, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFE}},
      {1, 10, 0, 2147483647, DT_INT32, {0x03, 0x00, 0x0A, 0x00, 0x03, 0x7F, 0xFF, 0xFF, 0xFF}},
      {1, 10, 0, -2147483648.0, DT_INT32, {0x03, 0x00, 0x0A, 0x00, 0x03, 0x80, 0x00, 0x00, 0x00}},
      {1, 10, 0, 3, DT_INTERFACE, {0x03, 0x00, 0x0A, 0x00, 0xFF, 0x03}},
      {1, 10, 0, -2.25, DT_FLOAT, {0x03, 0x00, 0x0A, 0x00, 0x04, 0xC0, 0x10, 0x00, 0x00}},
      // Whatever a single holds is sent, infinity and NaN as such.
      {1, 10, 0, 3.4e38, DT_FLOAT, {0x03, 0x00, 0x0A, 0x00, 0x04, 0x7F, 0x7F, 0xC9, 0x9E}},
      {1, 10, 0, inf, DT_FLOAT, {0x03, 0x00, 0x0A, 0x00, 0x04, 0x7F, 0x80, 0x00, 0x00}},
      {1, 10, 0, nan, DT_FLOAT, {0x03, 0x00, 0x0A, 0x00, 0x04, 0x7F, 0xC0, 0x00, 0x00}},
  };
  for (const NumericCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " as type " << c.type);
    // Earlier sends stay in the recording, and the check below expects a list of exactly one, so
    // each case has to start from an empty one.
    driver_->ClearCalls();
    ASSERT_EQ(dp_->WritePacketNumeric(c.base_station, c.tag, c.status, c.value, c.type), S_OK);
    // Comparing the whole list also proves that one call makes one send, through the base station
    // given.
    EXPECT_EQ(Sent(), (std::vector<std::pair<std::int64_t, Bytes>>{{c.base_station, c.sent}}));
  }
}

// The euro sign U+20AC becomes the single byte 0x80, and U+00FF stays 0xFF. The emoji U+1F600
// takes two UTF-16 units but yields one "?". DT_NONE drops whatever text it is given and sends the
// five header bytes alone.
TEST_F(Transmission, StringPacketsCarryTheValueInTheAnsiCodePage) {
  const struct {
    const char16_t* value;
    Data_Type type;
    Bytes sent;
  } cases[] = {
      {u"", DT_NONE, {0x03, 0x00, 0x0A, 0x00, 0x00}},
      {u"ignored", DT_NONE, {0x03, 0x00, 0x0A, 0x00, 0x00}},
      {u"abc", DT_STRING, {0x03, 0x00, 0x0A, 0x00, 0x05, 0x61, 0x62, 0x63}},
      {u"\u20AC\u00FF", DT_BINARY, {0x03, 0x00, 0x0A, 0x00, 0x06, 0x80, 0xFF}},
      {u"\x01", DT_INTERFACE, {0x03, 0x00, 0x0A, 0x00, 0xFF, 0x01}},
      // No ANSI byte: "?", and the length is the bytes sent.
      {u"\u4E2D\U0001F600!", DT_STRING, {0x03, 0x00, 0x0A, 0x00, 0x05, '?', '?', '!'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    driver_->ClearCalls();
    // A view built from a bare pointer ends at the first zero character, so rows of this table
    // cannot hold one; the binary case after the loop covers that.
    Bstr value{std::u16string_view(c.value)};
    ASSERT_EQ(dp_->WritePacketString(2, 10, 0, value.get(), c.type), S_OK);
    EXPECT_EQ(Sent(), (std::vector<std::pair<std::int64_t, Bytes>>{{2, c.sent}}));
  }
  // Zero characters are part of a binary value.
  driver_->ClearCalls();
  // The explicit length 3 is what keeps the zero and the "b"; without it the view would end after
  // "a".
  Bstr binary{std::u16string_view(u"a\0b", 3)};
  ASSERT_EQ(dp_->WritePacketString(2, 10, 0, binary.get(), DT_BINARY), S_OK);
  EXPECT_EQ(Sent()[0].second, (Bytes{0x03, 0x00, 0x0A, 0x00, 0x06, 'a', 0, 'b'}));
  driver_->ClearCalls();
  ASSERT_EQ(dp_->WritePacketString(2, 10, 0, nullptr, DT_STRING), S_OK) << "a null string is empty";
  EXPECT_EQ(Sent()[0].second, (Bytes{0x03, 0x00, 0x0A, 0x00, 0x05}));
}

// Each refused call must give its own HRESULT and leave an error description behind. 255.4 and
// -0.4 would round into range yet are refused. DT_INTERFACE shares the one-byte limit and even the
// message of DT_UINT8.
TEST_F(Transmission, DisallowedTypesAndValuesOutOfRangeFailAndSendNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* kStringTypes = "Invalid DataType! Type must be DT_STRING or DT_BINARY or DT_NONE!";
  const char* kNumericTypes = "Invalid DataType! Type must be DT_UINT8, DT_UINT16, DT_INT32 or DT_FLOAT!";
  const struct {
    bool numeric;
    double value;
    // Held as a LONG so that rows can name types outside the enumeration, such as 7 and -1; it is
    // cast just before the call.
    LONG type;
    std::uint32_t hr;
    const char* description;
  } cases[] = {
      {false, 0, DT_FLOAT, 0x800403EB, kStringTypes},
      {false, 0, DT_UINT8, 0x800403EB, kStringTypes},
      {false, 0, 7, 0x800403EB, kStringTypes},
      {true, 1, DT_STRING, 0x800403EB, kNumericTypes},
      {true, 1, DT_NONE, 0x800403EB, kNumericTypes},
      {true, 1, DT_BINARY, 0x800403EB, kNumericTypes},
      {true, 1, -1, 0x800403EB, kNumericTypes},
      // The range is tested before rounding.
      {true, 255.4, DT_UINT8, 0x800403EC, "Value invalid for DT_UINT8!"},
      {true, -0.4, DT_UINT8, 0x800403EC, "Value invalid for DT_UINT8!"},
      {true, nan, DT_UINT8, 0x800403EC, "Value invalid for DT_UINT8!"},
      {true, 256, DT_INTERFACE, 0x800403EC, "Value invalid for DT_UINT8!"},
      {true, 65535.5, DT_UINT16, 0x800403EC, "Value invalid for DT_UINT16!"},
      {true, -1, DT_UINT16, 0x800403EC, "Value invalid for DT_UINT16!"},
      {true, nan, DT_UINT16, 0x800403EC, "Value invalid for DT_UINT16!"},
      {true, 2147483648.0, DT_INT32, 0x800403EC, "Value invalid for DT_INT32!"},
      {true, 2147483647.5, DT_INT32, 0x800403EC, "Value invalid for DT_INT32!"},
      {true, -2147483648.5, DT_INT32, 0x800403EC, "Value invalid for DT_INT32!"},
      {true, nan, DT_INT32, 0x800403EC, "Value invalid for DT_INT32!"},
      // Finite, yet beyond a single: it would travel as infinity.
      {true, 1e39, DT_FLOAT, 0x800403EC, "Value invalid for DT_FLOAT!"},
      {true, -1e300, DT_FLOAT, 0x800403EC, "Value invalid for DT_FLOAT!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.description << " " << c.value);
    const auto type = static_cast<Data_Type>(c.type);
    // String rows pass a null string, which is valid on its own, so the type alone causes the
    // failure and the row's value goes unused.
    const HRESULT hr = c.numeric ? dp_->WritePacketNumeric(1, 10, 0, c.value, type)
                                 : dp_->WritePacketString(1, 10, 0, nullptr, type);
    // HRESULT is signed and these codes have the top bit set, so both sides are compared as
    // unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(hr), c.hr);
    auto error = com::TakeErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, c.description);
    EXPECT_EQ(error->source, "Telquin.DataProvider");
  }
  // Nothing clears the recording inside the loop, so this one check covers every case above.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Transmission, TheDriversResultIsKeptButNeverReported) {
  // The scripted 0x1234 must end up in DriverResult while the caller still sees S_OK.
  driver_->ScriptReplies("WRITEPACKET", {zebrec::Reply::Returning(0x1234)});
  EXPECT_EQ(dp_->WritePacketNumeric(1, 1, 0, 1, DT_UINT8), S_OK);
  EXPECT_EQ(dp_->DriverResult, 0x1234);
}

// Makes the call the way a script does, by name and then through Invoke, to see a failing HRESULT
// turned into exception details.
TEST_F(Transmission, ErrorsReachLateBoundClientsAsExceptions) {
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"WritePacketNumeric");
  ASSERT_EQ(dp_->GetIDsOfNames(GUID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT args[5];
  for (VARIANT& a : args) VariantInit(&a);
  // In reverse order: DataType, Value, Status, DataTag, BaseStation.
  args[0].vt = VT_I4, args[0].lVal = DT_UINT8;
  // 300 is above the 255 a DT_UINT8 can hold, so the call is refused.
  args[1].vt = VT_R8, args[1].dblVal = 300;
  args[2].vt = VT_UI1, args[2].bVal = 0;
  args[3].vt = VT_I4, args[3].lVal = 1;
  args[4].vt = VT_UI1, args[4].bVal = 1;
  // Five positional arguments and no named ones.
  DISPPARAMS params{args, nullptr, 5, 0};
  EXCEPINFO excep{};
  // Invoke itself returns DISP_E_EXCEPTION; the method's own code has to be read from scode.
  EXPECT_EQ(dp_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, static_cast<SCODE>(0x800403EC));
  EXPECT_EQ(Utf8FromBstr(excep.bstrDescription), "Value invalid for DT_UINT8!");
  // The caller of Invoke owns these strings. SysFreeString accepts null, so a field left unset
  // does no harm.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);

  // Only the value changes, to 200 (0xC8); the rest of the argument array is used again. This time
  // no EXCEPINFO is passed, which a caller is allowed to do.
  args[1].dblVal = 200;
  EXPECT_EQ(dp_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Sent().back().second, (Bytes{0x03, 0x00, 0x01, 0x00, 0x01, 0xC8}));
}

}  // namespace
