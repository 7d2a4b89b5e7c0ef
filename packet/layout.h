#pragma once
// The Data Provider packet as the driver hands it over: where each field
// stands in the reception buffer, the data types and their sizes, and the
// figures derived from the fixed fields. Every reader of packets names a
// byte through this file.
//
//   index  0  1  2        3           4    5    6       7      8 ...        then 4 bytes
//         [ ][ ][station][kind|flags][tag hi][tag lo][status][type][value...][trailer  ]
//   kind byte: bits 0-4 the kind (3), bit 6 battery low, bit 7 error
//   type byte: bits 0-3 the data type
//   index 12: the signal strength, a signed byte; index 13: CV in bits 0-6.
//   Both are read at these fixed places whatever the type, so they hold the
//   trailer only while the value is at most four (signal) or five (CV)
//   bytes long, and only where the packet reaches them: a longer payload
//   covers them, a shorter packet (12 bytes with no value, 13 with one
//   byte) ends before them and leaves the buffer's zero filler there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace packet {

// The packet's kind, and the size of what stands before its value when sent.
inline constexpr std::uint8_t kDataProviderPacket = 3;
inline constexpr std::size_t kPacketHeaderSize = 5;
// The reception buffer: every packet is read from a zero-filled block of this
// size, so a longer one is cut here.
inline constexpr std::size_t kReceptionBufferSize = 129;
// The value text of a string or binary packet: indices 8 to 124.
inline constexpr std::size_t kPayloadLength = 117;

// Indices of the reception buffer.
namespace received {
inline constexpr long kBaseStation = 2;
inline constexpr long kKind = 3;
inline constexpr long kTagHigh = 4;
inline constexpr long kTagLow = 5;
inline constexpr long kStatus = 6;
inline constexpr long kDataType = 7;
inline constexpr long kValue = 8;
inline constexpr long kSignal = 12;
inline constexpr long kCV = 13;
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

// Whether a packet of `length` bytes really carries its signal strength and
// CV: their fixed places lie in its trailer, past its value and before its
// end.
inline bool CarriesByte(long length, long index) {
  return received::kValue + ReceivedValueSize(length) <= index && index < ReceivedPacketSize(length);
}
inline bool CarriesSignal(long length) { return CarriesByte(length, received::kSignal); }
inline bool CarriesCV(long length) { return CarriesByte(length, received::kCV); }

// ---- Data types ----

// The data types a packet's type byte names (DT_NONE to DT_BINARY and
// DT_INTERFACE of the automation interface, whose low bits read as 15).
enum DataType : std::uint8_t {
  kNone = 0,
  kUint8 = 1,
  kUint16 = 2,
  kInt32 = 3,
  kFloat = 4,
  kString = 5,
  kBinary = 6,
  kInterface = 255,
};

// One row per data type: its name in records and descriptions, and the
// bytes of its value (-1: any number).
struct DataTypeInfo {
  DataType type;
  std::string_view name;
  int size;
};
inline constexpr DataTypeInfo kDataTypes[] = {
    {kNone, "none", 0},     {kUint8, "uint8", 1},   {kUint16, "uint16", 2},
    {kInt32, "int32", 4},   {kFloat, "float", 4},   {kString, "string", -1},
    {kBinary, "binary", -1}, {kInterface, "interface", 1},
};

// The row of a type number; null for a number that is no data type.
const DataTypeInfo* DataTypeOf(long data_type);
// The name of a type a packet carries data with ("none" to "binary");
// empty for any other number, the interface type included.
std::string_view DataTypeName(long data_type);
// The type of a name (as DataTypeName gives it; "interface" too).
std::optional<DataType> DataTypeNamed(std::string_view name);
// Value bytes of a data type with a fixed size; -1 for the string and binary
// types (any length) and for numbers that are no data type.
int FixedValueSize(long data_type);

// The one-byte commands an interface packet carries to a device.
enum DeviceCommand : std::uint8_t { kSleepCommand = 1, kPauseCommand = 2, kStayAwakeCommand = 3 };

// ---- Reading the bytes ----

// Received bytes by their index in the reception buffer. An index the bytes
// do not cover reads as 0, so a short or oddly bounded array is never read
// outside itself.
struct PacketBytes {
  const std::uint8_t* data = nullptr;
  long long first = 0;  // the index of data[0]
  std::size_t count = 0;

  std::uint8_t operator[](long long index) const {
    const long long offset = index - first;
    return offset >= 0 && static_cast<unsigned long long>(offset) < count
               ? data[static_cast<std::size_t>(offset)]
               : std::uint8_t{0};
  }
  long long End() const { return first + static_cast<long long>(count); }  // past the last index
};

// Everything of a received packet except its value.
struct PacketFields {
  std::uint8_t base_station;
  std::uint8_t kind;  // bits 0-4 of the kind byte
  std::uint16_t tag;
  std::uint8_t status;
  std::uint8_t data_type;  // bits 0-3 of the type byte
  std::int16_t rssi;       // the signal byte, signed, minus 45
  std::int16_t cv;
  bool batt_low;
  bool error;
};
PacketFields DecodePacketFields(const PacketBytes& bytes);

// ---- Figures and texts of the fixed fields ----

// Link quality in per cent from RSSI and CV, unbounded: (RSSI + CV + 39) / 2
// x 3.9, summed in 32 bits so extreme readings cannot overflow.
inline double LinkQualityPercent(int rssi, int cv) { return (rssi + cv + 39) / 2.0 * 3.9; }
// The same, rounded and held to 0-100, as a table shows it.
int LinkQuality(int rssi, int cv);

// A data tag as four upper-case hex digits (161 is "00A1").
void AppendTagHex(std::uint16_t tag, std::string& out);
std::string TagText(std::uint16_t tag);

}  // namespace packet
