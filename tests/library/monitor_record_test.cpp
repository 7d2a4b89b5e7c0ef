// The monitor's typed records: the value texts the library writes, read back
// as typed values, and the formats' escaping of awkward payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "library/tools/monitor/format.h"
#include "library/tools/monitor/record.h"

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
