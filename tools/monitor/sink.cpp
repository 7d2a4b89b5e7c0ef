// PacketArrived's eight arguments, by reference or by value, as a Record.
#include "tools/monitor/sink.h"

#include <utility>

#include "platform/com/runtime.h"

namespace monitor {

using namespace telquin;

namespace {

// Argument `index` (in the event's own order) as `type`.
bool Argument(DISPPARAMS* params, UINT index, VARTYPE type, VARIANT& out) {
  VariantInit(&out);
  if (index >= params->cArgs) return false;
  return SUCCEEDED(VariantChangeType(&out, &params->rgvarg[params->cArgs - 1 - index], 0, type));
}

// The record of the packet being raised, from its received bytes; false
// when the provider cannot give them.
bool ExactRecord(ITelquinPacketInfo& info, Record& record) {
  BYTE bytes[TELQUIN_PACKET_BYTES];
  LONG length = 0;
  if (info.CurrentPacket(bytes, sizeof bytes, &length) != S_OK) return false;
  packet::ReadRecord(packet::PacketBytes{bytes, 0, static_cast<std::size_t>(length)}, length,
                     packet::TextEncodingSetting(), record);
  return true;
}

}  // namespace

bool PacketSink::UsePacketInfo(IUnknown* provider) {
  info_.Reset();
  times_.Reset();
  losses_.Reset();
  previous_.reset();
  if (!provider || FAILED(provider->QueryInterface(IID_ITelquinPacketInfo, info_.put_void()))) return false;
  // A server that tells the packets but not their station times is older.
  if (FAILED(provider->QueryInterface(IID_ITelquinPacketInfo2, times_.put_void()))) times_.Reset();
  // One that tells no losses is older still: nothing to tell then.
  if (FAILED(provider->QueryInterface(IID_ITelquinPacketInfo3, losses_.put_void()))) losses_.Reset();
  return true;
}

bool PacketSink::Losses(LossCounts& totals) const {
  totals.fill(0);
  LONG causes = 0;
  return losses_ && SUCCEEDED(losses_->Losses(totals.data(), static_cast<LONG>(totals.size()), &causes)) &&
         causes > 0;
}

void PacketSink::TellLosses(const Record& record) {
  const std::optional<Time> from = std::exchange(previous_, record.time);
  if (!losses_) return;
  LossGap gap{from, record.time};
  LONG causes = 0;
  if (losses_->CurrentLosses(gap.counts.data(), static_cast<LONG>(gap.counts.size()), &causes) != S_OK) return;
  if (gap_handler_) gap_handler_(gap);
}

HRESULT PacketSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  for (const GUID* iid : {&IID_IUnknown, &IID_IDispatch, &DIID___DataProvider, &DIID___DataProvider_v0,
                          &DIID___DataProvider_v1, &DIID___DataProvider_v2, &DIID___DataProvider_v3,
                          &DIID___DataProvider_v4}) {
    if (riid == *iid) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT PacketSink::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}

HRESULT PacketSink::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT PacketSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

HRESULT PacketSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
  if (id != DISPID_PacketArrived) return S_OK;
  if (!params || params->cArgs != 8) return DISP_E_BADPARAMCOUNT;
  VARIANT v[8];
  static constexpr VARTYPE kTypes[8] = {VT_I4, VT_I4, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BOOL, VT_BOOL};
  bool ok = true;
  for (UINT i = 0; i < 8; ++i) ok = Argument(params, i, kTypes[i], v[i]) && ok;
  if (ok) {
    Record& r = record_;
    r.arrival = std::chrono::system_clock::now();
    // The station's clock where the driver tells it: a packet held back on
    // its way keeps the time it was taken.
    LONGLONG station_ns = 0;
    r.time = times_ && times_->CurrentStationTime(&station_ns) == S_OK
                 ? Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(station_ns)))
                 : r.arrival;
    if (!info_ || !ExactRecord(*info_.get(), r)) {
      // Another server: what the event's cells say. A string or binary
      // payload of any length is read at the same 117 characters, so its
      // signal and CV may be payload bytes: they are left out.
      r.station = v[0].lVal;
      r.tag = static_cast<std::uint16_t>(v[1].lVal & 0xFFFF);
      r.value = ReadValue(com::ViewOfBstr(v[2].bstrVal));
      r.status = v[3].lVal;
      const bool payload = r.value.kind == Kind::kString || r.value.kind == Kind::kBinary;
      r.rssi = payload ? std::nullopt : std::optional<long>(v[4].lVal);
      r.link_quality = payload ? std::nullopt : std::optional<long>(v[5].lVal);
      r.battery_low = v[6].boolVal != 0;
      r.error = v[7].boolVal != 0;
    }
    TellLosses(r);
    handler_(r);
  }
  for (VARIANT& each : v) VariantClear(&each);
  return ok ? S_OK : DISP_E_TYPEMISMATCH;
}

}  // namespace monitor
