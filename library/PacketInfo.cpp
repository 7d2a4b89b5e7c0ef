// ITelquinPacketInfo: the packet behind the PacketArrived being raised, read
// from the bytes TriggerEvent was given, without a copy kept between events;
// ITelquinPacketInfo2: its station time, asked from the driver that is
// delivering it; ITelquinPacketInfo3: what that driver lost, before it and
// in all.
#include <algorithm>

#include "library/DataProvider.h"
#include "library/ImportedDriver.h"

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

DataProvider::StationTimeFunction DataProvider::StationTimeOfDriver() const {
  if (InstanceNumber == 1) return reinterpret_cast<StationTimeFunction>(imported_station_time_.Get());
  return copy_station_time_;
}

// The driver answers for the packet whose callback runs on this thread, which
// is the one being raised only while the event comes from that callback: a
// packet a handler feeds in by hand meanwhile has no station time.
HRESULT DataProvider::CurrentStationTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = 0;
  if (!raising_.bytes) return E_UNEXPECTED;
  if (raising_.source != PacketSource::kDriver) return S_FALSE;
  const StationTimeFunction station_time = StationTimeOfDriver();
  if (station_time) *time = station_time();
  return *time != 0 ? S_OK : S_FALSE;
}

DataProvider::LossesFunction DataProvider::LossesOfDriver(bool of_packet) const {
  if (InstanceNumber == 1) {
    return reinterpret_cast<LossesFunction>(of_packet ? imported_packet_losses_.Get() : imported_losses_.Get());
  }
  return of_packet ? copy_packet_losses_ : copy_losses_;
}

namespace {

// Asks `driver` for its counts; S_OK when any is above zero.
HRESULT AskLosses(std::int32_t (*driver)(std::uint64_t*, std::int32_t), ULONGLONG* counts, LONG size, LONG* causes) {
  for (LONG i = 0; i < size; ++i) counts[i] = 0;
  *causes = driver ? driver(counts, size) : 0;
  for (LONG i = 0; i < size && i < *causes; ++i) {
    if (counts[i]) return S_OK;
  }
  return S_FALSE;
}

}  // namespace

HRESULT DataProvider::CurrentLosses(ULONGLONG* counts, LONG size, LONG* causes) {
  if (!causes || (!counts && size > 0) || size < 0) return E_POINTER;
  *causes = 0;
  if (!raising_.bytes) return E_UNEXPECTED;
  if (raising_.source != PacketSource::kDriver) return AskLosses(nullptr, counts, size, causes);
  return AskLosses(LossesOfDriver(true), counts, size, causes);
}

HRESULT DataProvider::Losses(ULONGLONG* counts, LONG size, LONG* causes) {
  if (!causes || (!counts && size > 0) || size < 0) return E_POINTER;
  const HRESULT hr = AskLosses(LossesOfDriver(false), counts, size, causes);
  return *causes ? S_OK : hr;
}

}  // namespace telquin
