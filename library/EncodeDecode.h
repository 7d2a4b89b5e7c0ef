#pragma once
// The value encodings of the Data Provider packet and of remote answers,
// defined once for reception, transmission and the remote commands.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "library/Telquin.h"
#include "packet/layout.h"
#include "packet/value_text.h"

namespace telquin {

// ---- Packet values: reception and transmission ----

// The packet's layout and its value text belong to the packet core; the
// library names them as its own.
using packet::kDataProviderPacket;
using packet::kPacketHeaderSize;
using packet::kReceptionBufferSize;
namespace received = packet::received;
using packet::ReceivedPacketSize;
using packet::ReceivedValueSize;
using packet::DeviceCommand;
using packet::kSleepCommand;
using packet::kPauseCommand;
using packet::kStayAwakeCommand;
using packet::FixedValueSize;
using packet::PacketBytes;
using packet::PacketFields;
using packet::DecodePacketFields;
using packet::DecodePacketValue;
using packet::DecodeBufferText;
using packet::FormatSingleInteger;
using packet::FormatFloatValue;

// The automation interface's data types are the packet's.
constexpr bool SameDataTypes() {
  constexpr std::pair<Data_Type, packet::DataType> kPairs[] = {
      {DT_NONE, packet::kNone},     {DT_UINT8, packet::kUint8},   {DT_UINT16, packet::kUint16},
      {DT_INT32, packet::kInt32},   {DT_FLOAT, packet::kFloat},   {DT_STRING, packet::kString},
      {DT_BINARY, packet::kBinary}, {DT_INTERFACE, packet::kInterface}};
  for (const auto& [ours, theirs] : kPairs) {
    if (static_cast<int>(ours) != static_cast<int>(theirs)) return false;
  }
  return true;
}
static_assert(SameDataTypes());

// Writes the packet header (kind 3, tag, status, data type) to out[0..4].
void PutPacketHeader(BYTE* out, std::uint16_t tag, BYTE status, BYTE data_type);

// The value bytes of a numeric data type (DT_UINT8, DT_UINT16, DT_INT32,
// DT_FLOAT, DT_INTERFACE) into out (4 bytes room), high byte first; the range
// is tested on the value itself, then integers are rounded half to even. The
// number of bytes, or -1 when the value is out of the type's range.
int EncodeNumericValue(long data_type, double value, BYTE* out);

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
