#pragma once
// The monitor's event sink: each PacketArrived becomes one Record, stamped
// with the time it arrived, and goes to the handler; packets the driver
// tells lost before it go to the gap handler first.
#include <functional>
#include <optional>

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

  // Takes each gap the provider tells (through its packet info, with the
  // packet after it), before that packet's record.
  void OnGap(std::function<void(const LossGap&)> handler) { gap_handler_ = std::move(handler); }
  // Everything the provider counts as lost so far; false when it cannot tell.
  bool Losses(LossCounts& totals) const;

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
  void TellLosses(const Record& record);

  std::function<void(const Record&)> handler_;
  std::function<void(const LossGap&)> gap_handler_;
  telquin::ULONG refs_ = 1;
  com::ComPtr<telquin::ITelquinPacketInfo> info_;
  com::ComPtr<telquin::ITelquinPacketInfo2> times_;
  com::ComPtr<telquin::ITelquinPacketInfo3> losses_;
  std::optional<Time> previous_;  // the last packet's time, where a gap begins
  Record record_;  // reused, so a packet allocates only what its value needs
};

}  // namespace monitor
