#include "driver/post.h"

#include <glib.h>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace zebdrv {

struct PacketPost::Shared {
  struct Waiting {
    std::vector<std::uint8_t> bytes;
    std::int64_t station_ns;
    LossCounts lost_before;
  };
  std::mutex mutex;
  ZebPacketCallback callback = nullptr;
  std::int32_t instance = 0;
  GMainContext* context = nullptr;  // owned reference
  GSource* source = nullptr;        // attached to `context` while packets wait; one reference of ours
  std::deque<Waiting> queue;
  std::size_t capacity = kDefaultQueuePackets;
  LossCounts losses{};   // every loss counted
  LossCounts untold{};   // packet losses not yet told with a queued packet
};

namespace {

// Packets one dispatch hands over before it lets the thread's other sources
// (timers, signals, stop requests) have their turn.
constexpr int kBatch = 64;

// The packets whose callbacks run on this thread, innermost first: a frame
// on the delivering stack per callback, so nested deliveries (a callback
// that processes messages) each find their own packet and restore the outer
// one when they return. Plain pointers: no guard on a thread-local access.
struct Delivery {
  const PacketPost::Shared* post;
  std::int64_t station_ns;
  const LossCounts* lost_before;
  const Delivery* outer;
};
thread_local const Delivery* delivering = nullptr;

class DeliveryScope {
 public:
  DeliveryScope(const PacketPost::Shared* post, std::int64_t station_ns, const LossCounts* lost_before)
      : frame_{post, station_ns, lost_before, delivering} {
    delivering = &frame_;
  }
  ~DeliveryScope() { delivering = frame_.outer; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const Delivery frame_;
};

struct Drain {
  std::shared_ptr<PacketPost::Shared> shared;
  GSource* source;  // the source this drains for; not a reference
};

// Destroys a source taken out under the lock, outside it, so the lock is
// never held while GLib frees callback data.
void Destroy(GSource* source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
}

// Delivers up to kBatch waiting packets. A source that is no longer the
// current one (cancelled, or replaced by a new registration) delivers nothing:
// what is queued now belongs to another source.
gboolean DeliverWaiting(gpointer data) {
  auto* drain = static_cast<Drain*>(data);
  PacketPost::Shared& shared = *drain->shared;
  for (int i = 0;; ++i) {
    std::vector<std::uint8_t> packet;
    std::int64_t station_ns = 0;
    LossCounts lost_before{};
    ZebPacketCallback callback = nullptr;
    std::int32_t instance = 0;
    {
      std::unique_lock lock(shared.mutex);
      if (shared.source != drain->source) return G_SOURCE_REMOVE;
      if (shared.queue.empty()) {
        // Our reference goes; the context still holds one during dispatch.
        GSource* mine = std::exchange(shared.source, nullptr);
        lock.unlock();
        g_source_unref(mine);
        return G_SOURCE_REMOVE;
      }
      if (i == kBatch) return G_SOURCE_CONTINUE;
      packet = std::move(shared.queue.front().bytes);
      station_ns = shared.queue.front().station_ns;
      lost_before = shared.queue.front().lost_before;
      shared.queue.pop_front();
      callback = shared.callback;
      instance = shared.instance;
    }
    // The callback receives the address of the bytes; keep it valid for an
    // empty packet too. Cells of our own: the callback may write through them,
    // and may call back into the driver (WRITEPACKET) or process messages
    // again, which may run this source again: no lock is held here.
    packet.reserve(1);
    std::uint8_t* bytes = packet.data();
    std::int32_t count = static_cast<std::int32_t>(packet.size());
    const DeliveryScope scope(&shared, station_ns, &lost_before);
    callback(&bytes, &count, &instance);
  }
}

}  // namespace

std::int64_t DeliveringStationTime() { return delivering ? delivering->station_ns : 0; }

LossCounts DeliveringLosses() { return delivering ? *delivering->lost_before : LossCounts{}; }


std::int64_t WallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::size_t> QueuePacketsSetting(const char* text) {
  if (!text || !*text) return kDefaultQueuePackets;
  const char* end = text + std::strlen(text);
  std::uint64_t packets = 0;
  auto [stop, error] = std::from_chars(text, end, packets);
  if (error != std::errc{} || stop != end || packets < 1 || packets > kMostQueuePackets) return std::nullopt;
  return static_cast<std::size_t>(packets);
}

PacketPost::PacketPost() : shared_(new Shared) {}

PacketPost::~PacketPost() {
  CancelPending();
  std::lock_guard lock(shared_->mutex);
  if (shared_->context) g_main_context_unref(shared_->context);
  shared_->context = nullptr;
  shared_->callback = nullptr;
}

void PacketPost::Register(ZebPacketCallback callback, std::int32_t instance) {
  const char* setting = std::getenv("ZEBDRV_QUEUE_PACKETS");
  const std::optional<std::size_t> capacity = QueuePacketsSetting(setting);
  if (!capacity) {
    std::fprintf(stderr, "ZebDrv: ZEBDRV_QUEUE_PACKETS=%s: expected 1 to %zu packets; using %zu\n", setting,
                 kMostQueuePackets, kDefaultQueuePackets);
  }
  GMainContext* context = g_main_context_ref_thread_default();
  GMainContext* old = nullptr;
  GSource* source = nullptr;
  std::deque<Shared::Waiting> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    old = std::exchange(shared_->context, context);
    shared_->callback = callback;
    shared_->instance = instance;
    shared_->capacity = capacity.value_or(kDefaultQueuePackets);
    source = std::exchange(shared_->source, nullptr);
    dropped.swap(shared_->queue);
  }
  Destroy(source);
  if (old) g_main_context_unref(old);
}

bool PacketPost::Registered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->callback != nullptr;
}

bool PacketPost::Post(std::vector<std::uint8_t> bytes) { return Post(std::move(bytes), WallClockNs()); }

namespace {

// Packet causes wait to be told with the next packet; message causes do not.
bool CountsPackets(std::size_t cause) { return cause != ZEB_LOSS_MALFORMED && cause != ZEB_LOSS_FORGED; }

void Add(LossCounts& to, const LossCounts& from) {
  for (std::size_t i = 0; i < to.size(); ++i) to[i] += from[i];
}

}  // namespace

void PacketPost::CountLoss(ZebLossCause cause, std::uint64_t count) {
  std::lock_guard lock(shared_->mutex);
  shared_->losses[cause] += count;
  if (CountsPackets(cause)) shared_->untold[cause] += count;
}

LossCounts PacketPost::Losses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->losses;
}

bool PacketPost::Post(std::vector<std::uint8_t> bytes, std::int64_t station_ns, const LossCounts& lost_before) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->callback || !shared_->context) return false;  // no client, so nothing lost to one
  Add(shared_->losses, lost_before);
  for (std::size_t i = 0; i < lost_before.size(); ++i) {
    if (CountsPackets(i)) shared_->untold[i] += lost_before[i];
  }
  if (shared_->queue.size() >= shared_->capacity) {
    ++shared_->losses[ZEB_LOSS_QUEUE_FULL];
    ++shared_->untold[ZEB_LOSS_QUEUE_FULL];
    return false;
  }
  shared_->queue.push_back({std::move(bytes), station_ns, std::exchange(shared_->untold, {})});
  if (shared_->source) return true;  // already on its way: it takes this one too

  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // A callback that processes messages (a wait inside an event handler) still
  // receives the packets behind its own.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, DeliverWaiting, new Drain{shared_, source},
                        [](gpointer data) { delete static_cast<Drain*>(data); });
  shared_->source = source;  // keeps the reference g_idle_source_new gave
  g_source_attach(source, shared_->context);
  return true;
}

void PacketPost::CancelPending() {
  GSource* source = nullptr;
  std::deque<Shared::Waiting> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    source = std::exchange(shared_->source, nullptr);
    dropped.swap(shared_->queue);
  }
  Destroy(source);
}

std::size_t PacketPost::Pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

std::size_t PacketPost::Capacity() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->capacity;
}


std::int64_t PacketPost::DeliveringTime() const {
  for (const Delivery* frame = delivering; frame; frame = frame->outer) {
    if (frame->post == shared_.get()) return frame->station_ns;
  }
  return 0;
}

LossCounts PacketPost::DeliveringLosses() const {
  for (const Delivery* frame = delivering; frame; frame = frame->outer) {
    if (frame->post == shared_.get()) return *frame->lost_before;
  }
  return {};
}

}  // namespace zebdrv
