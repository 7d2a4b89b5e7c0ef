// The history of one tag in a ring of samples.
#include "viewer/views/SampleRing.h"

#include <algorithm>

namespace orvian::views {

SampleRing::SampleRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {}

std::span<const Sample> SampleRing::older() const {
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

}  // namespace orvian::views
