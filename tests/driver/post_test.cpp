// The queue of packets waiting for the initialising thread: bounded, counting
// what it loses, and still delivering later, on that thread, in order.
#include "driver/post.h"

#include <gtest/gtest.h>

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
