#pragma once
// The value encodings of the Data Provider packet and of remote answers,
// defined once for reception, transmission and the remote commands.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "library/Telquin.h"

namespace telquin {

// ---- Packet values: reception and transmission ----



// ---- Remote answers and logger-module data ----

// The answer buffer handed to READREMOTE and READMODULE.
inline constexpr std::size_t kAnswerBufferSize = 129;

// A remote answer (byte 0: the type code in its low four bits; then the value,
// numbers most significant byte first) as text. Returns whether it set text:
// a length of 0 and DT_NONE leave text as it was; a type code or length the
// encodings do not allow gives empty text. A length beyond the buffer (the
// driver's count is outside input) is read as the whole buffer, and a
// negative one as malformed. Numbers use the given decimal separator, or the
// user's.
bool DecodeTypedValue(std::span<const std::uint8_t> buffer, std::int32_t length,
                      std::u16string& text);
bool DecodeTypedValue(std::span<const std::uint8_t> buffer, std::int32_t length,
                      std::u16string& text, std::string_view separator);

// Bytes start to start + count - 1 as two upper-case hex digits each, no
// separators; indices outside the buffer are skipped.
std::u16string BytesToHex(std::span<const std::uint8_t> bytes, std::int16_t start,
                          std::int32_t count);

// Four characters (their ANSI bytes, most significant first) as a signed
// 32-bit integer, converted to the nearest single; 0 for any other length.
float Decode32Bit(std::u16string_view text);

// Text as the ANSI bytes of its characters, one byte per UTF-16 unit ('?'
// where the code page has none), so byte counts always equal character counts.
std::string AnsiBytesOf(std::u16string_view text);

}  // namespace telquin
