/*
 * Checks the text and identifier helpers of the COM runtime: BSTR allocation and reallocation,
 * conversion to and from UTF-8, the owning Bstr class, and GUIDs as text. A BSTR carries its byte
 * length in front of its text, so zeros inside it count and lengths need not be a whole number of
 * characters. A null BSTR reads as the empty text. Raw strings are freed by hand here, while a
 * Bstr frees what it holds unless Detach has handed it over.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/runtime.h"

using namespace com;

namespace {

TEST(ComBstr, LengthPrefixSitsBeforeTheTextAndTheTextIsTerminated) {
  BSTR s = SysAllocString(u"abc");
  ULONG prefix;
  // The length is the 4 bytes just before the address a BSTR points at; three characters of two
  // bytes give 6.
  std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);  // bytes, not characters
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], u'\0');
  SysFreeString(s);
}

TEST(ComBstr, NullIsTheEmptyString) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(Utf8FromBstr(nullptr), "");
  EXPECT_TRUE(ViewOfBstr(nullptr).empty());
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(ComBstr, EmbeddedZerosAndOddByteLengthsAreKept) {
  const OLECHAR text[] = {u'a', 0, u'b'};
  // The length is given, because a scan for the terminator would stop at the zero after the first
  // character.
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(ViewOfBstr(s), std::u16string_view(text, 3));
  SysFreeString(s);

  BSTR bytes = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  // Three bytes hold one whole character; the odd byte is dropped from this count but kept in the
  // byte length.
  EXPECT_EQ(SysStringLen(bytes), 1u);
  EXPECT_EQ(std::memcmp(bytes, "xyz\0\0", 5), 0);  // terminated after the bytes
  SysFreeString(bytes);

  BSTR blank = SysAllocStringLen(nullptr, 4);  // room, zeroed
  EXPECT_EQ(SysStringLen(blank), 4u);
  EXPECT_EQ(blank[0], 0);
  SysFreeString(blank);
}

TEST(ComBstr, ReallocatingFromItsOwnTextWorks) {
  BSTR s = SysAllocString(u"hello world");
  // The source lies inside the block being replaced, so the new text must be made before the old
  // block is freed.
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_EQ(ViewOfBstr(s), u"world");
  SysFreeString(s);
}

TEST(ComBstr, ReallocatingWithALengthReusesABlockWithRoomAndGrowsOneWithout) {
  BSTR s = SysAllocStringLen(nullptr, 100);
  // Remembered so that reuse of the same block can be told from a fresh allocation.
  const BSTR block = s;
  ASSERT_EQ(SysReAllocStringLen(&s, u"short", 5), 1);
  EXPECT_EQ(s, block) << "room enough: no new block";
  EXPECT_EQ(ViewOfBstr(s), u"short");
  EXPECT_EQ(s[5], u'\0');
  // Source and target overlap by all but one character, so the block has to be moved as memmove
  // does.
  ASSERT_EQ(SysReAllocStringLen(&s, s + 1, 3), 1);  // from its own text
  EXPECT_EQ(ViewOfBstr(s), u"hor");
  // With no source the text becomes two zero characters; nothing of the old "hor" may show
  // through.
  ASSERT_EQ(SysReAllocStringLen(&s, nullptr, 2), 1);
  EXPECT_EQ(ViewOfBstr(s), std::u16string_view(u"\0\0", 2));
  // 300 characters exceed the 100 the block was made for, so this call has to allocate.
  const std::u16string longer(300, u'x');
  ASSERT_EQ(SysReAllocStringLen(&s, longer.data(), 300), 1);
  EXPECT_EQ(ViewOfBstr(s), longer);
  EXPECT_EQ(s[300], u'\0');
  SysFreeString(s);

  BSTR none = nullptr;
  ASSERT_EQ(SysReAllocStringLen(&none, u"ab", 2), 1);
  EXPECT_EQ(ViewOfBstr(none), u"ab");
  SysFreeString(none);
  // Without a variable to store the result in, the call reports failure.
  EXPECT_EQ(SysReAllocStringLen(nullptr, u"ab", 2), 0);
}

TEST(ComBstr, Utf8ConversionsRoundTripAndReplaceWhatIsMalformed) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", u"\u00E9t\u00E9 \u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    Bstr b(c.utf8);
    EXPECT_EQ(b.View(), c.utf16) << c.utf8;
    EXPECT_EQ(b.Utf8(), c.utf8);
  }
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(Bstr(std::string_view("a\xFF" "b")).View(), u"a\uFFFDb");
  EXPECT_EQ(Bstr(std::string_view("a\xC3")).View(), u"a\uFFFD");        // cut short
  // One replacement per byte that cannot start or continue a valid sequence.
  EXPECT_EQ(Bstr(std::string_view("\xC0\xAF")).View(), u"\uFFFD\uFFFD");             // overlong
  EXPECT_EQ(Bstr(std::string_view("\xED\xA0\x80")).View(), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  // Half of a surrogate pair on its own has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  const OLECHAR lone[] = {u'x', 0xD800, u'y', 0};
  BSTR s = SysAllocString(lone);
  EXPECT_EQ(Utf8FromBstr(s), "x\xEF\xBF\xBDy");
  SysFreeString(s);
}

TEST(ComBstr, OwnerFreesAndHandsOver) {
  Bstr a("one");
  Bstr b = std::move(a);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.Utf8(), "one");
  *b.out() = SysAllocString(u"two");  // the old text is freed first
  EXPECT_EQ(b.Utf8(), "two");
  // Detach gives up ownership, so the text is freed here by hand.
  BSTR raw = b.Detach();
  EXPECT_EQ(b.get(), nullptr);
  SysFreeString(raw);
}

TEST(ComGuid, TextRoundTripsWithOrWithoutBraces) {
  const GUID g{0xB75BE7E8, 0x2CC9, 0x40FF, {0xBC, 0x68, 0x9D, 0xAD, 0xBE, 0xF8, 0x34, 0x6D}};
  EXPECT_EQ(GuidToString(g), "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
  EXPECT_EQ(GuidFromString("{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}"), g);
  EXPECT_EQ(GuidFromString("b75be7e8-2cc9-40ff-bc68-9dadbef8346d"), g);
  // Each text breaks one rule: empty, no closing brace, a digit short, a letter beyond F, a plus
  // for a hyphen, and a hyphen one place late.
  for (const char* bad : {"", "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D", "B75BE7E8-2CC9-40FF-BC68-9DADBEF8346",
                          "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346G}", "{B75BE7E8+2CC9-40FF-BC68-9DADBEF8346D}",
                          "{B75BE7E8-2CC9-40FF-BC689-DADBEF8346D}"}) {
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  }

  OLECHAR buffer[39];
  EXPECT_EQ(StringFromGUID2(g, buffer, 39), 39);
  EXPECT_EQ(std::u16string_view(buffer), u"{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
  // The text is 38 characters and needs 39 with its terminator. The refused call must leave the
  // buffer alone, since it is read again below.
  EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0);

  IID iid{};
  EXPECT_EQ(IIDFromString(buffer, &iid), S_OK);
  EXPECT_EQ(iid, g);
  // This function insists on the braces that GuidFromString treats as optional.
  EXPECT_EQ(IIDFromString(u"B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D", &iid), E_INVALIDARG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(buffer, &clsid), S_OK);
  EXPECT_EQ(clsid, g);
  EXPECT_EQ(CLSIDFromString(u"{not-a-guid}", &clsid), CO_E_CLASSSTRING);
}

}  // namespace
