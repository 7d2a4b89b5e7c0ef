// The fixed fields of a received packet and the data type table.
#include "packet/layout.h"

#include <algorithm>
#include <cmath>

namespace packet {

using namespace received;

// Answers questions about data types from the one table kDataTypes and turns the fixed bytes of a
// packet into fields. Lookups scan the table, since type 255 stands at row 7, and a miss gives
// null or nullopt, which FixedValueSize turns into -1.
const DataTypeInfo* DataTypeOf(long data_type) {
  for (const DataTypeInfo& info : kDataTypes) {
    if (info.type == data_type) return &info;
  }
  return nullptr;
}

std::string_view DataTypeName(long data_type) {
  // Rows 0 to 6 stand at the index of their own type number, so the number indexes the table
  // directly; reordering those rows would break this.
  return data_type >= kNone && data_type <= kBinary ? kDataTypes[data_type].name : std::string_view{};
}

std::optional<DataType> DataTypeNamed(std::string_view name) {
  for (const DataTypeInfo& info : kDataTypes) {
    if (info.name == name) return info.type;
  }
  return std::nullopt;
}

int FixedValueSize(long data_type) {
  const DataTypeInfo* info = DataTypeOf(data_type);
  return info ? info->size : -1;
}

PacketFields DecodePacketFields(const PacketBytes& bytes) {
  const std::uint8_t kind = bytes[kKind];
  // The signal byte must turn signed before the subtraction: 0xF6 is -10 and gives -55, where
  // unsigned it would give 201.
  return PacketFields{
      bytes[kBaseStation],
      static_cast<std::uint8_t>(kind & 0x1F),
      static_cast<std::uint16_t>(bytes[kTagHigh] << 8 | bytes[kTagLow]),
      bytes[kStatus],
      static_cast<std::uint8_t>(bytes[kDataType] & 0x0F),
      static_cast<std::int16_t>(static_cast<std::int8_t>(bytes[kSignal]) - 45),
      static_cast<std::int16_t>(bytes[kCV] & 0x7F),
      (kind & 0x40) != 0,
      (kind & 0x80) != 0,
  };
}

int LinkQuality(int rssi, int cv) {
  return static_cast<int>(std::lround(std::clamp(LinkQualityPercent(rssi, cv), 0.0, 100.0)));
}

void AppendTagHex(std::uint16_t tag, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[tag >> shift & 0xF];
}

std::string TagText(std::uint16_t tag) {
  std::string text;
  AppendTagHex(tag, text);
  return text;
}

}  // namespace packet
