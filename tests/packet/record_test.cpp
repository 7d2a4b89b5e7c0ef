// The packet core: what a received packet carries, typed once. The shared
// case table (cases.json) is read by these tests and by the Python client's,
// so every consumer is held to the same reading of the same bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packet/layout.h"
#include "packet/record.h"
#include "packet/value_text.h"
#include "platform/codepage.h"

namespace {

using packet::Kind;
using packet::Record;
using packet::TextEncoding;

// Splits on white space and reads each piece as hex, so "00 A1" gives two bytes and an empty
// string none. The trailing space that Hex leaves is harmless. A piece that is not hex makes stoul
// throw, which fails the test.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

// The view and the received length both end where the packet ends, so a field beyond the end has
// to come out as absent and not as a zero from a larger buffer.
Record Read(const std::vector<std::uint8_t>& bytes, TextEncoding encoding = TextEncoding::kCodePage) {
  Record record;
  packet::ReadRecord(packet::PacketBytes{bytes.data(), 0, bytes.size()}, static_cast<long>(bytes.size()),
                     encoding, record);
  return record;
}

std::string ValueText(const Record& record) {
  // AppendValueText adds to the string it is given, so it must start empty for the result to be
  // the value alone.
  std::string text;
  packet::AppendValueText(record.value, text);
  return text;
}

std::string Hex(const std::string& text) {
  std::string hex;
  // The bytes must be unsigned: a negative char would be widened to an int and print as FFFFFFC3
  // instead of C3. The buffer holds exactly two digits, the space and the terminator.
  for (unsigned char c : text) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X ", c);
    hex += byte;
  }
  return hex;
}

// A string packet as a device sends it: header, text, four trailing bytes.
std::vector<std::uint8_t> StringPacket(const std::string& text) {
  // The text starts at byte 8, counted from 0. After a four-byte text the trailer begins at byte
  // 12, which puts F6 and 05 where the signal and the CV are read.
  return Bytes("00 00 01 03 00 B1 00 05 " + Hex(text) + "F6 05 00 00");
}

TEST(PacketFields, SignalAndCvAreAbsentWhereThePayloadCoversThemOrThePacketEndsBefore) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool rssi, cv;
  };
  // The signal is read at byte 12 and the CV at byte 13, whatever the type. A 13-byte packet
  // therefore has only the signal, and "Doors", which fills bytes 8 to 12, covers the signal but
  // leaves byte 13. In the last case all bytes are 0x06, so the type byte also reads as 6, binary.
  const Case cases[] = {
      {"none, 12 bytes, ends before both", Bytes("00 00 01 03 00 A0 00 00 00 00 00 00"), false, false},
      {"uint8, 13 bytes, ends before the CV", Bytes("00 00 01 03 00 10 00 01 07 00 00 00 F6"), true, false},
      {"uint16, 14 bytes", Bytes("00 00 01 03 00 10 00 02 9C 40 00 00 F6 05"), true, true},
      {"float, 16 bytes", Bytes("00 00 01 03 12 34 00 04 3F C0 00 00 F6 05 00 00"), true, true},
      {"a four-byte text ends before the signal", StringPacket("Door"), true, true},
      {"a five-byte text covers the signal only", StringPacket("Doors"), false, true},
      {"a long text covers both", StringPacket("Door open"), false, false},
      {"a 129-byte binary payload covers both", std::vector<std::uint8_t>(129, 0x06), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Record r = Read(c.bytes);
    EXPECT_EQ(r.rssi.has_value(), c.rssi);
    EXPECT_EQ(r.link_quality.has_value(), c.cv);
  }
  // Where it is carried, the signal byte 0xF6 is -55 dBm and CV 5.
  const Record r = Read(StringPacket("Door"));
  EXPECT_EQ(r.rssi, -55);
  EXPECT_EQ(r.link_quality, 5);
}

// Invalid UTF-8 becomes one U+FFFD for each bad byte, not one for each sequence: the cut E2 82
// gives two and the surrogate ED A0 80 three. The letter after a bad run is kept.
TEST(PacketValue, AStringIsTextInTheChosenEncodingAndNeverBreaksUtf8) {
  // The literal is split before the e because that is a hex digit, which \x9F would otherwise take
  // in.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";  // "Grüße €" as a device sends it
  EXPECT_EQ(ValueText(Read(StringPacket(utf8), TextEncoding::kUtf8)), "Grüße €");
  // Under the code page each byte is a character of its own, so C3 BC reads as two and the three
  // bytes of the euro sign as three.
  EXPECT_EQ(ValueText(Read(StringPacket(utf8), TextEncoding::kCodePage)), "GrÃ¼ÃŸe â‚¬");
  // A lone continuation byte, a cut sequence, an overlong form, a surrogate.
  EXPECT_EQ(ValueText(Read(StringPacket("a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80"), TextEncoding::kUtf8)),
            "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD");
}

TEST(PacketValue, TextEncodingsAreNamedAsTheSettingTakesThem) {
  EXPECT_EQ(packet::TextEncodingNamed("cp1252"), TextEncoding::kCodePage);
  EXPECT_EQ(packet::TextEncodingNamed("utf-8"), TextEncoding::kUtf8);
  EXPECT_EQ(packet::TextEncodingNamed("UTF8"), TextEncoding::kUtf8);
  // An unknown name gives no encoding rather than a default, so the caller can tell a wrong
  // setting from a chosen one.
  EXPECT_EQ(packet::TextEncodingNamed("latin1"), std::nullopt);
}

TEST(PacketTypes, NamesReadBackToTheirTypes) {
  const char* names[] = {"none", "uint8", "uint16", "int32", "float", "string", "binary"};
  // A name's place in the array is its type number, and the loop checks the mapping both ways.
  for (int type = 0; type <= 6; ++type) {
    EXPECT_EQ(packet::DataTypeName(type), names[type]);
    EXPECT_EQ(packet::DataTypeNamed(names[type]), type);
  }
  EXPECT_EQ(packet::DataTypeName(7), "");
  EXPECT_EQ(packet::DataTypeName(255), "") << "commands carry no data";
  // Type 255 has a size of 1 although it has no name. A string, type 5, has no fixed size, which
  // is told by -1; a caller must check for that before using the size.
  EXPECT_EQ(packet::FixedValueSize(255), 1);
  EXPECT_EQ(packet::FixedValueSize(5), -1);
}

TEST(PacketRecord, ALateArrivalIsOneMoreThanASecondAfterTheStationsTime) {
  Record r;
  r.time = packet::Time(std::chrono::seconds(1000));
  // The offsets are milliseconds. Exactly 1000 is still on time and 1001 is late. An arrival more
  // than a second before the station's time counts as well, so it is the size of the gap that
  // matters, not its sign.
  for (auto [late, expected] : {std::pair{0, false}, {1000, false}, {1001, true}, {30000, true}, {-1001, true}}) {
    r.arrival = r.time + std::chrono::milliseconds(late);
    EXPECT_EQ(packet::ArrivedLate(r), expected) << late << " ms";
  }
}

// ---- The case table every consumer is tested against ----

nlohmann::json Cases() {
  // The path comes from a macro. If the file does not open, the EXPECT names it before parse
  // throws on the empty input.
  std::ifstream in(TELQUIN_PACKET_CASES);
  EXPECT_TRUE(in) << TELQUIN_PACKET_CASES;
  return nlohmann::json::parse(in);
}

TEST(PacketCases, EveryCaseReadsAsTheTableSays) {
  const nlohmann::json cases = Cases();
  // Without this an empty table would pass, since the loop would check nothing.
  ASSERT_FALSE(cases["cases"].empty());
  for (const auto& c : cases["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes = Bytes(c["packet"]);
    const Record r = Read(bytes);
    EXPECT_EQ(r.station, c["station"].get<long>());
    EXPECT_EQ(r.tag, c["tag"].get<long>());
    EXPECT_EQ(r.status, c["status"].get<long>());
    EXPECT_EQ(r.battery_low, c["battery_low"].get<bool>());
    EXPECT_EQ(r.error, c["error"].get<bool>());
    EXPECT_EQ(packet::TypeName(r.value), c["data_type"].get<std::string>());
    EXPECT_EQ(ValueText(r), c["value"].get<std::string>());
    // The table gives value_utf8 only where the two encodings differ; otherwise the same text is
    // expected from both readings.
    const std::string utf8 = c.value("value_utf8", c["value"].get<std::string>());
    EXPECT_EQ(ValueText(Read(bytes, TextEncoding::kUtf8)), utf8) << "as UTF-8";
    const double number = packet::NumberOf(r.value);
    // The case is a const JSON object, where [] needs the key to exist. So number, rssi and
    // link_quality must be in the table for each case, as null where there is none, while the
    // optional event_text is tested with contains first.
    if (c["number"].is_null()) {
      // No number, or one JSON cannot write (NaN, the infinities).
      EXPECT_FALSE(std::isfinite(number)) << number;
    } else if (c["number"].is_number()) {
      EXPECT_DOUBLE_EQ(number, c["number"].get<double>());
    }
    for (const auto& [field, figure] : {std::pair{"rssi", r.rssi}, {"link_quality", r.link_quality}}) {
      if (c[field].is_null()) {
        EXPECT_FALSE(figure.has_value()) << field;
      } else {
        EXPECT_EQ(figure, c[field].get<long>()) << field;
      }
    }
    // The library's event text, with "." as the user's separator.
    if (c.contains("event_text") && !c["event_text"].is_null()) {
      // Here the decoder gets a whole reception buffer, zero-filled behind the packet, with the
      // packet's length passed separately. That differs from Read, whose view ends with the
      // packet. A packet in the table must not be longer than this buffer, or the copy would run
      // past it.
      std::vector<std::uint8_t> buffer(packet::kReceptionBufferSize, 0);
      std::copy(bytes.begin(), bytes.end(), buffer.begin());
      std::u16string text;
      ASSERT_TRUE(packet::DecodePacketValue(packet::PacketBytes{buffer.data(), 0, buffer.size()},
                                            static_cast<long>(bytes.size()), text));
      EXPECT_EQ(platform::Utf16ToUtf8(text), c["event_text"].get<std::string>());
    }
  }
}

}  // namespace
