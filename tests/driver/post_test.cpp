// The queue of packets waiting for the initialising thread: bounded, counting
// what it loses, and still delivering later, on that thread, in order, each
// packet with its station time.
#include "driver/post.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "scoped_env.h"

namespace {

using testenv::ScopedEnv;

std::vector<std::uint32_t> delivered;
std::function<void()> on_delivery;

// Every test packet carries its sequence number in four bytes.
std::vector<std::uint8_t> Numbered(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

void Collect(std::uint8_t** bytes, std::int32_t* count, std::int32_t*) {
  ASSERT_EQ(*count, 4);
  const std::uint8_t* b = *bytes;
  delivered.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
  if (on_delivery) on_delivery();
}

class Post : public ::testing::Test {
 protected:
  Post() {
    delivered.clear();
    on_delivery = nullptr;
  }
  ~Post() override {
    post_.reset();
    on_delivery = nullptr;
  }
  // A fresh queue registered on this thread under the given setting.
  zebdrv::PacketPost& Registered(const char* setting) {
    ScopedEnv queue("ZEBDRV_QUEUE_PACKETS", setting);
    post_.emplace();
    post_->Register(&Collect, 1);
    return *post_;
  }
  std::optional<zebdrv::PacketPost> post_;
};

TEST_F(Post, AStoppedConsumerKeepsTheQueueBoundedAndLosesOnlyWhatArrivesWhenFull) {
  zebdrv::PacketPost& post = Registered("100");
  EXPECT_EQ(post.Capacity(), 100u);
  constexpr std::uint32_t kOffered = 100000;
  std::uint32_t accepted = 0;
  // From another thread, as the station's own thread posts.
  std::thread([&] {
    for (std::uint32_t n = 0; n < kOffered; ++n) {
      accepted += post.Post(Numbered(n)) ? 1 : 0;
      ASSERT_LE(post.Pending(), 100u);
    }
  }).join();
  EXPECT_EQ(accepted, 100u);
  EXPECT_EQ(post.Pending(), 100u);
  EXPECT_EQ(post.Dropped(), kOffered - 100);
  EXPECT_TRUE(delivered.empty()) << "nothing runs before the thread processes its messages";

  platform::ProcessPendingMessages();
  ASSERT_EQ(delivered.size(), 100u);
  for (std::uint32_t n = 0; n < 100; ++n) ASSERT_EQ(delivered[n], n) << "what was queued comes first, in order";
  EXPECT_EQ(post.Pending(), 0u);

  // Room again: what arrives now gets through, and the count stays.
  EXPECT_TRUE(post.Post(Numbered(kOffered)));
  platform::ProcessPendingMessages();
  EXPECT_EQ(delivered.back(), kOffered);
  EXPECT_EQ(post.Dropped(), kOffered - 100);
}

TEST_F(Post, CancelledPacketsAreNotCountedAsDropped) {
  zebdrv::PacketPost& post = Registered("10");
  for (std::uint32_t n = 0; n < 15; ++n) post.Post(Numbered(n));
  post.CancelPending();
  EXPECT_EQ(post.Pending(), 0u);
  EXPECT_EQ(post.Dropped(), 5u);
  post.Post(Numbered(99));
  platform::ProcessPendingMessages();
  EXPECT_EQ(delivered, std::vector<std::uint32_t>{99});
}

// A client waiting inside its event handler processes messages there: the
// packets behind its own still reach it, each once and in order.
TEST_F(Post, ACallbackThatProcessesMessagesReceivesThePacketsBehindItsOwn) {
  zebdrv::PacketPost& post = Registered(nullptr);
  EXPECT_EQ(post.Capacity(), 65536u) << "the default";
  on_delivery = [&] {
    if (delivered.size() == 1) {
      platform::ProcessPendingMessages();
      EXPECT_EQ(delivered.size(), 500u) << "the nested wait saw the rest";
      EXPECT_TRUE(post.Post(Numbered(500)));  // and posting from inside still works
    }
  };
  for (std::uint32_t n = 0; n < 500; ++n) post.Post(Numbered(n));
  platform::ProcessPendingMessages();
  ASSERT_EQ(delivered.size(), 501u);
  for (std::uint32_t n = 0; n <= 500; ++n) ASSERT_EQ(delivered[n], n);
}

// The wall clock, read here on its own.
std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A packet that waited in the queue keeps the time it was posted with, read
// back only while its own callback runs.
TEST_F(Post, EachPacketCarriesItsStationTimeIntoItsCallbackAndNoFurther) {
  zebdrv::PacketPost& post = Registered(nullptr);
  const std::int64_t times[] = {1'700'000'000'123'456'789, 1, 0, -86'400'000'000'000, 4'102'444'800'000'000'000};
  std::vector<std::int64_t> seen, seen_by_post;
  on_delivery = [&] {
    seen.push_back(zebdrv::DeliveringStationTime());
    seen_by_post.push_back(post.DeliveringTime());
  };
  std::uint32_t n = 0;
  for (std::int64_t time : times) EXPECT_TRUE(post.Post(Numbered(n++), time));
  EXPECT_EQ(zebdrv::DeliveringStationTime(), 0) << "nothing is being delivered yet";
  platform::ProcessPendingMessages();
  EXPECT_EQ(seen, std::vector<std::int64_t>(std::begin(times), std::end(times)));
  EXPECT_EQ(seen_by_post, seen);
  EXPECT_EQ(zebdrv::DeliveringStationTime(), 0) << "after the callbacks";
  EXPECT_EQ(post.DeliveringTime(), 0);
}

TEST_F(Post, APacketPostedWithoutATimeCarriesTheWallClockOfItsPost) {
  zebdrv::PacketPost& post = Registered(nullptr);
  std::int64_t seen = 0;
  on_delivery = [&] { seen = zebdrv::DeliveringStationTime(); };
  const std::int64_t before = RealtimeNs();
  ASSERT_TRUE(post.Post(Numbered(1)));
  const std::int64_t after = RealtimeNs();
  // Handed over well after the post: the time is still the post's.
  timespec pause{0, 20'000'000};
  nanosleep(&pause, nullptr);
  platform::ProcessPendingMessages();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
}

// A callback that processes messages sees the packets behind its own, each
// with its time, and its own time again when they are done; a second queue
// of the same module tells its packets from the first one's.
TEST_F(Post, NestedDeliveriesEachSeeTheirOwnPacketsTime) {
  zebdrv::PacketPost& post = Registered(nullptr);
  zebdrv::PacketPost other;
  other.Register(&Collect, 2);
  struct Seen {
    std::uint32_t packet;
    std::int64_t any, post, other;
  };
  std::vector<Seen> seen;
  const auto note = [&](std::uint32_t packet) {
    seen.push_back({packet, zebdrv::DeliveringStationTime(), post.DeliveringTime(), other.DeliveringTime()});
  };
  on_delivery = [&] {
    const std::uint32_t packet = delivered.back();
    note(packet);
    if (packet != 1) return;
    platform::ProcessPendingMessages();
    note(packet);  // back in the first packet's callback
  };
  ASSERT_TRUE(post.Post(Numbered(1), 1000));
  ASSERT_TRUE(post.Post(Numbered(2), 2000));
  ASSERT_TRUE(other.Post(Numbered(3), 3000));
  platform::ProcessPendingMessages();
  ASSERT_EQ(seen.size(), 4u);
  // The two queues' sources take turns in either order.
  std::sort(seen.begin() + 1, seen.begin() + 3, [](const Seen& a, const Seen& b) { return a.packet < b.packet; });
  EXPECT_EQ(seen[0].packet, 1u);
  EXPECT_EQ(seen[0].any, 1000);
  EXPECT_EQ(seen[0].post, 1000);
  EXPECT_EQ(seen[0].other, 0);
  EXPECT_EQ(seen[1].packet, 2u);
  EXPECT_EQ(seen[1].any, 2000);
  EXPECT_EQ(seen[1].post, 2000);
  EXPECT_EQ(seen[1].other, 0);
  EXPECT_EQ(seen[2].packet, 3u);
  EXPECT_EQ(seen[2].any, 3000);
  EXPECT_EQ(seen[2].post, 1000) << "the first queue's packet is still being delivered, further out";
  EXPECT_EQ(seen[2].other, 3000);
  EXPECT_EQ(seen[3].packet, 1u);
  EXPECT_EQ(seen[3].any, 1000) << "the first packet's time once the nested ones are done";
  EXPECT_EQ(seen[3].post, 1000);
  EXPECT_EQ(seen[3].other, 0);
  EXPECT_EQ(zebdrv::DeliveringStationTime(), 0);
}

TEST(QueuePacketsSetting, AcceptsAWholeNumberOfPacketsInRange) {
  struct Case {
    const char* text;
    std::optional<std::size_t> packets;
  };
  for (const Case& c : {Case{nullptr, 65536}, Case{"", 65536}, Case{"1", 1}, Case{"65536", 65536},
                        Case{"16777216", 16777216}, Case{"16777217", std::nullopt}, Case{"0", std::nullopt},
                        Case{"-5", std::nullopt}, Case{"100k", std::nullopt}, Case{" 100", std::nullopt},
                        Case{"1e5", std::nullopt}, Case{"99999999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(zebdrv::QueuePacketsSetting(c.text), c.packets);
  }
}

TEST_F(Post, ABadSettingIsReportedAndTheDefaultUsed) {
  testing::internal::CaptureStderr();
  zebdrv::PacketPost& post = Registered("lots");
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(post.Capacity(), 65536u);
  EXPECT_NE(warning.find("ZEBDRV_QUEUE_PACKETS=lots"), std::string::npos) << warning;
}

}  // namespace
