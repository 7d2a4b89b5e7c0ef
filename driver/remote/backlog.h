#pragma once
// What a station keeps of the packets it published, so that a client cut
// off for a while fetches what it missed, with the packets' own station
// times. Bounded by packets and by bytes: the oldest batches go first.
// Kept as the batches were published (encoded, about 6 bytes over each
// packet), so keeping costs what the wire costs. Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "driver/remote/wire.h"

namespace zebwire {

class Backlog {
 public:
  Backlog(std::size_t most_packets, std::size_t most_bytes) : most_packets_(most_packets), most_bytes_(most_bytes) {}

  // A batch as published; its numbers follow those kept before.
  void Keep(const zebwire::Packets& batch, zebwire::Bytes encoded);

  // The oldest number kept, and the one the next packet will have.
  std::uint64_t Oldest() const { return batches_.empty() ? next_ : batches_.front().first; }
  std::uint64_t Next() const { return next_; }
  std::size_t KeptPackets() const { return packets_; }
  std::size_t KeptBytes() const { return bytes_; }

  // The packets of [from, to) still kept, from the later of `from` and the
  // oldest, in order, as many as fit `most_bytes` on the wire (at least one
  // when any is there).
  zebwire::Packets Take(std::uint32_t session, std::uint64_t from, std::uint64_t to, std::size_t most_bytes) const;

 private:
  struct Kept {
    std::uint64_t first;
    std::size_t count;
    zebwire::Bytes encoded;
  };
  std::size_t most_packets_;
  std::size_t most_bytes_;
  std::deque<Kept> batches_;
  std::uint64_t next_ = 0;
  std::size_t packets_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace zebwire
