#include "library/CallbackModule.h"

#include <map>
#include <optional>
#include <string>

#include "library/DataProvider.h"
#include "library/Errors.h"

namespace telquin {
namespace {

struct Registry {
  // Created on first use; keys are the number in decimal followed by "K".
  std::optional<std::map<std::string, DataProvider*>> Providers;
  DataProvider* FirstProvider = nullptr;
  com::LONG ProviderCount = 0;
};

Registry& ThisThread() {
  // Never destroyed: providers still registered when a thread ends stay as
  // the driver left them rather than being torn down during exit.
  thread_local Registry* registry = new Registry;
  return *registry;
}

std::string KeyOf(com::LONG number) { return std::to_string(number) + "K"; }

}  // namespace

com::HRESULT RegisterProvider(DataProvider* provider, com::LONG* number) {
  Registry& r = ThisThread();
  // Wraps at the end of the 32-bit range rather than overflowing.
  r.ProviderCount = static_cast<com::LONG>(static_cast<std::uint32_t>(r.ProviderCount) + 1u);
  if (!r.Providers) r.Providers.emplace();
  auto [it, added] = r.Providers->emplace(KeyOf(r.ProviderCount), provider);
  if (!added) {
    return Fail(com::E_AUTOMATION_DUPLICATE_KEY,
                "This key is already associated with an element of this collection");
  }
  provider->AddRef();
  if (r.ProviderCount == 1) {
    provider->AddRef();
    r.FirstProvider = provider;
  }
  *number = r.ProviderCount;
  return com::S_OK;
}

void UnregisterProvider(com::LONG number, DataProvider* owner) {
  if (number == 0) return;
  Registry& r = ThisThread();
  if (!r.Providers) r.Providers.emplace();
  DataProvider* removed = nullptr;
  if (auto it = r.Providers->find(KeyOf(number));
      it != r.Providers->end() && (!owner || it->second == owner)) {
    removed = it->second;
    r.Providers->erase(it);
  }
  DataProvider* first = nullptr;
  if (number == 1 && (!owner || r.FirstProvider == owner)) {
    first = r.FirstProvider;
    r.FirstProvider = nullptr;
  }
  if (r.ProviderCount > 0) --r.ProviderCount;
  // Released last: a release may destroy the provider, whose destruction
  // unregisters again.
  if (first) first->Release();
  if (removed) removed->Release();
}

DataProvider* ProviderForInstance(com::LONG number) {
  Registry& r = ThisThread();
  if (number == 1 && r.FirstProvider) return r.FirstProvider;
  if (!r.Providers) return nullptr;
  auto it = r.Providers->find(KeyOf(number));
  return it == r.Providers->end() ? nullptr : it->second;
}

com::LONG ProviderCount() { return ThisThread().ProviderCount; }

com::LONG Decode24Bit(std::span<const std::uint8_t> buffer, com::LONG offset) {
  if (offset < 0 || static_cast<long long>(buffer.size()) - 1 < static_cast<long long>(offset) + 2)
    return 0;
  const std::size_t at = static_cast<std::size_t>(offset);
  return buffer[at] * 65536 + buffer[at + 1] * 256 + buffer[at + 2];
}

extern "C" void PacketCallback(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  // Packet reception is not in this build: the provider is found and the
  // packet dropped, with every error ignored as the driver expects.
  if (!bytes || !count || !instance) return;
  (void)ProviderForInstance(*instance);
}

}  // namespace telquin
