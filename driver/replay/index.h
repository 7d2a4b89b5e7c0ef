#pragma once
// An index of a recording, made in one reading of the file: where every
// 4096th packet record starts and its time, so a reader can start at any
// time of the recording without reading what lies before it.
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/replay/recording.h"

namespace zebreplay {

// A packet record of the file: its time (microseconds since the start),
// the byte it starts at, and how many packets lie before it.
struct IndexPoint {
  std::uint64_t time_us = 0;
  std::uint64_t offset = 0;
  std::uint64_t packet = 0;
  bool operator==(const IndexPoint&) const = default;
};

class Index {
 public:
  static constexpr std::uint64_t kEvery = 4096;  // packets between two points

  // Takes the next packet record of the file, in the file's order.
  void Add(std::uint64_t time_us, std::uint64_t offset);

  std::uint64_t Packets() const { return packets_; }
  // The first and the last packet's time; 0 without packets.
  std::uint64_t FirstTime() const { return points_.empty() ? 0 : points_.front().time_us; }
  std::uint64_t LastTime() const { return last_time_; }
  const std::vector<IndexPoint>& Points() const { return points_; }

  // Where to start reading for the first packet at or after `time_us`: the
  // last point before it (packets of the same time may lie before a point
  // of that time). Reading from there, packets earlier than `time_us` are
  // passed over. Without packets, a point at byte 0.
  IndexPoint Seek(std::uint64_t time_us) const;

 private:
  std::vector<IndexPoint> points_;
  std::uint64_t packets_ = 0;
  std::uint64_t last_time_ = 0;
};

// Reads the recording from where `reader` stands to its end once: the index
// of its packets, each packet handed to `each` on the way (may be empty).
// Returns how the reading ended (kEnd when the whole file was read; Error
// tells the rest).
Reader::Status BuildIndex(Reader& reader, Index& index, const std::function<void(const Record&)>& each = {});

}  // namespace zebreplay
