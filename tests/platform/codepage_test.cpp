/*
 * Checks the conversions between a single-byte code page, UTF-8 and UTF-16 by comparing exact
 * results. The tests go from lossless cases, such as the 256 byte values and mixed Unicode text,
 * to lossy ones, where a character the code page lacks becomes '?' and malformed input becomes
 * U+FFFD. They share only the AllBytes helper and keep no state, so their order does not matter.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256. The
// result begins with a zero byte, so a conversion must go by the string's length and not stop at a
// terminator.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

TEST(Codepage, EveryByteRoundTripsThroughUtf8AndUtf16) {
  const std::string bytes = AllBytes();
  EXPECT_EQ(platform::Utf8ToAnsi(platform::AnsiToUtf8(bytes)), bytes);
  EXPECT_EQ(platform::Utf16ToAnsi(platform::AnsiToUtf16(bytes)), bytes);
  const std::u16string wide = platform::AnsiToUtf16(bytes);
  // One unit per byte: no character of the code page needs a surrogate pair, and the leading zero
  // byte did not end the text.
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(platform::Utf8ToUtf16(platform::AnsiToUtf8(bytes)), wide);
}

TEST(Codepage, HighBytesMapToTheirWindows1252Characters) {
  struct Case {
    unsigned char byte;
    char16_t unit;
    const char* utf8;
  };
  const Case cases[] = {
      {0x80, u'\u20AC', "\u20AC"},  // euro sign
      {0x81, u'\u0081', "\u0081"},  // unassigned: C1 control of the same value
      {0x8D, u'\u008D', "\u008D"},  {0x8F, u'\u008F', "\u008F"},
      {0x90, u'\u0090', "\u0090"},  {0x9D, u'\u009D', "\u009D"},
      {0x92, u'\u2019', "\u2019"},  // right single quotation mark
      {0x9F, u'\u0178', "\u0178"},  // Y with diaeresis
      {0xA0, u'\u00A0', "\u00A0"},  {0xE9, u'\u00E9', "\u00E9"},
      {0xFF, u'\u00FF', "\u00FF"},
  };
  for (const Case& c : cases) {
    const std::string byte(1, static_cast<char>(c.byte));
    // Cast to int so that the trace prints a number such as 128 and not a raw character.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(platform::AnsiToUtf16(byte), std::u16string(1, c.unit));
    EXPECT_EQ(platform::AnsiToUtf8(byte), c.utf8);
    EXPECT_EQ(platform::Utf16ToAnsi(std::u16string(1, c.unit)), byte);
    EXPECT_EQ(platform::Utf8ToAnsi(c.utf8), byte);
  }
}

TEST(Codepage, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  // U+0100, U+4E2D and U+1F600 take two, three and four bytes in UTF-8, yet each gives a single
  // '?': replacement goes by character, not by byte.
  EXPECT_EQ(platform::Utf8ToAnsi("a\u0100b\u4E2D\U0001F600c"), "a?b??c");
  // A surrogate pair is one character, so one '?'.
  EXPECT_EQ(platform::Utf16ToAnsi(u"x\U0001F600y"), "x?y");
  // -1 lies outside 0..255, so it cannot be mistaken for a byte; a mapped byte comes back as a
  // positive int, 0x80 being 128.
  EXPECT_EQ(platform::CodePointToAnsiByte(0x0100), -1);
  EXPECT_EQ(platform::CodePointToAnsiByte(0x20AC), 0x80);
}

TEST(Codepage, MalformedUnicodeIsReplacedNotTrusted) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Each bad byte gets its own U+FFFD, even inside a sequence that started well: E2 82 gives two,
  // F4 90 80 80 gives four.
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},             // stray continuation byte
      {"a\xC3", u"a\uFFFD"},               // truncated at the end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD\uFFFD"},       // truncated three-byte form
      {"\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(platform::Utf8ToAnsi(c.utf8), platform::Utf16ToAnsi(c.utf16))
        << "every replaced unit reaches the code page as '?'";
  }
  // Lone surrogates in UTF-16.
  EXPECT_EQ(platform::Utf16ToUtf8(u"a\xD800"), "a\uFFFD");
  // Spelled as separate units because in a literal \xDC00b would read as one longer hex escape, b
  // being a hex digit.
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string{u'\xDC00', u'b'}), "\uFFFDb");
  EXPECT_EQ(platform::Utf16ToAnsi(std::u16string{u'\xD800', u'\xD800'}), "??");
}

TEST(Codepage, UnicodeRoundTripsBetweenUtf8AndUtf16) {
  // The s suffix makes the left side a std::string; without it, adding '\0' would be pointer
  // arithmetic and append nothing.
  const std::string utf8 = "plain \u00E9\u20AC\u4E2D\U0001F600"s + '\0' + "after zero";
  const std::u16string utf16 = platform::Utf8ToUtf16(utf8);
  EXPECT_EQ(utf16, u"plain \u00E9\u20AC\u4E2D\U0001F600"s + u'\0' + u"after zero");
  EXPECT_EQ(platform::Utf16ToUtf8(utf16), utf8);
}

TEST(Codepage, NullPointersReadAsEmptyText) {
  // The cast gives each null its character type, so the pointer form of the call is what runs.
  EXPECT_EQ(platform::AnsiToUtf8(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(platform::Utf8ToAnsi(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(platform::AnsiToUtf16(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(platform::Utf16ToAnsi(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(platform::Utf8ToUtf16(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(platform::Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

}  // namespace
