// The index of a recording: a point every few thousand packets, searched by time.
#include "driver/replay/index.h"

#include <algorithm>

namespace zebreplay {

void Index::Add(std::uint64_t time_us, std::uint64_t offset) {
  if (packets_ % kEvery == 0) points_.push_back({time_us, offset, packets_});
  ++packets_;
  last_time_ = time_us;
}

IndexPoint Index::Seek(std::uint64_t time_us) const {
  if (points_.empty()) return {};
  const auto later = std::lower_bound(points_.begin(), points_.end(), time_us,
                                      [](const IndexPoint& p, std::uint64_t t) { return p.time_us < t; });
  return later == points_.begin() ? points_.front() : *(later - 1);
}

Reader::Status BuildIndex(Reader& reader, Index& index, const std::function<void(const Record&)>& each) {
  Record record;
  while (reader.Next(record)) {
    if (record.kind != Kind::kPacket) continue;
    // Counted back from its end: a damaged record passed over before it
    // moved the start.
    index.Add(record.time_us, reader.Offset() - RecordSize(reader.Version(), record.bytes.size()));
    if (each) each(record);
  }
  return reader.State();
}

}  // namespace zebreplay
