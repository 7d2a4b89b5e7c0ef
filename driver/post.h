#pragma once
// Delivery of received packets to the client's callback, and the one count
// of what a client did not get. Every backend of the driver (the simulated
// network, the remote station, the replay) and the tests' recording driver
// deliver through it; never exported.
#include "driver/ZebDrv.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zebdrv {

// Packets waiting for the initialising thread, unless ZEBDRV_QUEUE_PACKETS
// says otherwise.
inline constexpr std::size_t kDefaultQueuePackets = 65536;
inline constexpr std::size_t kMostQueuePackets = std::size_t{1} << 24;

// What was not delivered, by ZebLossCause.
using LossCounts = std::array<std::uint64_t, ZEB_LOSS_CAUSES>;

// Where packets go: the callback and instance number that INITIALISEMULTI
// registered, and the GLib context of the thread that called it. Packets wait
// in a bounded queue that one idle source attached to that context drains, so
// they run on that thread when the thread next processes its messages, never
// on the posting thread and never at once (g_main_context_invoke would run
// them at once when the poster happens to own the context). Post may be
// called from any thread.
//
// Each packet carries its station time: when the base station received it,
// in nanoseconds since 1970-01-01 UTC by the station's clock. While its
// callback runs, the delivering thread reads it back (DeliveringStationTime),
// so a packet that waited in a queue or an outage keeps the time it was
// taken, not the time it was handed over.
//
// The queue holds at most Capacity() packets. Like a base station's receive
// buffer, a full queue keeps what it holds and loses what arrives: the client
// still gets an unbroken, ordered run of what was received before it fell
// behind, and Dropped() counts the rest.
//
// The post is the one place a driver copy counts what its client did not
// get (Losses), whichever backend loses it: a backend tells a loss with the
// packet that follows it (Post's `lost_before`) or, when none follows yet,
// by CountLoss. A packet lost to a full queue is told with the next packet
// that is queued, so the client learns of every gap where it is.
class PacketPost {
 public:
  PacketPost();
  ~PacketPost();  // drops what is still pending: no source may outlive its owner
  PacketPost(const PacketPost&) = delete;
  PacketPost& operator=(const PacketPost&) = delete;

  // Registers callback and number for the calling thread's context and reads
  // the queue's capacity from ZEBDRV_QUEUE_PACKETS (a bad value is reported on
  // stderr and the default used). Packets still pending for an earlier
  // registration are dropped: they were meant for a client that has
  // registered again or is gone.
  void Register(ZebPacketCallback callback, std::int32_t instance);
  bool Registered() const;

  // Queues a copy of the bytes for the registered callback, with the station
  // time given (0: not known) or, without one, the wall clock now
  // (CLOCK_REALTIME): a local station receives the packet as it is posted.
  // False when nothing is registered or the queue is full (the packet is
  // then counted as dropped).
  bool Post(std::vector<std::uint8_t> bytes);
  bool Post(std::vector<std::uint8_t> bytes, std::int64_t station_ns, const LossCounts& lost_before = {});

  // Counts `count` losses of `cause`; packet causes are told with the next
  // packet queued.
  void CountLoss(ZebLossCause cause, std::uint64_t count);
  // Every loss counted since this object was made, by cause.
  LossCounts Losses() const;

  // Drops every packet posted and not yet delivered (not counted as dropped:
  // nobody is meant to receive them any more).
  void CancelPending();
  std::size_t Pending() const;

  std::size_t Capacity() const;
  // Packets lost to a full queue since this object was made.
  std::uint64_t Dropped() const { return Losses()[ZEB_LOSS_QUEUE_FULL]; }

  // The station time of this object's packet whose callback runs on the
  // calling thread (the innermost one when callbacks nest); 0 outside its
  // deliveries. For a module that holds one of these per driver copy.
  std::int64_t DeliveringTime() const;
  // What was lost right before that packet.
  LossCounts DeliveringLosses() const;

  struct Shared;  // internal; shared with the source in flight

 private:
  std::shared_ptr<Shared> shared_;
};

// The station time of the packet whose callback runs on the calling thread,
// from whichever PacketPost of this module delivers it (the innermost one
// when callbacks nest); 0 outside a delivery. Each driver copy has its own.
std::int64_t DeliveringStationTime();
// What was lost right before it, by cause; zeros outside a delivery.
LossCounts DeliveringLosses();

// Copies `losses` into a caller's counts (ZebLosses, ZebPacketLosses):
// min(size, causes) of them; returns the number of causes.
inline std::int32_t CopyLosses(const LossCounts& losses, std::uint64_t* counts, std::int32_t size) {
  if (counts) {
    for (std::int32_t i = 0; i < size && i < static_cast<std::int32_t>(losses.size()); ++i) counts[i] = losses[i];
  }
  return static_cast<std::int32_t>(losses.size());
}

// The wall clock now, in nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME).
std::int64_t WallClockNs();

// The capacity ZEBDRV_QUEUE_PACKETS asks for: a whole number of packets from
// 1 to kMostQueuePackets; unset or empty gives the default. nullopt for any
// other text.
std::optional<std::size_t> QueuePacketsSetting(const char* text);

}  // namespace zebdrv
