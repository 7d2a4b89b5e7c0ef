// Packet reception: the driver callback, decoding of every data type under
// both decimal separators, the per-tag store, PacketArrived with its
// by-reference cells, ReadPacket and ReadPacketEx, and TriggerEvent called by
// a client with an array of its own.
#include <locale.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "packet_fixture.h"
#include "platform/messages.h"

namespace {

using namespace packettest;
using Reception = PacketFixture;

// Pins the thread's numeric locale; skips when none with a comma is installed.
class NumericLocale {
 public:
  // Takes "C" for the point, or the first installed of three comma locales. With a null base,
  // newlocale fills the other categories from "C". If none can be created, locale_ stays null and
  // the thread keeps its locale, so callers must ask ok() before relying on the separator.
  explicit NumericLocale(bool comma) {
    if (!comma) {
      locale_ = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    } else {
      for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if ((locale_ = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
    }
    if (locale_) previous_ = uselocale(locale_);
  }
  ~NumericLocale() {
    // The thread has to leave the locale before it is freed, since freeing one still in use is
    // undefined. A null locale_ means nothing was switched, so there is nothing to put back.
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  bool ok() const { return locale_ != nullptr; }

 private:
  locale_t locale_ = nullptr;
  locale_t previous_ = nullptr;
};

struct DecodeCase {
  const char* what;
  BYTE type;
  Bytes value;
  const char* dot;    // value text with "." as the decimal separator
  const char* comma;  // and with ","
};

// Values are big-endian. A float text with a point runs one character longer than the one with a
// comma: 1.5 gives "1.500000" but "1,50000", and 1234567 keeps a trailing point but no trailing
// comma. DT_INT32 turns to seven significant digits and an exponent at 10000000, while 9999999
// stays plain; 16777217 has no exact single-precision form and reads "1.677722E+07".
const DecodeCase kDecodeCases[] = {
    {"float 1.5", DT_FLOAT, {0x3F, 0xC0, 0x00, 0x00}, "1.500000", "1,50000"},
    {"float 123.456", DT_FLOAT, {0x42, 0xF6, 0xE9, 0x79}, "123.4560", "123,456"},
    {"float -2.25", DT_FLOAT, {0xC0, 0x10, 0x00, 0x00}, "-2.250000", "-2,25000"},
    {"float 0.001234", DT_FLOAT, {0x3A, 0xA1, 0xBE, 0x2B}, "0.0012340", "0,001234"},
    {"float -0.5", DT_FLOAT, {0xBF, 0x00, 0x00, 0x00}, "-0.500000", "-0,50000"},
    {"float 1234567", DT_FLOAT, {0x49, 0x96, 0xB4, 0x38}, "1234567.", "1234567"},
    // The cut never takes integer digits away.
    {"float 12345678", DT_FLOAT, {0x4B, 0x3C, 0x61, 0x4E}, "12345678", "12345678"},
    {"float 123456792", DT_FLOAT, {0x4C, 0xEB, 0x79, 0xA3}, "123456792", "123456792"},
    {"float -123456792", DT_FLOAT, {0xCC, 0xEB, 0x79, 0xA3}, "-123456792", "-123456792"},
    {"float NaN", DT_FLOAT, {0x7F, 0xC0, 0x00, 0x00}, "NaN", "NaN"},
    {"float -infinity", DT_FLOAT, {0xFF, 0x80, 0x00, 0x00}, "-Infinity", "-Infinity"},
    {"uint8 200", DT_UINT8, {0xC8}, "200", "200"},
    {"uint16 40000", DT_UINT16, {0x9C, 0x40}, "40000", "40000"},
    {"int32 -2", DT_INT32, {0xFF, 0xFF, 0xFF, 0xFE}, "-2", "-2"},
    {"int32 9999999", DT_INT32, {0x00, 0x98, 0x96, 0x7F}, "9999999", "9999999"},
    {"int32 10000000", DT_INT32, {0x00, 0x98, 0x96, 0x80}, "1E+07", "1E+07"},
    {"int32 12345678", DT_INT32, {0x00, 0xBC, 0x61, 0x4E}, "1.234568E+07", "1,234568E+07"},
    {"int32 16777217 (single precision)", DT_INT32, {0x01, 0x00, 0x00, 0x01}, "1.677722E+07",
     "1,677722E+07"},
    {"int32 100000000", DT_INT32, {0x05, 0xF5, 0xE1, 0x00}, "1E+08", "1E+08"},
    {"int32 minimum", DT_INT32, {0x80, 0x00, 0x00, 0x00}, "-2.147484E+09", "-2,147484E+09"},
    {"none", DT_NONE, {}, "", ""},
};

class Decoding : public PacketFixture, public ::testing::WithParamInterface<bool> {};

// Sends each row as a packet and compares its text in two places, the store through Read and the
// raised event. Both must give the same string, so a decoding change that reaches just one of the
// two paths fails here.
TEST_P(Decoding, EveryDataTypeReadsAsItsDocumentedValueText) {
  const bool comma = GetParam();
  NumericLocale locale(comma);
  if (!locale.ok()) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // Every row gets a tag of its own, so Read cannot answer with a value that an earlier row left
  // in the store.
  std::uint16_t tag = 0x1234;
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    sink_.arrivals.clear();
    Receive(Received(1, 3, tag, 0, c.type, c.value));
    const std::string expected = comma ? c.comma : c.dot;
    EXPECT_EQ(Read(tag), expected);
    ASSERT_EQ(sink_.arrivals.size(), 1u);
    EXPECT_EQ(sink_.arrivals[0].value, expected);
    EXPECT_EQ(sink_.arrivals[0].tag, tag);
    ++tag;
  }
}

INSTANTIATE_TEST_SUITE_P(Separators, Decoding, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Comma" : "Point"; });

TEST_F(Reception, TheDocumentedFloatPacketIsStoredUnderItsTagAndRaised) {
  // By index: 2 is the base station, 3 the kind, 4 and 5 the tag with its high byte first (0x12 *
  // 256 + 0x34 = 4660), 6 the status, 7 the type, 8 to 11 the value, 12 the signal and 13 the CV.
  Receive({0, 0, 1, 0x03, 0x12, 0x34, 0, 0x04, 0x3F, 0xC0, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(Read(4660), "1.500000");
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals[0].tag, 4660);
  EXPECT_EQ(sink_.arrivals[0].value, "1.500000");
}

// A numeric packet has 8 header bytes, the value and 4 trailing bytes: 13 in all for DT_UINT8, 14
// for DT_UINT16, 16 for DT_INT32 and DT_FLOAT. Another length cannot be decoded, yet the packet
// still counts: its status is stored and the event is raised, with empty text.
TEST_F(Reception, ANumericValueOfTheWrongLengthIsStoredAndRaisedAsEmptyText) {
  const struct {
    BYTE type;
    Bytes value;
  } cases[] = {
      {DT_UINT8, {7, 7}},           // 14 bytes
      {DT_UINT16, {7}},             // 13
      {DT_INT32, {1, 2, 3}},        // 15
      {DT_FLOAT, {1, 2, 3, 4, 5}},  // 17
  };
  std::uint16_t tag = 40;
  for (const auto& c : cases) {
    // This packet carries status 0 and the next one status 9, so reading back 9 proves that the
    // malformed packet replaced what was stored. Both raise an event, hence 8 arrivals for 4
    // cases.
    Receive(Received(1, 3, tag, 0, c.type, {9}));  // something stored before
    Receive(Received(1, 3, tag, 9, c.type, c.value));
    EXPECT_EQ(Read(tag), "") << int(c.type);
    BYTE status = 0;
    SHORT rssi, cv;
    VARIANT_BOOL low, error;
    Bstr value;
    dp_->get_ReadPacketEx(tag, 1000, &status, &rssi, &cv, &low, &error, value.out());
    EXPECT_EQ(status, 9) << "stored";
    ++tag;
  }
  EXPECT_EQ(sink_.arrivals.size(), 8u);
}

// The text covers indices 8 to 124 whatever the value's own length. Here 4 value bytes and 4
// trailing bytes make the first 8 characters, and zeros the other 109. A zero does not end the
// text, as the binary packet that starts with 0x00 shows too.
TEST_F(Reception, StringAndBinaryValuesAreThe117CharactersFromIndex8) {
  // The string, the packet's trailing bytes, then the buffer's zero filler.
  Bytes packet = Received(1, 3, 77, 0, DT_STRING, {'a', 'b', 'c', 0x80}, {0xF6, 0x10, 0x20, 0x30});
  Receive(packet);
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  const std::u16string& text = sink_.arrivals[0].value16;
  ASSERT_EQ(text.size(), 117u);
  EXPECT_EQ(text.substr(0, 8), (std::u16string{u'a', u'b', u'c', u'\u20AC', 0xF6, 0x10, 0x20, 0x30}))
      << "bytes become characters through the ANSI code page";
  EXPECT_EQ(text.substr(8), std::u16string(109, u'\0'));

  sink_.arrivals.clear();
  Bytes binary = Received(1, 3, 78, 0, DT_BINARY, {0x00, 0xFF, 0x81});
  Receive(binary);
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals[0].value16.size(), 117u);
  EXPECT_EQ(sink_.arrivals[0].value16.substr(0, 3), (std::u16string{0, 0xFF, 0x81}));
}

// The RSSI is the signal byte, taken as signed, minus 45: 0xF6 is -10 and gives -55, 0x80 is -128
// and gives -173, 0x7F gives 82. The CV is the low seven bits of its byte, so 0xFF gives 127 and
// 0x85 gives 5. In the kind byte, bit 6 means battery low and bit 7 error: 0x43 sets the first
// alone, 0xA3 the second alone.
TEST_F(Reception, SignalCvAndFlagsAreReadAtTheirFixedIndices) {
  const struct {
    BYTE kind;
    Bytes value;
    Bytes trailer;
    SHORT rssi, cv;
    VARIANT_BOOL low, error;
  } cases[] = {
      // 16 bytes: index 12 and 13 follow the value.
      {0x03, {0, 0, 0, 1}, {0xF6, 0xFF, 0, 0}, -55, 127, VARIANT_FALSE, VARIANT_FALSE},
      {0xC3, {0, 0, 0, 1}, {0x10, 0x85, 0, 0}, -29, 5, VARIANT_TRUE, VARIANT_TRUE},
      {0x43, {0, 0, 0, 1}, {0x80, 0x00, 0, 0}, -173, 0, VARIANT_TRUE, VARIANT_FALSE},
      {0xA3, {0, 0, 0, 1}, {0x7F, 0x00, 0, 0}, 82, 0, VARIANT_FALSE, VARIANT_TRUE},  // bit 5 ignored
  };
  std::uint16_t tag = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(tag);
    sink_.arrivals.clear();
    Receive(Received(4, c.kind, tag, 0x5A, DT_INT32, c.value, c.trailer));
    ASSERT_EQ(sink_.arrivals.size(), 1u);
    const Arrival& a = sink_.arrivals[0];
    EXPECT_EQ(a.base_station, 4);
    EXPECT_EQ(a.status, 0x5A);
    EXPECT_EQ(a.rssi, c.rssi);
    EXPECT_EQ(a.cv, c.cv);
    EXPECT_EQ(a.batt_low, c.low);
    EXPECT_EQ(a.error, c.error);
    ++tag;
  }
  // 13 bytes: the signal is the last byte, the CV the buffer's zero filler.
  sink_.arrivals.clear();
  Receive(Received(1, 3, 600, 0, DT_UINT8, {42}, {1, 2, 3, 0xF6}));
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals[0].value, "42");
  EXPECT_EQ(sink_.arrivals[0].rssi, -55);
  EXPECT_EQ(sink_.arrivals[0].cv, 0);
}

// A packet of another kind is dropped before its base station is noted, one of an undecodable type
// after that but before the value is stored or an event raised.
TEST_F(Reception, OtherKindsAreIgnoredAndTypes7To15OnlyNoteTheBaseStation) {
  Receive(Received(1, 3, 900, 0, DT_UINT8, {1}));
  sink_.arrivals.clear();
  Receive(Received(9, 0x04, 900, 0, DT_UINT8, {2}));  // kind 4
  Receive(Received(9, 0x1F, 900, 0, DT_UINT8, {2}));  // kind 31
  EXPECT_EQ(dp_->Tags->TagBaseStation[900], 1) << "another kind touches nothing";
  for (BYTE type : {7, 8, 14, 15, 0xFF, 0xF7}) {
    // The base station sent equals the type byte, so each round expects a number the previous one
    // did not leave. 0xFF and 0xF7 count as types 15 and 7, because their high bits are ignored.
    Receive(Received(static_cast<BYTE>(type), 3, 900, 0, type, {2}));
    EXPECT_EQ(dp_->Tags->TagBaseStation[900], type) << "the base station is noted";
  }
  EXPECT_TRUE(sink_.arrivals.empty());
  EXPECT_EQ(Read(900), "1") << "the value stays";
  // Only bits 0 to 3 of the type byte count: 0x11 is DT_UINT8.
  Receive(Received(1, 3, 901, 0, 0x11, {5}));
  EXPECT_EQ(Read(901), "5");
}

// first_ answers to instance 1 and dp_ to instance 2. Both sinks are counted after each of the
// first two calls, so a packet reaching the wrong provider, or both, would show. Unknown
// instances, a zero length and null pointers must then leave both counts at 1.
TEST_F(Reception, EachInstanceNumberReachesItsOwnProvider) {
  Sink& first_sink = AddSink(first_);
  const Bytes packet = Received(1, 3, 10, 0, DT_UINT8, {11});
  Callback(packet, 1);
  EXPECT_EQ(first_sink.arrivals.size(), 1u);
  EXPECT_TRUE(sink_.arrivals.empty());
  Callback(packet, 2);
  EXPECT_EQ(first_sink.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals.size(), 1u);
  Callback(packet, 3);  // nobody: nothing happens
  Callback(packet, 0);
  Callback(packet, 2, 0);  // no bytes
  std::int32_t count = 13, instance = 2;
  std::uint8_t* none = nullptr;
  PacketCallback(&none, &count, &instance);
  PacketCallback(nullptr, &count, &instance);
  EXPECT_EQ(first_sink.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals.size(), 1u);
}

// Deliver alone raises nothing: decoding waits until this thread runs its messages. The two
// packets then arrive in the order they were posted.
TEST_F(Reception, PacketsPostedByTheDriverArriveOnTheInitialisingThread) {
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 20, 0, DT_UINT16, {0x9C, 0x40})));
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 21, 0, DT_UINT8, {3})));
  EXPECT_TRUE(sink_.arrivals.empty()) << "not before the thread handles its messages";
  platform::ProcessPendingMessages();
  ASSERT_EQ(sink_.arrivals.size(), 2u);
  EXPECT_EQ(sink_.arrivals[0].value, "40000");
  EXPECT_EQ(sink_.arrivals[1].tag, 21);
}

TEST_F(Reception, ADriverReportingMoreThanTheBufferHasTheRestCutOff) {
  // Exactly as many bytes as reported: a read beyond them would be caught.
  Bytes big(300);
  // The filler stays between 0x20 and 0x79, plain ASCII, so each expected character equals its
  // byte. The kind, tag and type are written after this loop because it covers their indices too.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(0x20 + i % 90);
  big[3] = 3, big[4] = 0, big[5] = 50, big[7] = DT_STRING;
  Receive(big);
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  const std::u16string& text = sink_.arrivals[0].value16;
  ASSERT_EQ(text.size(), 117u);
  for (std::size_t i = 0; i < text.size(); ++i) ASSERT_EQ(text[i], big[8 + i]) << i;

  // A float packet reported as 200 bytes is no 16-byte packet.
  Bytes f = Received(1, 3, 51, 0, DT_FLOAT, {0x3F, 0xC0, 0, 0});
  // The value bytes still spell 1.5, but the reported length of 200 instead of 16 rules the packet
  // out as a float.
  f.resize(200);
  Receive(f);
  EXPECT_EQ(Read(51), "");

  // Fewer bytes than the packet needs: the buffer's zeros stand in.
  Receive(Bytes{0, 0, 1, 3, 0, 52, 7, DT_FLOAT});
  EXPECT_EQ(Read(52), "");
  EXPECT_EQ(sink_.arrivals.back().status, 7);
  EXPECT_EQ(sink_.arrivals.back().rssi, -45);
}

// Arguments arrive in reverse, as IDispatch passes them: a[7] is the first parameter, the base
// station, and a[0] the last, the error flag. The cells are read back after the event, so what the
// sink writes there is stored, while the tag and the text in the store remain the decoded ones.
TEST_F(Reception, SinkChangesLandInTheStoreExceptTagAndValue) {
  sink_.handler = [](VARIANT* a) {
    *a[7].pbVal = 9;  // BaseStation
    *a[6].plVal = 4242;
    // A by-reference BSTR cell hands the sink the string itself: the old one must be freed before
    // the pointer is overwritten, or it leaks.
    SysFreeString(*a[5].pbstrVal);
    *a[5].pbstrVal = SysAllocString(u"changed");
    *a[4].pbVal = 0x77;  // Status
    *a[3].piVal = -1;    // RSSI
    *a[2].piVal = 99;    // CV
    *a[1].pboolVal = VARIANT_TRUE;
    *a[0].pboolVal = VARIANT_TRUE;
  };
  Receive(Received(1, 3, 300, 1, DT_UINT8, {8}, {0, 0, 0, 0x10}));
  ASSERT_EQ(sink_.arrivals.size(), 1u);
  EXPECT_EQ(sink_.arrivals[0].types,
            (std::vector<VARTYPE>{VT_BYREF | VT_UI1, VT_BYREF | VT_I4, VT_BYREF | VT_BSTR,
                                  VT_BYREF | VT_UI1, VT_BYREF | VT_I2, VT_BYREF | VT_I2,
                                  VT_BYREF | VT_BOOL, VT_BYREF | VT_BOOL}));
  BYTE status = 0;
  SHORT rssi = 0, cv = 0;
  VARIANT_BOOL low = VARIANT_FALSE, error = VARIANT_FALSE;
  Bstr value;
  ASSERT_EQ(dp_->get_ReadPacketEx(300, 1000, &status, &rssi, &cv, &low, &error, value.out()), S_OK);
  EXPECT_EQ(value.Utf8(), "8") << "the value's change is lost";
  EXPECT_EQ(status, 0x77);
  EXPECT_EQ(rssi, -1);
  EXPECT_EQ(cv, 99);
  EXPECT_EQ(low, VARIANT_TRUE);
  EXPECT_EQ(error, VARIANT_TRUE);
  EXPECT_EQ(dp_->Tags->TagBaseStation[300], 9);
  EXPECT_EQ(Read(4242), "") << "the tag's change is lost";

  // A second sink sees what the first one left.
  Sink& second = AddSink(dp_);
  // The first sink's handler is still set, and both sinks are given the same cells in turn. The
  // second therefore records tag 4242 and "changed" instead of 301 and "8".
  Receive(Received(1, 3, 301, 1, DT_UINT8, {8}));
  ASSERT_EQ(second.arrivals.size(), 1u);
  EXPECT_EQ(second.arrivals[0].value, "changed");
  EXPECT_EQ(second.arrivals[0].tag, 4242);
  EXPECT_EQ(second.arrivals[0].status, 0x77);
}

TEST_F(Reception, EveryEventHandsItsOwnValueWhateverSinksDidWithEarlierOnes) {
  // What a sink may do with the value it gets by reference; the next packet's
  // value must arrive whole either way.
  BSTR taken = nullptr;
  const std::vector<std::pair<const char*, std::function<void(VARIANT*)>>> handlers = {
      {"reads it", [](VARIANT*) {}},
      {"writes into it", [](VARIANT* a) { (*a[5].pbstrVal)[0] = u'#'; }},
      {"reallocates it longer", [](VARIANT* a) {
         const std::u16string longer(300, u'L');
         SysReAllocStringLen(a[5].pbstrVal, longer.data(), 300);
       }},
      {"replaces it", [](VARIANT* a) {
         SysFreeString(*a[5].pbstrVal);
         *a[5].pbstrVal = SysAllocString(u"other");
       }},
      {"takes it", [&taken](VARIANT* a) {
         // Frees what an earlier call took, null the first time, which SysFreeString accepts. The
         // exchange leaves null in the cell, so ownership of the string passes to the test, which
         // frees it at the end.
         SysFreeString(taken);
         taken = std::exchange(*a[5].pbstrVal, nullptr);
       }},
      {"feeds a packet in", [this](VARIANT* a) {
         // Feeding a packet raises the event again from inside the handler; without this check on
         // the tag it would call itself without end.
         if (*a[6].plVal == 0x77) return;  // the nested one
         Receive(Received(1, 3, 0x77, 0, DT_UINT16, {0x9C, 0x40}));
       }},
  };
  BYTE v = 10;
  // A round sends v under tag 300 with the handler active, then a string and v + 1 with no
  // handler. The last two show whether the handler's treatment of the first string spoilt later
  // ones. v runs from 10 to 60 in tens, so the fifth handler takes "50".
  for (const auto& [what, handler] : handlers) {
    sink_.handler = handler;
    sink_.arrivals.clear();
    Receive(Received(1, 3, 300, 0, DT_UINT8, {v}));
    sink_.handler = nullptr;
    Receive(Received(1, 3, 301, 0, DT_STRING, {'a', 'b', 'c'}));
    Receive(Received(1, 3, 302, 0, DT_UINT8, {static_cast<BYTE>(v + 1)}));
    // A round brings three arrivals, or four with the nested packet, which is why the later ones
    // are counted from the end.
    ASSERT_GE(sink_.arrivals.size(), 3u) << what;
    const auto& last = sink_.arrivals;
    EXPECT_EQ(last.front().value, std::to_string(v)) << what;
    EXPECT_EQ(last[last.size() - 2].value16.substr(0, 3), u"abc") << what;
    EXPECT_EQ(last[last.size() - 2].value16.size(), 117u) << what;
    EXPECT_EQ(last.back().value, std::to_string(v + 1)) << what;
    EXPECT_EQ(Read(300), std::to_string(v)) << what;
    v = static_cast<BYTE>(v + 10);
  }
  EXPECT_EQ(Read(0x77), "40000") << "the nested packet";
  EXPECT_EQ(ViewOfBstr(taken), u"50") << "a value taken stays the sink's";
  SysFreeString(taken);
}

// First one sink fails, and the other sink and the store must still get the value. Then a handler
// tears down the provider whose event is being raised; Receive has to return normally although the
// references the fixture held are gone by then.
TEST_F(Reception, AFailingOrReleasingHandlerLosesNothingForOthers) {
  sink_.result = E_FAIL;
  Sink& second = AddSink(dp_);
  Receive(Received(1, 3, 5, 0, DT_UINT8, {1}));
  EXPECT_EQ(second.arrivals.size(), 1u);
  EXPECT_EQ(Read(5), "1");
  EXPECT_FALSE(com::TakeErrorInfo()) << "nothing is reported back to the driver";

  // A handler that terminates its provider and lets it go.
  DataProvider* dp = dp_;
  sink_.result = S_OK;
  sink_.handler = [&, dp](VARIANT*) {
    for (auto& [point, cookie] : connections_) {
      point->Unadvise(cookie);
      point->Release();
    }
    connections_.clear();
    dp->CloseConnection();
    dp->Release();
    dp_ = nullptr;
  };
  Receive(Received(1, 3, 6, 0, DT_UINT8, {1}));
  EXPECT_EQ(dp_, nullptr);
  EXPECT_EQ(ProviderForInstance(2), nullptr);
}

// An age equal to the limit still counts: at 1000 ms a limit of 1000 gives "8", at 1001 ms empty
// text. Nothing is removed, so a larger limit brings the value back. The test moves the clock
// itself through now_ms.
TEST_F(Reception, ReadPacketAnswersWhileTheValueIsYoungEnough) {
  Receive(Received(1, 0xC3, 1000, 6, DT_UINT8, {8}, {0, 0, 0, 0xF6}));
  now_ms += 1000;
  EXPECT_EQ(Read(1000, 1000), "8");
  EXPECT_EQ(Read(1000 + 65536, 1000), "8") << "the low 16 bits of the tag count";
  now_ms += 1;
  EXPECT_EQ(Read(1000, 1000), "");
  EXPECT_EQ(Read(1000, 1001), "8") << "the value stays stored";

  now_ms += 60'000;
  BYTE status = 0;
  // cv starts at 7 because 0 is expected: the 13-byte packet has nothing at index 13, and the
  // getter must write that 0.
  SHORT rssi = 0, cv = 7;
  VARIANT_BOOL low = VARIANT_FALSE, error = VARIANT_FALSE;
  Bstr value;
  ASSERT_EQ(dp_->get_ReadPacketEx(1000, 1000, &status, &rssi, &cv, &low, &error, value.out()), S_OK);
  EXPECT_EQ(value.Utf8(), "");
  EXPECT_EQ(status, 6) << "the cells are filled whatever the age";
  EXPECT_EQ(rssi, -55);
  EXPECT_EQ(cv, 0);
  EXPECT_EQ(low, VARIANT_TRUE);
  EXPECT_EQ(error, VARIANT_TRUE);

  Receive(Received(1, 3, 65535, 0, DT_UINT8, {3}));
  EXPECT_EQ(Read(-1), "3");
  EXPECT_EQ(dp_->get_ReadPacket(1, 0, nullptr), E_POINTER);
}

// ---- TriggerEvent with a client's own array ----

SAFEARRAY* ByteArray(const Bytes& bytes, LONG lower_bound = 0) {
  // lower_bound is the index of the first byte, so bytes[0] becomes element lower_bound. The
  // caller owns the array and has to destroy it.
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, lower_bound, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(a);
  return a;
}

// The length and the array's bounds count separately: the length decides whether a numeric packet
// fits its type, as 14 does for DT_UINT16, and the bounds decide which indices hold data.
TEST_F(Reception, TriggerEventReadsAClientsArrayWithinItsBounds) {
  // A whole packet.
  SAFEARRAY* a = ByteArray(Received(2, 3, 70, 0, DT_UINT16, {0x9C, 0x40}));
  LONG length = 14;
  ASSERT_EQ(dp_->TriggerEvent(&a, &length), S_OK);
  EXPECT_EQ(Read(70), "40000");
  SafeArrayDestroy(a);

  // Eight bytes only: indices 8 to 13 read as 0.
  a = ByteArray({0, 0, 2, 3, 0, 71, 1, DT_FLOAT});
  // Claiming 16 makes this a well-formed float whose four value bytes are zeros, unlike the driver
  // packet reported as 8 bytes, which gives empty text.
  length = 16;
  ASSERT_EQ(dp_->TriggerEvent(&a, &length), S_OK);
  EXPECT_EQ(Read(71), "0.0000000");
  EXPECT_EQ(sink_.arrivals.back().rssi, -45);
  SafeArrayDestroy(a);

  // Indexed from 3: the indices before it read as 0 (base station 0).
  a = ByteArray({3, 0, 72, 5, DT_UINT8, 200, 0, 0, 0, 0xF6}, 3);
  length = 13;
  ASSERT_EQ(dp_->TriggerEvent(&a, &length), S_OK);
  EXPECT_EQ(Read(72), "200");
  EXPECT_EQ(sink_.arrivals.back().base_station, 0);
  EXPECT_EQ(sink_.arrivals.back().rssi, -55);
  SafeArrayDestroy(a);

  // The text runs to four before the array's end, however long it is.
  Bytes long_packet = Received(2, 3, 73, 0, DT_STRING, Bytes(200, 'x'));
  a = ByteArray(long_packet);
  length = static_cast<LONG>(long_packet.size());
  ASSERT_EQ(dp_->TriggerEvent(&a, &length), S_OK);
  EXPECT_EQ(sink_.arrivals.back().value, std::string(200, 'x'));
  SafeArrayDestroy(a);

  // A short array claims a long packet: no text to take.
  a = ByteArray({0, 0, 2, 3, 0, 74, 0, DT_STRING, 'a', 'b'});
  // With ten bytes the text would have to end at index 10 - 4 = 6, before its start at 8. The
  // claimed 129 does not lengthen it.
  length = 129;
  ASSERT_EQ(dp_->TriggerEvent(&a, &length), S_OK);
  EXPECT_EQ(sink_.arrivals.back().value, "");
  SafeArrayDestroy(a);
}

// Two kinds of refusal are kept apart: a null array or one of another element type is
// DISP_E_TYPEMISMATCH, a null argument pointer is E_POINTER. Neither raises an event.
TEST_F(Reception, TriggerEventRefusesWhatIsNoByteArray) {
  LONG length = 16;
  SAFEARRAY* none = nullptr;
  EXPECT_EQ(dp_->TriggerEvent(&none, &length), DISP_E_TYPEMISMATCH);
  auto error = com::TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source, "Telquin.DataProvider");
  EXPECT_NE(error->description.find("ByteArray"), std::string::npos) << error->description;

  SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 16);
  EXPECT_EQ(dp_->TriggerEvent(&longs, &length), DISP_E_TYPEMISMATCH);
  com::TakeErrorInfo();
  SafeArrayDestroy(longs);

  SAFEARRAY* bytes = ByteArray(Received(1, 3, 80, 0, DT_UINT8, {1}));
  EXPECT_EQ(dp_->TriggerEvent(nullptr, &length), E_POINTER);
  EXPECT_EQ(dp_->TriggerEvent(&bytes, nullptr), E_POINTER);
  SafeArrayDestroy(bytes);
  EXPECT_TRUE(sink_.arrivals.empty());
}

TEST_F(Reception, TriggerEventByDispatchTakesTheArrayByReference) {
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"TriggerEvent");
  ASSERT_EQ(dp_->GetIDsOfNames(GUID_NULL, &name, 1, 0, &id), S_OK);
  SAFEARRAY* a = ByteArray(Received(1, 3, 81, 0, DT_UINT8, {12}));
  LONG length = 13;
  // IDispatch takes arguments last first, so args[1] is the array and args[0] the length. Both
  // refer to local variables, which keep ownership, so the variants need no clearing.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_BYREF | VT_ARRAY | VT_UI1;
  args[1].pparray = &a;
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &length;
  DISPPARAMS params{args, nullptr, 2, 0};
  EXPECT_EQ(dp_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Read(81), "12");

  SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 13);
  args[1].vt = VT_BYREF | VT_ARRAY | VT_I4;
  args[1].pparray = &longs;
  EXPECT_EQ(dp_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_TYPEMISMATCH);
  SafeArrayDestroy(longs);
  SafeArrayDestroy(a);
}

}  // namespace
