/*
 * Holds recent packet batches encoded, within packet and byte limits, and cuts numbered ranges out
 * of them. Keep appends at the back and evicts from the front; Take decodes what a range touches
 * and restamps it. Neither locks, so no call may overlap Keep.
 */
#include "driver/remote/backlog.h"

#include <algorithm>

namespace zebwire {

void Backlog::Keep(const zebwire::Packets& batch, zebwire::Bytes encoded) {
  if (batch.packets.empty()) return;
  if (batches_.empty()) next_ = batch.first;
  packets_ += batch.packets.size();
  bytes_ += encoded.size();
  batches_.push_back({batch.first, batch.packets.size(), std::move(encoded)});
  next_ = batch.End();
  // Whole batches go, so one that alone exceeds a limit empties the deque, though next_ has moved
  // past it.
  while (!batches_.empty() && (packets_ > most_packets_ || bytes_ > most_bytes_)) {
    packets_ -= batches_.front().count;
    bytes_ -= batches_.front().encoded.size();
    batches_.pop_front();
  }
}

zebwire::Packets Backlog::Take(std::uint32_t session, std::uint64_t from, std::uint64_t to,
                               std::size_t most_bytes) const {
  zebwire::Packets out;
  out.session = session;
  // A start already evicted moves up; out.first tells the caller where the reply begins.
  from = std::max(from, Oldest());
  out.first = from;
  to = std::min(to, next_);
  if (from >= to) return out;
  // The batch that holds `from`: numbers rise through the deque.
  auto at = std::upper_bound(batches_.begin(), batches_.end(), from,
                             [](std::uint64_t number, const Kept& kept) { return number < kept.first; });
  // With batches starting at 10, 20 and 30, from 25 finds 30 and steps back to 20.
  if (at != batches_.begin()) --at;
  std::size_t size = 0;
  for (; at != batches_.end() && at->first < to; ++at) {
    const std::optional<zebwire::Packets> kept = DecodePackets(at->encoded);
    if (!kept) continue;  // cannot happen: we encoded it
    for (std::size_t i = 0; i < kept->packets.size(); ++i) {
      const std::uint64_t number = kept->first + i;
      if (number < from) continue;
      if (number >= to) return out;
      const zebwire::Packet& packet = kept->packets[i];
      const std::uint64_t time = kept->stamp_ns + packet.after_ns;
      if (out.packets.empty()) out.stamp_ns = time;
      const std::uint64_t after = time - out.stamp_ns;
      // Over the size, or too late for one stamp: the client asks again.
      size += packet.bytes.size() + 6;
      // The first packet goes out whatever its size, so repeated requests progress.
      if (!out.packets.empty() && (size > most_bytes || time < out.stamp_ns || after > kMostAfterNs)) return out;
      out.packets.push_back({static_cast<std::uint32_t>(after), packet.bytes});
    }
  }
  return out;
}

}  // namespace zebwire
