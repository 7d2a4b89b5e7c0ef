#include "library/CallbackModule.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "library/DataProvider.h"
#include "library/Errors.h"
#include "platform/com/ptr.h"

namespace telquin {
namespace {

struct Registry {
  // Created on first use; keys are the number in decimal followed by "K".
  std::optional<std::map<std::string, DataProvider*>> Providers;
  DataProvider* FirstProvider = nullptr;
  com::LONG ProviderCount = 0;
};

// A registry that still holds providers when its thread ends is kept:
// they stay as the driver left them rather than being torn down during
// exit. An empty one goes with its thread; a call after that (a provider
// destroyed later in the thread's exit) finds a fresh one.
// The pointer alone is what every packet reads: a plain thread-local,
// without the guard that one with a destructor carries on every access.
thread_local Registry* this_thread_registry = nullptr;
struct ThreadRegistryEnd {
  ~ThreadRegistryEnd() {
    Registry*& registry = this_thread_registry;
    if (registry && !registry->FirstProvider &&
        (!registry->Providers || registry->Providers->empty())) {
      delete registry;
      registry = nullptr;
    }
  }
};

Registry& ThisThread() {
  if (!this_thread_registry) {
    thread_local ThreadRegistryEnd end;  // made once per thread, with the registry
    this_thread_registry = new Registry;
  }
  return *this_thread_registry;
}

std::string KeyOf(com::LONG number) { return std::to_string(number) + "K"; }

// The driver copies of providers registered on any thread, with their
// number of entries, so that providers still registered when the process
// ends (never terminated) do not leave their copies in TMP.
struct RegisteredCopies {
  std::mutex mutex;
  std::map<const DataProvider*, std::pair<std::string, int>> entries;

  void Add(const DataProvider* provider) {
    std::lock_guard lock(mutex);
    auto& [path, count] = entries[provider];
    path = provider->DriverCopyPath;
    ++count;
  }
  void Remove(const DataProvider* provider) {
    std::lock_guard lock(mutex);
    if (auto it = entries.find(provider); it != entries.end() && --it->second.second <= 0)
      entries.erase(it);
  }
};

// In static storage and never destroyed, so that threads still registering
// during exit find it; made at the first registration, so that a load and
// unload of the library without providers (registering the server) makes
// nothing that the unload would lose.
alignas(RegisteredCopies) unsigned char copies_storage[sizeof(RegisteredCopies)];
std::atomic<RegisteredCopies*> copies_made{nullptr};

RegisteredCopies& Copies() {
  static RegisteredCopies* const copies = [] {
    auto* made = new (copies_storage) RegisteredCopies;
    copies_made.store(made, std::memory_order_release);
    return made;
  }();
  return *copies;
}

// At exit (or when the library is unloaded). The copies may still be loaded;
// removing their names is all that is left to do. A thread caught
// registering at that moment is not waited for.
__attribute__((destructor)) void RemoveCopiesLeftRegistered() {
  RegisteredCopies* copies = copies_made.load(std::memory_order_acquire);
  if (!copies) return;  // nothing was ever registered
  std::unique_lock lock(copies->mutex, std::try_to_lock);
  if (!lock) return;
  for (const auto& [provider, entry] : copies->entries) unlink(entry.first.c_str());
  copies->entries.clear();
}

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
  Copies().Add(provider);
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
  if (removed) Copies().Remove(removed);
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
  if (!bytes || !count || !instance || !*bytes || *count <= 0) return;
  // A fresh buffer for every packet; a driver that reports more bytes than
  // it holds has the rest cut off, and fewer leave zeros behind.
  std::uint8_t buffer[kReceptionBufferSize] = {};
  // memmove stays a library call: the compiler inlines this short memcpy as a
  // string instruction whose start-up costs more than the copy itself.
  std::memmove(buffer, *bytes, std::min<std::size_t>(static_cast<std::size_t>(*count), sizeof buffer));
  // From here on nothing may reach the driver: every failure is dropped.
  try {
    DataProvider* provider = ProviderForInstance(*instance);
    if (!provider) return;
    com::ComPtr<DataProvider> keep(provider);  // its handlers may terminate and release it
    provider->TriggerEvent(PacketBytes{buffer, 0, sizeof buffer}, *count,
                           DataProvider::PacketSource::kDriver);
  } catch (...) {
  }
}

}  // namespace telquin
