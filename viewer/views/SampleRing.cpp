// The history of one tag in a ring of samples.
#include "viewer/views/SampleRing.h"

#include <algorithm>

namespace orvian::views {

SampleRing::SampleRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {
  // One level for each power of 16 that fits the capacity: 1 << 20 samples give five levels, 20
  // samples give one, and fewer than 16 give none.
  for (unsigned bits = kBlockBits; bits < 64 && (std::size_t(1) << bits) <= capacity_; bits += kBlockBits) {
    levels_.emplace_back();
  }
}

void SampleRing::reserve(std::size_t n) {
  n = std::min(n, capacity_);
  data_.reserve(n);
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    levels_[level].reserve((n >> (kBlockBits * (level + 1))) + 1);
  }
}

std::span<const Sample> SampleRing::older() const {
  // Until the ring is full head_ is 0, so this run holds everything and newer() is empty.
  // Afterwards head_ splits the storage at the oldest sample.
  return std::span<const Sample>(data_).subspan(head_);
}

std::span<const Sample> SampleRing::newer() const {
  return std::span<const Sample>(data_).first(head_);
}

std::vector<std::span<const Sample>> SampleRing::last(std::size_t n) const {
  n = std::min(n, data_.size());
  const std::span<const Sample> a = older(), b = newer();
  if (n <= b.size()) return {b.last(n)};
  return {a.last(n - b.size()), b};
}

std::size_t SampleRing::lowerBound(double time) const {
  // Bisects positions counted from the oldest sample; at() turns them into slots, so the seam in
  // the storage does not matter.
  std::size_t lo = 0, hi = data_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).time < time) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

SampleRing::Extremes SampleRing::slotExtremes(std::size_t from, std::size_t to, int level) const {
  Extremes e;
  // Whole blocks of this level in the middle, the ends from finer ones.
  for (; level >= 0; --level) {
    const unsigned bits = kBlockBits * unsigned(level + 1);
    // Rounds `from` up and `to` down to whole blocks. For slots 5 to 40 at level 0, first is 1 and
    // last is 2: block 1 covers 16 to 31, and the recursion at level -1 reads 5 to 15 and 32 to 39
    // singly.
    const std::size_t first = (from + (std::size_t(1) << bits) - 1) >> bits, last = to >> bits;
    if (first >= last) continue;
    const std::vector<Extremes>& blocks = levels_[std::size_t(level)];
    for (std::size_t b = first; b < last; ++b) e.take(blocks[b]);
    e.take(slotExtremes(from, first << bits, level - 1));
    e.take(slotExtremes(last << bits, to, level - 1));
    return e;
  }
  for (std::size_t i = from; i < to; ++i) {
    const double v = data_[i].value;
    if (v == v) e.take(v);
  }
  return e;
}

SampleRing::Extremes SampleRing::extremes(std::size_t first, std::size_t last) const {
  last = std::min(last, data_.size());
  if (first >= last) return {};
  const int top = int(levels_.size()) - 1;
  // In storage the held samples are two runs: from the head to the end,
  // then from the start to the head.
  const std::size_t older = data_.size() - head_;
  if (last <= older) return slotExtremes(head_ + first, head_ + last, top);
  if (first >= older) return slotExtremes(first - older, last - older, top);
  // The stretch crosses the seam, so each side is asked separately; no block mixing oldest and
  // newest samples is then taken whole.
  Extremes e = slotExtremes(head_ + first, data_.size(), top);
  e.take(slotExtremes(0, last - older, top));
  return e;
}

}  // namespace orvian::views
