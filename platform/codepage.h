#pragma once
// The system's ANSI code page, Windows-1252, and conversions between it,
// UTF-8 and UTF-16.
//
// The five bytes Windows-1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// map to the C1 controls of the same value, so every byte string survives a
// trip through Unicode unchanged. Characters with no Windows-1252 byte become
// '?'. Malformed UTF-8 or UTF-16 is never undefined behaviour: each bad unit
// becomes U+FFFD (in Unicode output) or '?' (in ANSI output). Embedded zero
// characters are converted like any other. The pointer overloads take a
// zero-terminated string and read a null pointer as empty text.
#include <string>
#include <string_view>

namespace platform {

// One byte of Windows-1252 as a Unicode code point (always succeeds).
char32_t AnsiByteToCodePoint(unsigned char byte);
// The Windows-1252 byte for a code point, or -1 when there is none.
int CodePointToAnsiByte(char32_t code_point);

std::string AnsiToUtf8(std::string_view ansi);
std::string AnsiToUtf8(const char* ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::string Utf8ToAnsi(const char* utf8);

std::u16string AnsiToUtf16(std::string_view ansi);
std::u16string AnsiToUtf16(const char* ansi);
std::string Utf16ToAnsi(std::u16string_view utf16);
std::string Utf16ToAnsi(const char16_t* utf16);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::u16string Utf8ToUtf16(const char* utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::string Utf16ToUtf8(const char16_t* utf16);

}  // namespace platform
