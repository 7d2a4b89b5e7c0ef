// ITelquinPacketInfo: the packet behind the PacketArrived being raised, read
// from the bytes TriggerEvent was given, without a copy kept between events.
#include <algorithm>

#include "library/DataProvider.h"

namespace telquin {

namespace {

// Copies indices [first, first + count) of the packet; S_FALSE when `size`
// cuts them short.
HRESULT CopyBytes(const PacketBytes& bytes, long first, long count, BYTE* buffer, LONG size,
                  LONG* length) {
  *length = count;
  const long copied = std::min<long>(count, size < 0 ? 0 : size);
  for (long i = 0; i < copied; ++i) buffer[i] = bytes[first + i];
  return copied == count ? S_OK : S_FALSE;
}

}  // namespace

HRESULT DataProvider::CurrentPacket(BYTE* buffer, LONG size, LONG* length) {
  if (!length || (!buffer && size > 0)) return E_POINTER;
  *length = 0;
  if (!raising_.bytes) return E_UNEXPECTED;
  return CopyBytes(*raising_.bytes, 0, ReceivedPacketSize(raising_.length), buffer, size, length);
}

HRESULT DataProvider::CurrentValue(BYTE* dataType, BYTE* buffer, LONG size, LONG* length) {
  if (!dataType || !length || (!buffer && size > 0)) return E_POINTER;
  *dataType = 0;
  *length = 0;
  if (!raising_.bytes) return E_UNEXPECTED;
  *dataType = DecodePacketFields(*raising_.bytes).data_type;
  return CopyBytes(*raising_.bytes, received::kValue, ReceivedValueSize(raising_.length), buffer,
                   size, length);
}

}  // namespace telquin
