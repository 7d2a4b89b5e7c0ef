#include "platform/messages.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Messages, PostedWorkRunsOnTheOwningThreadWhenItProcessesMessages) {
  GMainContext* ctx = platform::ThreadContext();
  std::thread::id ran_on;
  bool ran = false;
  std::thread poster([&] {
    platform::PostToContext(ctx, [&] {
      ran = true;
      ran_on = std::this_thread::get_id();
    });
  });
  poster.join();
  EXPECT_FALSE(ran) << "posting must not run the work on the posting thread";
  platform::ProcessPendingMessages();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  g_main_context_unref(ctx);
}

}  // namespace
