#include "tests/support/recorder/hub.h"

#include "driver/post.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zebrec {

namespace {

struct Hub {
  std::mutex mutex;
  std::vector<InstancePtr> loaded;
  std::vector<InstancePtr> history;
  std::function<void(Instance&)> setup;
};

// Never destroyed: recorder copies still loaded at exit unregister from their
// finalisers, which run after the static destructors of this library.
Hub& TheHub() {
  static Hub* hub = new Hub;
  return *hub;
}

std::string Canonical(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

Instance::Instance(std::string path)
    : path_(std::move(path)), post_(std::make_unique<zebdrv::PacketPost>()) {}

Instance::~Instance() = default;

bool Instance::Loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::vector<Call> Instance::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> Instance::Calls(std::string_view function) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const Call& call) { return call.function == function; });
  return out;
}

void Instance::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void Instance::Script(std::string_view function, std::initializer_list<int> results) {
  std::vector<Reply> replies;
  for (int result : results) replies.push_back(Reply::Returning(result));
  ScriptReplies(function, std::move(replies));
}

void Instance::ScriptReplies(std::string_view function, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::string(function)];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

void Instance::SetDefault(std::string_view function, Reply reply) {
  std::lock_guard lock(mutex_);
  defaults_.insert_or_assign(std::string(function), std::move(reply));
}

bool Instance::Deliver(std::vector<std::uint8_t> bytes) { return Deliver(std::move(bytes), zebdrv::WallClockNs()); }

bool Instance::Deliver(std::vector<std::uint8_t> bytes, std::int64_t station_ns) {
  return Deliver(std::move(bytes), station_ns, {});
}

bool Instance::Deliver(std::vector<std::uint8_t> bytes, std::int64_t station_ns,
                       const zebdrv::LossCounts& lost_before) {
  // Held across the post: Unload marks the copy gone under this lock before
  // it cancels, so no packet can slip in behind the cancellation.
  std::lock_guard lock(mutex_);
  if (!loaded_) return false;
  return post_->Post(std::move(bytes), station_ns, lost_before);
}

// No lock: it is asked from inside the callback, and the queue is the
// instance's for life. One hub delivers for every copy, so the copy's own
// queue tells its packets from another copy's.
std::int64_t Instance::PacketTimeNs() const { return post_->DeliveringTime(); }
zebdrv::LossCounts Instance::PacketLosses() const { return post_->DeliveringLosses(); }
zebdrv::LossCounts Instance::Losses() const { return post_->Losses(); }

std::size_t Instance::PendingDeliveries() const { return post_->Pending(); }

std::optional<std::int32_t> Instance::InstanceNumber() const {
  std::lock_guard lock(mutex_);
  return instance_;
}

Reply Instance::Record(Call call) {
  std::lock_guard lock(mutex_);
  Reply reply;
  if (auto queue = scripts_.find(call.function); queue != scripts_.end() && !queue->second.empty()) {
    reply = std::move(queue->second.front());
    queue->second.pop_front();
  } else if (auto fallback = defaults_.find(call.function); fallback != defaults_.end()) {
    reply = fallback->second;
  }
  calls_.push_back(std::move(call));
  return reply;
}

void Instance::Initialise(ZebPacketCallback callback, std::int32_t instance) {
  post_->Register(callback, instance);
  std::lock_guard lock(mutex_);
  instance_ = instance;
}

void Instance::Unload() {
  {
    std::lock_guard lock(mutex_);
    loaded_ = false;
  }
  // The callback lives in the client, but the copy that was to deliver is gone.
  post_->CancelPending();
}

std::vector<InstancePtr> Instances() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  return hub.loaded;
}

std::vector<InstancePtr> AllInstances() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  return hub.history;
}

InstancePtr InstanceByPath(const std::string& path) {
  const std::string wanted = Canonical(path);
  auto matches = [&](const InstancePtr& instance) {
    return instance->Path() == path || Canonical(instance->Path()) == wanted;
  };
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  if (auto it = std::find_if(hub.loaded.begin(), hub.loaded.end(), matches); it != hub.loaded.end())
    return *it;
  if (auto it = std::find_if(hub.history.rbegin(), hub.history.rend(), matches);
      it != hub.history.rend())
    return *it;
  return nullptr;
}

void ForNewInstances(std::function<void(Instance&)> setup) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  hub.setup = std::move(setup);
}

void Reset() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  hub.setup = nullptr;
  hub.history = hub.loaded;
}

namespace detail {

Instance* Attach(const char* path) {
  InstancePtr instance(new Instance(path ? path : ""));
  Hub& hub = TheHub();
  std::function<void(Instance&)> setup;
  {
    std::lock_guard lock(hub.mutex);
    setup = hub.setup;
  }
  // Outside the lock: setup may look at the other instances.
  if (setup) setup(*instance);
  std::lock_guard lock(hub.mutex);
  hub.loaded.push_back(instance);
  hub.history.push_back(instance);
  return instance.get();
}

void Detach(Instance* instance) {
  if (!instance) return;
  instance->Unload();
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  std::erase_if(hub.loaded, [&](const InstancePtr& p) { return p.get() == instance; });
}

}  // namespace detail

}  // namespace zebrec

// For tests in other languages (Python through ctypes), which reach no C++:
// delivers through the loaded copy that was last given a callback, with the
// station time and the losses before it (`causes` counts, by cause). 0 when
// posted; 1 when no copy takes it.
extern "C" __attribute__((visibility("default"))) int zebrec_deliver(const std::uint8_t* bytes, std::int32_t length,
                                                                     std::int64_t station_ns,
                                                                     const std::uint64_t* lost, std::int32_t causes) {
  zebrec::InstancePtr target;
  for (const zebrec::InstancePtr& copy : zebrec::Instances()) {
    if (copy->InstanceNumber()) target = copy;
  }
  zebdrv::LossCounts counts{};
  for (std::int32_t i = 0; lost && i < causes && i < static_cast<std::int32_t>(counts.size()); ++i) counts[i] = lost[i];
  if (!target || !bytes || length < 0) return 1;
  return target->Deliver({bytes, bytes + length}, station_ns, counts) ? 0 : 1;
}
