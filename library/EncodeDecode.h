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

// The Data Provider packet: kind, data tag (high byte first), status, data
// type, value. Received packets stand in the reception buffer three bytes
// further on, with four bytes after the value.
inline constexpr BYTE kDataProviderPacket = 3;
inline constexpr std::size_t kPacketHeaderSize = 5;
inline constexpr std::size_t kReceptionBufferSize = 129;

// Indices of the reception buffer that the library reads.
namespace received {
inline constexpr long kBaseStation = 2;
inline constexpr long kKind = 3;  // bits 0-4 the kind, bit 6 battery low, bit 7 error
inline constexpr long kTagHigh = 4;
inline constexpr long kTagLow = 5;
inline constexpr long kStatus = 6;
inline constexpr long kDataType = 7;  // bits 0-3
inline constexpr long kValue = 8;
inline constexpr long kSignal = 12;  // signed, whatever the data type
inline constexpr long kCV = 13;      // bits 0-6
inline constexpr long kTrailer = 4;  // bytes after the value
}  // namespace received

// Of a received packet of `length` bytes: how many of them the reception
// buffer holds, and how many are its value, between the header and the four
// trailing bytes.
inline long ReceivedPacketSize(long length) {
  return length < 0 ? 0 : length > static_cast<long>(kReceptionBufferSize)
                                  ? static_cast<long>(kReceptionBufferSize)
                                  : length;
}
inline long ReceivedValueSize(long length) {
  const long value = ReceivedPacketSize(length) - received::kValue - received::kTrailer;
  return value < 0 ? 0 : value;
}

// The one-byte commands a DT_INTERFACE packet carries to a device.
enum DeviceCommand : BYTE { kSleepCommand = 1, kPauseCommand = 2, kStayAwakeCommand = 3 };

// Value bytes of a data type with a fixed size; -1 for DT_STRING and
// DT_BINARY (any length) and for values that are no data type.
int FixedValueSize(long data_type);

// Received bytes by their index in the reception buffer. An index the bytes
// do not cover reads as 0, so a short or oddly bounded array is never read
// outside itself.
struct PacketBytes {
  const BYTE* data = nullptr;
  long long first = 0;  // the index of data[0]
  std::size_t count = 0;

  BYTE operator[](long long index) const {
    const long long offset = index - first;
    return offset >= 0 && static_cast<unsigned long long>(offset) < count
               ? data[static_cast<std::size_t>(offset)]
               : BYTE{0};
  }
  long long End() const { return first + static_cast<long long>(count); }  // past the last index
};

// Everything of a received packet except its value.
struct PacketFields {
  BYTE base_station;
  BYTE kind;  // bits 0-4 of the kind byte
  std::uint16_t tag;
  BYTE status;
  BYTE data_type;  // bits 0-3 of the type byte
  SHORT rssi;      // the signal byte, signed, minus 45
  SHORT cv;
  bool batt_low;
  bool error;
};
PacketFields DecodePacketFields(const PacketBytes& bytes);

// The value text of a received packet of `length` bytes into `text`, by its
// data type; false for data types 7 to 15, whose packets carry nothing to
// store. A numeric value of the wrong length is empty text. Reuses the
// string's storage.
bool DecodePacketValue(const PacketBytes& bytes, long length, std::u16string& text);

// The buffer text: the characters of indices 8 to four before the end, zero
// bytes included (117 characters for the reception buffer); empty unless
// length is more than 11.
void DecodeBufferText(const PacketBytes& bytes, long length, std::u16string& text);

// A 32-bit integer as a single-precision number reads: up to seven
// significant digits, from 1E+07 on as a mantissa and exponent.
void FormatSingleInteger(std::int32_t value, std::u16string& text);

// A single as DT_FLOAT text: seven decimals cut to seven characters plus one
// for each of a minus sign, a "." and a leading zero, but never into the
// integer digits.
void FormatFloatValue(float value, std::u16string& text);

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
