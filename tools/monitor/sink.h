#pragma once
// The monitor's event sink: each PacketArrived becomes one Record, stamped
// with the time it arrived, and goes to the handler.
#include <functional>

#include "library/Telquin.h"
#include "library/TelquinPacketInfo.h"
#include "platform/com/ptr.h"
#include "tools/monitor/format.h"

namespace monitor {

class PacketSink final : public telquin::IDispatch {
 public:
  explicit PacketSink(std::function<void(const Record&)> handler) : handler_(std::move(handler)) {}

  // Values from the packet itself, through the provider's ITelquinPacketInfo
  // during each event: exact data types and payloads. Without it (another
  // build of the server, or not called) they are read from the value text.
  // True when the provider answers it.
  bool UsePacketInfo(telquin::IUnknown* provider);

  telquin::HRESULT QueryInterface(telquin::REFIID riid, void** ppv) override;
  // Lives as long as its owner; the count only checks the balance.
  telquin::ULONG AddRef() override { return ++refs_; }
  telquin::ULONG Release() override { return --refs_; }
  telquin::HRESULT GetTypeInfoCount(telquin::UINT* count) override;
  telquin::HRESULT GetTypeInfo(telquin::UINT, telquin::LCID, telquin::ITypeInfo**) override;
  telquin::HRESULT GetIDsOfNames(telquin::REFIID, telquin::LPOLESTR*, telquin::UINT, telquin::LCID,
                                 telquin::DISPID*) override;
  // PacketArrived is dispid 1 with eight arguments; other dispids are ignored.
  telquin::HRESULT Invoke(telquin::DISPID id, telquin::REFIID, telquin::LCID, telquin::WORD,
                          telquin::DISPPARAMS* params, telquin::VARIANT*, telquin::EXCEPINFO*,
                          telquin::UINT*) override;

 private:
  std::function<void(const Record&)> handler_;
  telquin::ULONG refs_ = 1;
  com::ComPtr<telquin::ITelquinPacketInfo> info_;
  com::ComPtr<telquin::ITelquinPacketInfo2> times_;
  Record record_;  // reused, so a packet allocates only what its value needs
};

}  // namespace monitor
