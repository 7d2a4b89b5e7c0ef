/*
 * Converts text by way of single Unicode code points: a decoder takes one from the input and moves
 * the position on, and an encoder appends it to the output. The conversion loops have no other way
 * forward, so they end only because a decoder consumes at least one unit per call, even on bad
 * input. Code-page bytes need no position, since one byte is one code point. The pointer overloads
 * turn their argument into a view and join the same path.
 */
#include "platform/codepage.h"

#include <array>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// 0x80..0x9F; the rest of the code page equals Latin-1.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Decodes one code point from UTF-8 at `pos`, advancing it. A malformed or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF
// consumes one byte and yields U+FFFD.
char32_t DecodeUtf8(std::string_view s, std::size_t& pos) {
  // Goes through unsigned char because plain char may be signed, and a byte such as 0xE2 would
  // then compare as negative in the range tests.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  // The smallest code point that needs this sequence length; a lower result means an overlong
  // form.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // pos + extra is the index of the sequence's last byte, so this test must come before the loop
  // reads any continuation byte.
  if (pos + extra >= s.size()) {  // truncated at the end
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Only the lead byte is consumed on failure, and its continuation bytes then fail as leads
  // themselves. C0 80 decodes to 0, below the minimum of 0x80, and so gives two replacement
  // characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += extra + 1;
  return cp;
}

// Decodes one code point from UTF-16 at `pos`, advancing it; a lone surrogate
// yields U+FFFD.
char32_t DecodeUtf16(std::u16string_view s, std::size_t& pos) {
  const char16_t unit = s[pos++];
  // A high surrogate with no low one after it consumes only itself, so the following unit is still
  // decoded in its own right.
  if (unit >= 0xD800 && unit <= 0xDBFF && pos < s.size()) {
    const char16_t low = s[pos];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++pos;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Splits what lies above 0xFFFF into two ten-bit halves: 0x1F600 less 0x10000 is 0xF600, which
// becomes D83D and DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// U+FFFD has no byte in the code page either, so malformed input also ends up as '?' here.
char AnsiOrQuestionMark(char32_t cp) {
  const int byte = CodePointToAnsiByte(cp);
  return static_cast<char>(byte < 0 ? '?' : byte);
}

// Building a string_view from a null pointer is undefined, hence the test first.
std::string_view View(const char* s) { return s ? std::string_view(s) : std::string_view(); }
std::u16string_view View(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

}  // namespace

char32_t AnsiByteToCodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

int CodePointToAnsiByte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  // Code points 0x80 to 0x9F must be looked up too, because only some of them map to themselves.
  // U+0081 is found at index 1 and gives 0x81, while U+0080 is not in the table and gives -1; byte
  // 0x80 belongs to U+20AC.
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  // Only a lower bound: a euro sign grows from one byte to three.
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, AnsiByteToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) out += AnsiOrQuestionMark(DecodeUtf8(utf8, pos));
  return out;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    // The cast loses nothing, since the code points of this code page all lie below 0x10000 and
    // fit one unit.
    out += static_cast<char16_t>(AnsiByteToCodePoint(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  // A surrogate pair is decoded as one code point and so leaves one '?', not two.
  for (std::size_t pos = 0; pos < utf16.size();) out += AnsiOrQuestionMark(DecodeUtf16(utf16, pos));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: a four-byte sequence becomes two units, and shorter sequences or
  // bad bytes become one.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) AppendUtf16(out, DecodeUtf8(utf8, pos));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t pos = 0; pos < utf16.size();) AppendUtf8(out, DecodeUtf16(utf16, pos));
  return out;
}

std::string AnsiToUtf8(const char* ansi) { return AnsiToUtf8(View(ansi)); }
std::string Utf8ToAnsi(const char* utf8) { return Utf8ToAnsi(View(utf8)); }
std::u16string AnsiToUtf16(const char* ansi) { return AnsiToUtf16(View(ansi)); }
std::string Utf16ToAnsi(const char16_t* utf16) { return Utf16ToAnsi(View(utf16)); }
std::u16string Utf8ToUtf16(const char* utf8) { return Utf8ToUtf16(View(utf8)); }
std::string Utf16ToUtf8(const char16_t* utf16) { return Utf16ToUtf8(View(utf16)); }

}  // namespace platform
