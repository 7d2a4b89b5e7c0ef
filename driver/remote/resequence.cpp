#include "driver/remote/resequence.h"

#include <algorithm>
#include <limits>

namespace zebdrv {

namespace {

constexpr std::size_t kMostClaims = 64;    // a flood of forged jumps keeps the newest
constexpr std::size_t kMostRetired = 16;

}  // namespace

void Resequencer::Lose(ZebLossCause cause, std::uint64_t count) {
  if (count) client_.CountLoss(cause, count);
}

void Resequencer::Adopt(std::uint32_t session) {
  if (session_) {
    retired_.insert(*session_);
    if (retired_.size() > kMostRetired) retired_.erase(retired_.begin());
  }
  session_ = session;
  expected_.reset();
  live_end_.reset();
  known_end_ = 0;
  station_lost_ = 0;
  claims_.clear();
}

void Resequencer::Info(const zebwire::Info& info) {
  if (!session_) {
    // Joining: delivery starts with the first live batch, not with history.
    Adopt(info.session);
    station_lost_ = info.driver_drops;
  } else if (info.session != *session_) {
    if (retired_.contains(info.session)) {
      Lose(ZEB_LOSS_FORGED, 1);
      if (warned_.insert(info.session).second) client_.Warn("two stations publish under one name");
      return;
    }
    // The station restarted: the rest of the old session is gone, and the
    // new one is delivered from its start.
    if (expected_ && known_end_ > *expected_) Lose(ZEB_LOSS_GAP, known_end_ - *expected_);
    Adopt(info.session);
    expected_ = 0;
  }
  if (info.driver_drops > station_lost_) Lose(ZEB_LOSS_AT_STATION, info.driver_drops - station_lost_);
  station_lost_ = std::max(station_lost_, info.driver_drops);
  known_end_ = std::max(known_end_, info.packets);
}

void Resequencer::Live(const zebwire::Packets& batch) {
  if (!session_) return;  // before the station's info there is nothing to judge it by
  const std::uint64_t count = batch.packets.size();
  if (batch.session != *session_ || batch.first > std::numeric_limits<std::uint64_t>::max() - count) {
    Lose(ZEB_LOSS_FORGED, 1);
    if (batch.session != *session_ && !retired_.contains(batch.session) && warned_.insert(batch.session).second) {
      client_.Warn("two stations publish under one name");
    }
    return;
  }
  const std::uint64_t end = batch.End();
  if (!live_end_) {
    live_end_ = batch.first;
    if (!expected_) expected_ = batch.first;
  }
  if (batch.first < *live_end_) {
    Lose(ZEB_LOSS_FORGED, 1);  // numbers from the past: the station never repeats one
    return;
  }
  if (batch.first > *live_end_) {
    claims_.push_back({batch.first, end, fetches_sent_});
    if (claims_.size() > kMostClaims) claims_.pop_front();
    return;
  }
  live_end_ = end;
  known_end_ = std::max(known_end_, end);
  Offer(batch);
}

void Resequencer::Offer(const zebwire::Packets& batch) {
  if (!expected_ || *expected_ < batch.first || *expected_ >= batch.End()) return;
  for (std::uint64_t number = *expected_; number < batch.End(); ++number) {
    const zebwire::Packet& packet = batch.packets[number - batch.first];
    const auto station_ns = static_cast<std::int64_t>(batch.stamp_ns + packet.after_ns);
    if (!client_.Deliver(*session_, number, station_ns, packet.bytes)) return;  // fetched again when there is room
    expected_ = number + 1;
  }
}

std::optional<zebwire::Fetch> Resequencer::NextFetch() const {
  if (!session_ || !expected_) return std::nullopt;
  std::uint64_t target = known_end_;
  for (const Claim& claim : claims_) target = std::max(target, claim.end);
  if (target <= *expected_ && claims_.empty()) return std::nullopt;
  return zebwire::Fetch{*session_, *expected_, std::max(target, *expected_)};
}

void Resequencer::Fetched(const zebwire::Fetched& fetched) {
  if (!session_) return;
  if (fetched.batch.session != *session_) {
    // Answered by a station that restarted (or by another one): its info
    // decides, as that is what names the station's session.
    return;
  }
  // The station's own word on how far it has published: jumps beyond it
  // that arrived before this Fetch went out were forged.
  known_end_ = fetched.next;
  std::erase_if(claims_, [&](const Claim& claim) {
    if (claim.fetches_before >= fetches_sent_) return false;  // judged by a later answer
    if (claim.end <= fetched.next) {
      live_end_ = std::max(live_end_.value_or(0), claim.end);
    } else {
      Lose(ZEB_LOSS_FORGED, 1);
    }
    return true;
  });
  if (!expected_) return;
  if (fetched.oldest > *expected_) {
    // Missed for longer than the station keeps packets.
    const std::uint64_t kept_from = std::min(fetched.oldest, fetched.next);
    Lose(ZEB_LOSS_STATION_BUFFER, kept_from - *expected_);
    expected_ = kept_from;
  }
  const zebwire::Packets& batch = fetched.batch;
  if (!batch.packets.empty() && batch.first > *expected_) {
    Lose(ZEB_LOSS_GAP, batch.first - *expected_);  // not kept after all
    expected_ = batch.first;
  }
  Offer(batch);
}

void Resequencer::GiveUp() {
  if (!expected_) return;
  // Without the station's word the newest jump is taken for the live
  // stream, so delivery goes on from there.
  std::uint64_t resume = std::max(live_end_.value_or(*expected_), *expected_);
  if (!claims_.empty()) resume = std::max(resume, claims_.back().end);
  Lose(ZEB_LOSS_GAP, resume - *expected_);
  expected_ = resume;
  live_end_ = resume;
  known_end_ = resume;
  claims_.clear();
}

}  // namespace zebdrv
