// The monitor's typed records: the value texts the library writes, read back
// as typed values, and the formats' escaping of awkward payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/monitor/format.h"
#include "packet/record.h"

namespace {

using monitor::Kind;

TEST(MonitorValue, NumbersAreReadInTheLibrarysFormats) {
  struct Case {
    std::u16string text;
    Kind kind;
    double value;
  };
  for (const Case& c : {
           Case{u"200", Kind::kInteger, 200}, Case{u"40000", Kind::kInteger, 40000},
           Case{u"-2", Kind::kInteger, -2},
           // DT_INT32 from 1E+07 on, rounded to single precision.
           Case{u"1.234568E+07", Kind::kInteger, 12345680}, Case{u"1E+08", Kind::kInteger, 100000000},
           Case{u"1,234568E+07", Kind::kInteger, 12345680}, Case{u"-2.147484E+09", Kind::kInteger, -2147484000},
           // DT_FLOAT by the float rule, with either decimal separator.
           Case{u"1.500000", Kind::kFloat, 1.5}, Case{u"123.4560", Kind::kFloat, 123.456},
           Case{u"-0.500000", Kind::kFloat, -0.5}, Case{u"0.0012340", Kind::kFloat, 0.001234},
           Case{u"1234567.", Kind::kFloat, 1234567}, Case{u"1,50000", Kind::kFloat, 1.5},
       }) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    const monitor::Value v = monitor::ReadValue(c.text);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == Kind::kInteger) {
      EXPECT_EQ(v.integer, static_cast<std::int64_t>(c.value));
    } else {
      EXPECT_DOUBLE_EQ(v.number, c.value);
    }
  }
  EXPECT_EQ(monitor::ReadValue(u"").kind, Kind::kNone);
  EXPECT_TRUE(std::isnan(monitor::ReadValue(u"NaN").number));
  EXPECT_EQ(monitor::ReadValue(u"-Infinity").number, -INFINITY);
}

// A string or binary payload arrives as the reception buffer's 117
// characters from index 8: the bytes, the four after them, zero bytes.
std::u16string Padded(std::u16string payload) {
  payload.resize(117, u'\0');
  return payload;
}

TEST(MonitorValue, PayloadsLoseTheirPaddingAndAreTextOrBinaryByTheirBytes) {
  monitor::Value v = monitor::ReadValue(Padded(u"Door open"));
  EXPECT_EQ(v.kind, Kind::kString);
  EXPECT_EQ(v.bytes, "Door open");

  // Code-page letters (0xFC, 0xFF, 0x80) are text, written as UTF-8.
  v = monitor::ReadValue(Padded(u"a,\"b\"\nGr\u00FC\u00DFe \u00FF \u20AC"));
  EXPECT_EQ(v.kind, Kind::kString);
  EXPECT_EQ(v.bytes, "a,\"b\"\nGr\xC3\xBC\xC3\x9F" "e \xC3\xBF \xE2\x82\xAC");

  // A zero byte or a control byte inside makes it binary: the raw bytes.
  v = monitor::ReadValue(Padded(std::u16string(u"\u0000\u00FF\u0001A", 4)));
  EXPECT_EQ(v.kind, Kind::kBinary);
  EXPECT_EQ(v.bytes, std::string("\x00\xFF\x01" "A", 4));
  // A number as a string payload stays a string.
  EXPECT_EQ(monitor::ReadValue(Padded(u"42")).kind, Kind::kString);
}

// From the packet itself: the data type and the value bytes as sent.
TEST(MonitorValue, ValueBytesAreDecodedExactlyByTheirDataType) {
  struct Case {
    int data_type;
    std::string bytes;
    std::string_view name;
    Kind kind;
    std::int64_t integer;  // kInteger
    float single;          // kFloat
    std::string text;      // kString (UTF-8), kBinary (the bytes)
  };
  using namespace std::string_literals;
  for (const Case& c : {
           Case{0, "", "none", Kind::kNone, 0, 0, ""},
           Case{1, "\xC8", "uint8", Kind::kInteger, 200, 0, ""},
           Case{1, "\xFF", "uint8", Kind::kInteger, 255, 0, ""},
           Case{2, "\x9C\x40", "uint16", Kind::kInteger, 40000, 0, ""},
           Case{3, "\xFF\xFF\xFF\xFE", "int32", Kind::kInteger, -2, 0, ""},
           Case{3, "\x00\xBC\x61\x4E"s, "int32", Kind::kInteger, 12345678, 0, ""},
           Case{3, "\x80\x00\x00\x00"s, "int32", Kind::kInteger, -2147483648LL, 0, ""},
           Case{4, "\x3F\xC0\x00\x00"s, "float", Kind::kFloat, 0, 1.5f, ""},
           Case{4, "\x3D\xCC\xCC\xCD", "float", Kind::kFloat, 0, 0.1f, ""},
           Case{4, "\xC2\xF6\xE9\x79", "float", Kind::kFloat, 0, -123.456f, ""},
           Case{5, "x", "string", Kind::kString, 0, 0, "x"},
           Case{5, "open", "string", Kind::kString, 0, 0, "open"},
           Case{5, "", "string", Kind::kString, 0, 0, ""},
           Case{5, "Gr\xFC\xDF \x80", "string", Kind::kString, 0, 0, "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
           Case{6, "\x01\x00\x00"s, "binary", Kind::kBinary, 0, 0, "\x01\x00\x00"s},
           Case{6, "\x00"s, "binary", Kind::kBinary, 0, 0, "\x00"s},
           // Numeric values of another size than their type's carry no value.
           Case{1, "\x07\x07", "uint8", Kind::kNone, 0, 0, ""},
           Case{2, "\x07", "uint16", Kind::kNone, 0, 0, ""},
           Case{4, "\x3F\xC0\x00\x00\x00"s, "float", Kind::kNone, 0, 0, ""},
       }) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.bytes.size()) + " bytes");
    const monitor::Value v = monitor::DecodeValue(c.data_type, c.bytes);
    EXPECT_EQ(monitor::TypeName(v), c.name);
    ASSERT_EQ(v.kind, c.kind);
    if (c.kind == Kind::kInteger) {
      EXPECT_EQ(v.integer, c.integer);
    } else if (c.kind == Kind::kFloat) {
      EXPECT_EQ(static_cast<float>(v.number), c.single);
      // The digits written read back as the same single.
      EXPECT_EQ(std::stof(v.number_text), c.single) << v.number_text;
    } else if (c.kind == Kind::kString || c.kind == Kind::kBinary) {
      EXPECT_EQ(v.bytes, c.text);
    }
    // The number alone, as the alarm engine takes it: the same value, and
    // none for what is no number.
    const double number = packet::DecodeNumber(c.data_type, c.bytes);
    if (c.kind == Kind::kInteger) {
      EXPECT_EQ(number, static_cast<double>(c.integer));
    } else if (c.kind == Kind::kFloat) {
      EXPECT_EQ(number, static_cast<double>(c.single));
    } else {
      EXPECT_TRUE(std::isnan(number)) << number;
    }
  }
  // From the text alone the three integer types are one kind.
  EXPECT_EQ(monitor::TypeName(monitor::ReadValue(u"200")), "integer");
}

TEST(MonitorJson, EveryStringBecomesValidEscapedUtf8) {
  struct Case {
    std::string text, json;
  };
  for (const Case& c : {Case{"plain", "\"plain\""}, Case{"q\"b\\", "\"q\\\"b\\\\\""},
                        Case{"a\nb\r\t\x01\x7F", "\"a\\nb\\r\\t\\u0001\\u007f\""},
                        Case{"\xC3\xBF \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xBF \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                        // Malformed UTF-8: a lone 0xFF, a cut sequence, a surrogate, an overlong form.
                        Case{"\xFF", "\"\\ufffd\""}, Case{"\xE2\x82", "\"\\ufffd\\ufffd\""},
                        Case{"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, Case{"\xC0\xAF", "\"\\ufffd\\ufffd\""}}) {
    std::string out;
    monitor::AppendJsonString(c.text, out);
    EXPECT_EQ(out, c.json);
  }
}

TEST(MonitorTime, LocalTimeWithMillisecondsAndItsOffset) {
  monitor::TimeStamps stamps;
  const monitor::Time t{std::chrono::milliseconds(1'700'000'000'042)};
  std::string out;
  stamps.Append(t, out);
  // 2023-11-14T22:13:20.042 UTC, in whatever zone the test runs.
  ASSERT_EQ(out.size(), std::string("2023-11-14T22:13:20.042+00:00").size()) << out;
  EXPECT_EQ(out.substr(19, 4), ".042") << out;
  EXPECT_TRUE(out[23] == '+' || out[23] == '-') << out;
  out.clear();
  stamps.Append(t + std::chrono::milliseconds(5), out);  // the same second, formatted once
  EXPECT_EQ(out.substr(19, 4), ".047") << out;
  EXPECT_EQ(monitor::Nanoseconds(t), 1'700'000'000'042'000'000);
}

}  // namespace

namespace {

monitor::TagMeaning Named(std::optional<int> places, double scale = 1, double offset = 0) {
  monitor::TagMeaning m;
  m.meaning.name = "Tank level";
  m.meaning.unit = "m";
  m.meaning.scale = scale;
  m.meaning.offset = offset;
  m.meaning.places = places;
  // Copied, not assigned from literals: GCC 12 warns falsely of an overlap there.
  m.name = *m.meaning.name;
  m.unit = *m.meaning.unit;
  return m;
}

// The shown value as text: the catalogue's places, or the shortest digits.
TEST(MonitorMeaning, TheScaledValueHasTheCataloguesPlaces) {
  struct Case {
    double shown;
    std::optional<int> places;
    std::string text;
  };
  for (const Case& c : {
           Case{17.73, 2, "17.73"}, Case{18, 2, "18.00"}, Case{0.05, 2, "0.05"}, Case{0.5, 0, "1"},
           Case{-0.004, 2, "0.00"},  // no "-0.00"
           Case{-1.5, 1, "-1.5"}, Case{-0.05, 2, "-0.05"}, Case{123456.789, 9, "123456.789000000"},
           Case{1e12, 2, "1000000000000.00"},  // beyond the quick path
           Case{0.17730047, std::nullopt, "0.17730047"}, Case{21.5, std::nullopt, "21.5"},
           Case{NAN, 2, ""}, Case{INFINITY, std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.text);
    std::string out;
    monitor::AppendScaled(c.shown, Named(c.places).meaning, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(MonitorMeaning, ANumericRecordGetsItsScaledValueAndTextNone) {
  monitor::Record r;
  r.time = monitor::Time{std::chrono::seconds(1'700'000'000)};
  r.arrival = r.time;
  r.tag = 0x00A1;
  r.value = monitor::DecodeValue(2, std::string("\x06\xED", 2));  // 1773
  const monitor::TagMeaning tank = Named(2, 0.01);
  std::string csv;
  auto format = monitor::MakeFormat("csv");
  format->Packet(r, &tank, csv);
  EXPECT_TRUE(csv.ends_with(",0,,Tank level,m,17.73\r\n")) << csv;

  // A float from its digits: 17.730047 scaled by 0.01 without places.
  r.value = monitor::DecodeValue(4, std::string("\x41\x8D\xD7\x23", 4));
  std::string json;
  const monitor::TagMeaning shortest = Named(std::nullopt, 0.01);
  monitor::MakeFormat("json")->Packet(r, &shortest, json);
  EXPECT_NE(json.find(",\"name\":\"Tank level\",\"unit\":\"m\",\"scaled\":0.17730"), std::string::npos) << json;

  // Text has a name and unit but no scaled value; a quote or comma in a
  // name is quoted as any CSV field.
  r.value = monitor::DecodeValue(5, "open");
  monitor::TagMeaning valve = Named(2);
  valve.name = "Valve, \"north\"";
  valve.meaning.name = valve.name;
  csv.clear();
  format->Packet(r, &valve, csv);
  EXPECT_TRUE(csv.ends_with(",0,,\"Valve, \"\"north\"\"\",m,\r\n")) << csv;
  std::string line;
  monitor::MakeFormat("influx")->Packet(r, &valve, line);
  EXPECT_NE(line.find(",name=\"Valve, \\\"north\\\"\",unit=\"m\" "), std::string::npos) << line;
  EXPECT_EQ(line.find("scaled="), std::string::npos) << line;
}

}  // namespace

namespace {

// Text a spreadsheet would run as a formula is made text for a spreadsheet
// (an apostrophe before it), and left exact in plain CSV; numbers, negative
// ones included, are numbers in both.
TEST(MonitorCsv, TextThatWouldRunAsAFormulaIsTextForASpreadsheetOnly) {
  struct Case {
    int data_type;
    std::string bytes;
    const char* csv;          // the value field as plain csv writes it
    const char* spreadsheet;  // as csv-spreadsheet writes it
  };
  for (const Case& c : {
           Case{5, "=HYPERLINK(\"http://x\")", "\"=HYPERLINK(\"\"http://x\"\")\"", "\"'=HYPERLINK(\"\"http://x\"\")\""},
           Case{5, "+1", "+1", "'+1"},
           Case{5, "-2+3", "-2+3", "'-2+3"},
           Case{5, "@SUM(A1)", "@SUM(A1)", "'@SUM(A1)"},
           Case{5, "\t=1", "\t=1", "'\t=1"},
           Case{5, "\r=1", "\"\r=1\"", "\"'\r=1\""},
           Case{5, "a=b", "a=b", "a=b"},
           Case{5, "", "", ""},
           Case{3, std::string("\xFF\xFF\xFF\xFE", 4), "-2", "-2"},
       }) {
    SCOPED_TRACE(c.bytes);
    monitor::Record r;
    r.time = monitor::Time{std::chrono::seconds(1'700'000'000)};
    r.arrival = r.time;
    r.tag = 0x00A1;
    r.value = monitor::DecodeValue(c.data_type, c.bytes);
    for (const auto& [name, field] : {std::pair{"csv", c.csv}, std::pair{"csv-spreadsheet", c.spreadsheet}}) {
      std::string line;
      monitor::MakeFormat(name)->Packet(r, nullptr, line);
      const std::string type = c.data_type == 5 ? ",string," : ",int32,";
      EXPECT_NE(line.find(type + field + ",0,"), std::string::npos) << name << ": " << line;
    }
  }
  // A catalogue name is text from outside too.
  monitor::TagMeaning named;
  named.name = "=cmd|' /C calc'!A0";
  named.meaning.name = named.name;
  monitor::Record r;
  r.tag = 0x00A1;
  r.value = monitor::DecodeValue(5, "open");
  std::string line;
  monitor::MakeFormat("csv-spreadsheet")->Packet(r, &named, line);
  EXPECT_NE(line.find(",'=cmd|' /C calc'!A0,"), std::string::npos) << line;
}

}  // namespace
