// The monitor's words for what was lost.
#include "tools/monitor/losses.h"

namespace monitor {

// Causes 3 and 4 count messages that were malformed or forged, not packets. PacketsLost skips
// them, while AnyLost and DescribeLosses still take them in.
bool CountsPackets(std::size_t cause) { return cause != 3 && cause != 4; }

std::uint64_t PacketsLost(const LossCounts& counts) {
  std::uint64_t packets = 0;
  for (std::size_t i = 0; i < kLossCauses; ++i) {
    if (CountsPackets(i)) packets += counts[i];
  }
  return packets;
}

bool AnyLost(const LossCounts& counts) {
  for (std::uint64_t count : counts) {
    if (count) return true;
  }
  return false;
}

std::string DescribeLosses(const LossCounts& counts) {
  // In the order of the LossCounts indexes and of kLossCauseNames. A new cause needs its words at
  // the same position, or its entry is a null pointer.
  static constexpr const char* kWords[kLossCauses] = {
      "dropped while the monitor fell behind",
      "missed in an outage, older than the station keeps",
      "missing by sequence number",
      "malformed messages dropped",
      "forged messages ignored",
      "lost at the remote station",
  };
  std::string text;
  for (std::size_t i = 0; i < kLossCauses; ++i) {
    if (!counts[i]) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(counts[i]) + " " + kWords[i] + " (" + std::string(kLossCauseNames[i]) + ")";
  }
  return text;
}

namespace {

// With only malformed or forged messages counted, this reads "lost no packets" and the causes
// after it say what happened.
std::string Lost(const LossCounts& counts) {
  const std::uint64_t packets = PacketsLost(counts);
  return packets ? "lost " + std::to_string(packets) + (packets == 1 ? " packet" : " packets") : "lost no packets";
}

}  // namespace

std::string LossSummary(const LossCounts& totals) {
  if (!AnyLost(totals)) return {};
  return "telquin-monitor: " + Lost(totals) + " in all: " + DescribeLosses(totals) + "\n";
}

void LossReport::Told(const LossGap& gap, Clock::time_point now) {
  if (!AnyLost(gap.counts)) return;
  if (waiting_) {
    // Folding adds the counts and moves the end, but keeps the first gap's `from`, so the line
    // spans from the first gap to the latest.
    for (std::size_t i = 0; i < kLossCauses; ++i) waiting_->counts[i] += gap.counts[i];
    waiting_->to = gap.to;
  } else {
    waiting_ = gap;
  }
  // Counted before Due, since Due may write at once, and Write prints the number and sets it back
  // to zero.
  ++gaps_;
  Due(now);
}

void LossReport::Due(Clock::time_point now) {
  // With no line written yet there is nothing to space from, so the first gap goes out at once.
  if (waiting_ && (!last_line_ || now - *last_line_ >= spacing_)) Write(now);
}

void LossReport::Finish() {
  if (waiting_) Write(Clock::now());
}

void LossReport::Write(Clock::time_point now) {
  std::string line = "telquin-monitor: " + Lost(waiting_->counts);
  if (gaps_ > 1) line += " in " + std::to_string(gaps_) + " gaps";
  if (waiting_->from) {
    line += " between ";
    stamps_.Append(*waiting_->from, line);
    line += " and ";
  } else {
    line += " before ";
  }
  stamps_.Append(waiting_->to, line);
  line += ": " + DescribeLosses(waiting_->counts) + "\n";
  // The line is complete by now; clearing the state lets the next gap start a fresh fold.
  waiting_.reset();
  gaps_ = 0;
  last_line_ = now;
  write_(line);
}

}  // namespace monitor
