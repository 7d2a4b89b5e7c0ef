#include "driver/post.h"

#include <glib.h>

#include <mutex>
#include <unordered_set>
#include <utility>

namespace zebdrv {

struct PacketPost::Shared {
  std::mutex mutex;
  ZebPacketCallback callback = nullptr;
  std::int32_t instance = 0;
  GMainContext* context = nullptr;       // owned reference
  std::unordered_set<GSource*> pending;  // each holds one reference of ours
};

namespace {

struct Packet {
  std::shared_ptr<PacketPost::Shared> shared;
  GSource* source = nullptr;
  ZebPacketCallback callback = nullptr;
  std::int32_t instance = 0;
  std::vector<std::uint8_t> bytes;
};

// Takes the pending set out under the lock and destroys the sources outside
// it, so the lock is never held while GLib frees callback data.
void DestroyAll(std::unordered_set<GSource*> sources) {
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

}  // namespace

PacketPost::PacketPost() : shared_(new Shared) {}

PacketPost::~PacketPost() {
  CancelPending();
  std::lock_guard lock(shared_->mutex);
  if (shared_->context) g_main_context_unref(shared_->context);
  shared_->context = nullptr;
  shared_->callback = nullptr;
}

void PacketPost::Register(ZebPacketCallback callback, std::int32_t instance) {
  GMainContext* context = g_main_context_ref_thread_default();
  GMainContext* old = nullptr;
  std::unordered_set<GSource*> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    old = std::exchange(shared_->context, context);
    shared_->callback = callback;
    shared_->instance = instance;
    dropped.swap(shared_->pending);
  }
  DestroyAll(std::move(dropped));
  if (old) g_main_context_unref(old);
}

bool PacketPost::Registered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->callback != nullptr;
}

bool PacketPost::Post(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->callback || !shared_->context) return false;

  auto* packet = new Packet{shared_, nullptr, shared_->callback, shared_->instance, std::move(bytes)};
  // The callback receives the address of the bytes; keep it valid for an empty packet too.
  packet->bytes.reserve(1);
  GSource* source = g_idle_source_new();
  packet->source = source;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Packet*>(data);
        {
          // Not in the set any more: cancelled while this dispatch was on its way.
          std::lock_guard lock(p->shared->mutex);
          if (p->shared->pending.erase(p->source) == 0) return G_SOURCE_REMOVE;
        }
        g_source_unref(p->source);
        // Cells of our own: the callback may write through them, and may call
        // back into the driver (WRITEPACKET), so no lock is held here.
        std::uint8_t* bytes = p->bytes.data();
        std::int32_t count = static_cast<std::int32_t>(p->bytes.size());
        std::int32_t instance = p->instance;
        p->callback(&bytes, &count, &instance);
        return G_SOURCE_REMOVE;
      },
      packet, [](gpointer data) { delete static_cast<Packet*>(data); });
  shared_->pending.insert(g_source_ref(source));
  g_source_attach(source, shared_->context);
  g_source_unref(source);  // the context and the pending set hold it now
  return true;
}

void PacketPost::CancelPending() {
  std::unordered_set<GSource*> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    dropped.swap(shared_->pending);
  }
  DestroyAll(std::move(dropped));
}

std::size_t PacketPost::Pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.size();
}

}  // namespace zebdrv
