#pragma once
// Telling people what was lost: a line on stderr for each gap the driver
// tells, at most one a second (a flood of small gaps folds into the next
// line instead of filling a log), and the totals at the end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/monitor/format.h"

namespace monitor {

// The counts in words, the causes that lost anything in order, each with
// the name JSON lines give it: "3 dropped while the monitor fell behind
// (queue_full), 14 missing by sequence number (gap)".
std::string DescribeLosses(const LossCounts& counts);

// "telquin-monitor: lost 17 packets in all: ..." for the totals; empty when
// nothing was lost.
std::string LossSummary(const LossCounts& totals);

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `write` takes each line, its line break included.
  explicit LossReport(std::function<void(const std::string&)> write,
                      Clock::duration spacing = std::chrono::seconds(1))
      : write_(std::move(write)), spacing_(spacing) {}

  // A gap told at `now`: its line at once, unless a line went out less than
  // the spacing ago; then it waits, folded with the gaps after it.
  void Told(const LossGap& gap, Clock::time_point now);
  // Writes what waits once the spacing has passed; call now and then.
  void Due(Clock::time_point now);
  // Writes what waits, whatever the time: at the end.
  void Finish();

 private:
  void Write(Clock::time_point now);

  std::function<void(const std::string&)> write_;
  Clock::duration spacing_;
  std::optional<Clock::time_point> last_line_;
  std::optional<LossGap> waiting_;  // the gaps folded so far, as one
  std::uint64_t gaps_ = 0;          // how many
  packet::TimeStamps stamps_;
};

}  // namespace monitor
