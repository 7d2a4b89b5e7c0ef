#pragma once
// The history of one tag: its samples (time, value, or a gap where the device
// was silent) in a ring of fixed capacity, oldest overwritten first, apart
// from any painting. Beside the samples, the minimum and maximum of every
// block of 16, 256, 4096 ... slots, kept as samples come in, so the extremes
// of any stretch of history cost a few dozen reads however long it is.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvian::views {

// Time in seconds since the epoch; a value that is NaN marks a gap: the
// line stops there and starts again at the next sample.
struct Sample {
  double time;
  double value;
  bool gap() const { return value != value; }
};

class SampleRing {
 public:
  // Points kept per tag unless the settings say otherwise: an hour of a
  // device sending 290 packets a second.
  static constexpr std::size_t DefaultCapacity = std::size_t(1) << 20;
  // A tag silent for longer than this many of its own intervals is stale,
  // and the silence shows as a gap in its line.
  static constexpr double SilentIntervals = 3.0;

  explicit SampleRing(std::size_t capacity = DefaultCapacity);

  // Appends a sample. After a silence longer than SilentIntervals of the
  // tag's intervals a gap goes in first. Memory grows with use, up to the
  // capacity; after that the oldest sample makes room.
  void append(double time, double value) {
    const double since = time - lastTime_;
    if (count_ > 0) {
      if (interval_ > 0 && since > SilentIntervals * interval_) {
        if (!broken_) push({lastTime_, kGap});
        // A device that slowed down for good stops being a gap after a few
        // packets: the estimate follows, by at most four intervals a step.
        interval_ += (std::min(since, 4 * interval_) - interval_) / 8;
      } else if (since >= 0) {
        interval_ = interval_ > 0 ? interval_ + (since - interval_) / 8 : since;
      }
    }
    lastTime_ = time;
    ++count_;
    push({time, value});
  }

  // The extremes of a stretch of values, gaps left out (min > max: none).
  struct Extremes {
    double min = INFINITY, max = -INFINITY;
    void take(double v) {
      if (v < min) min = v;
      if (v > max) max = v;
    }
    void take(const Extremes& e) {
      if (e.min < min) min = e.min;
      if (e.max > max) max = e.max;
    }
  };
  // The sample `i` places from the oldest held (i < size()).
  const Sample& at(std::size_t i) const {
    const std::size_t slot = i + head_;
    return data_[slot < data_.size() ? slot : slot - data_.size()];
  }
  // The extremes of the samples held from the oldest `first` to `last`
  // (exclusive), read from the blocks wherever a whole one lies inside.
  Extremes extremes(std::size_t first, std::size_t last) const;
  // The first held sample not earlier than `time` (size() when none):
  // samples are held in the order of their times.
  std::size_t lowerBound(double time) const;

  // Breaks the line after the last sample: packets were lost there, so the
  // next sample is not joined to it. Once until the next sample.
  void breakLine() {
    if (count_ > 0 && !broken_) push({lastTime_, kGap});
  }

  // Room for `n` samples (at most the capacity) taken at once: a ring filled
  // from a file grows without copying itself over and over.
  void reserve(std::size_t n);

  // Samples held now, gaps included, and the most they can be.
  std::size_t size() const { return data_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Samples ever appended, gaps included: tells a reader what is new.
  std::uint64_t appended() const { return appended_; }
  // Packets appended (gaps not counted).
  std::uint64_t packets() const { return count_; }
  double lastTime() const { return lastTime_; }
  // The tag's usual time between packets (a running mean), 0 while unknown.
  double interval() const { return interval_; }
  // Whether the tag has been silent for longer than SilentIntervals of its
  // intervals at `now`.
  bool silentAt(double now) const {
    return count_ > 1 && interval_ > 0 && now - lastTime_ > SilentIntervals * interval_;
  }

  // The samples held, oldest first, as at most two runs.
  std::span<const Sample> older() const;
  std::span<const Sample> newer() const;
  // The last `n` samples appended (n at most size()), oldest first.
  std::vector<std::span<const Sample>> last(std::size_t n) const;

 private:
  static constexpr double kGap = __builtin_nan("");

  // Blocks of 16^(level + 1) slots; a level has blocks only while one fits
  // the capacity.
  static constexpr unsigned kBlockBits = 4;

  void push(const Sample& s) {
    ++appended_;
    broken_ = s.gap();
    std::size_t slot = head_;
    if (data_.size() < capacity_) {
      slot = data_.size();
      data_.push_back(s);
    } else {
      data_[head_] = s;
      if (++head_ == capacity_) head_ = 0;
    }
    // A block starts afresh at its first slot and takes in each later one:
    // it stands for its slots once they are all written in this round, and
    // the one block partly rewritten (it holds the oldest sample) is never
    // read whole, since it straddles the seam between oldest and newest.
    for (std::size_t level = 0; level < levels_.size(); ++level) {
      const unsigned bits = kBlockBits * unsigned(level + 1);
      std::vector<Extremes>& blocks = levels_[level];
      const std::size_t block = slot >> bits;
      if (block == blocks.size()) blocks.emplace_back();
      if ((slot & ((std::size_t(1) << bits) - 1)) == 0) blocks[block] = Extremes{};
      if (!s.gap()) blocks[block].take(s.value);
    }
  }
  // The extremes of slots [from, to) of the storage, from blocks of `level`
  // and finer.
  Extremes slotExtremes(std::size_t from, std::size_t to, int level) const;

  std::size_t capacity_;
  std::vector<Sample> data_;
  std::size_t head_ = 0;  // oldest sample once the ring is full
  std::uint64_t appended_ = 0;
  std::uint64_t count_ = 0;
  double lastTime_ = 0;
  double interval_ = 0;
  bool broken_ = false;  // the last sample pushed is a gap
  std::vector<std::vector<Extremes>> levels_;
};

}  // namespace orvian::views
