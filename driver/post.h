#pragma once
// Delivery of received packets to the client's callback. Shared by the
// simulated base station and the recording driver's hub; never exported.
#include "driver/ZebDrv.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zebdrv {

// Where packets go: the callback and instance number that INITIALISEMULTI
// registered, and the GLib context of the thread that called it. Each packet
// is posted to that context as an attached idle source, so it runs on that
// thread when the thread next processes its messages, never on the posting
// thread and never at once (g_main_context_invoke would run it at once when
// the poster happens to own the context). Post may be called from any thread.
class PacketPost {
 public:
  PacketPost();
  ~PacketPost();  // drops what is still pending: no source may outlive its owner
  PacketPost(const PacketPost&) = delete;
  PacketPost& operator=(const PacketPost&) = delete;

  // Registers callback and number for the calling thread's context. Packets
  // still pending for an earlier registration are dropped: they were meant
  // for a client that has registered again or is gone.
  void Register(ZebPacketCallback callback, std::int32_t instance);
  bool Registered() const;

  // Queues a copy of the bytes for the registered callback; false when
  // nothing is registered.
  bool Post(std::vector<std::uint8_t> bytes);

  // Drops every packet posted and not yet delivered.
  void CancelPending();
  std::size_t Pending() const;

  struct Shared;  // internal; shared with packets in flight

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zebdrv
