#pragma once
// Puts a remote station's packets in order for one client, recovers what an
// outage or a slow client missed from the station's buffer, and counts
// every packet it cannot recover and every message it refuses.
//
// A station numbers its packets per session. Live batches on the packets
// topic are trusted while they follow one another; a batch that jumps
// ahead may be a real gap (the link was down) or a forged number, and only
// the station can tell: the next Fetch's answer says how far the station has
// really published, which confirms the jump or exposes it. Nothing waits on
// a claim: packets are delivered only in order, and whatever cannot be
// delivered now (a gap, a full client queue) is fetched again later.
//
// Pure logic: no MQTT, no threads. The caller serialises every call.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "driver/ZebDrv.h"
#include "driver/remote/wire.h"

namespace zebdrv {

class Resequencer {
 public:
  // Where packets and losses go.
  class Client {
   public:
    virtual ~Client() = default;
    // One packet, in order. False when the client has no room now: the
    // packet is fetched again later (not lost).
    virtual bool Deliver(std::uint32_t session, std::uint64_t number, std::int64_t station_ns,
                         const zebwire::Bytes& bytes) = 0;
    virtual void CountLoss(ZebLossCause cause, std::uint64_t count) = 0;
    // A sentence for the user, said once per occasion.
    virtual void Warn(const std::string& text) = 0;
  };

  explicit Resequencer(Client& client) : client_(client) {}

  // The station's info. The first names the session delivered; a new
  // session later means the station restarted (what the old one published
  // and this client did not get is lost), unless it is one seen before: then
  // two stations publish under one name.
  void Info(const zebwire::Info& info);
  // A batch from the packets topic.
  void Live(const zebwire::Packets& batch);

  // What to ask the station for now, if anything; Sent says it went.
  std::optional<zebwire::Fetch> NextFetch() const;
  void Sent() { ++fetches_sent_; }
  // The answer to the last Fetch sent.
  void Fetched(const zebwire::Fetched& fetched);
  // The station does not answer Fetch: what is missing is lost, and
  // delivery goes on from the live packets.
  void GiveUp();

  bool HasSession() const { return session_.has_value(); }
  std::uint32_t Session() const { return session_.value_or(0); }

 private:
  // A live batch that jumped ahead, to be judged by the station's answer to
  // a Fetch sent after it arrived.
  struct Claim {
    std::uint64_t first;
    std::uint64_t end;
    std::uint64_t fetches_before;  // fetches sent when it arrived
  };

  void Adopt(std::uint32_t session);
  void Lose(ZebLossCause cause, std::uint64_t count);
  // Delivers the packets of `batch` from expected_ on, as far as the client
  // takes them.
  void Offer(const zebwire::Packets& batch);

  Client& client_;
  std::optional<std::uint32_t> session_;
  std::set<std::uint32_t> retired_;  // sessions left behind (a few)
  std::set<std::uint32_t> warned_;   // other sessions already reported
  std::optional<std::uint64_t> expected_;  // the next number to deliver
  std::optional<std::uint64_t> live_end_;  // end of the last trusted live batch
  std::uint64_t known_end_ = 0;  // what the station is known to have published
  std::uint64_t station_lost_ = 0;  // the station's own losses, as its info last said
  std::deque<Claim> claims_;
  std::uint64_t fetches_sent_ = 0;
};

}  // namespace zebdrv
