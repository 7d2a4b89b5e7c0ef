#include "platform/messages.h"
#include "tests/support/post.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Messages, PostedWorkRunsOnTheOwningThreadWhenItProcessesMessages) {
  GMainContext* ctx = testsupport::ThreadContext();
  std::thread::id ran_on;
  bool ran = false;
  std::thread poster([&] {
    testsupport::PostToContext(ctx, [&] {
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

namespace {

// A source that is always ready, as a flood of packets is: every dispatch
// takes at least 100 microseconds and asks to run again.
struct Flood {
  GSource* source = nullptr;
  int dispatched = 0;
  explicit Flood(GMainContext* ctx) {
    source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          ++static_cast<Flood*>(data)->dispatched;
          g_usleep(100);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(source, ctx);
  }
  ~Flood() {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

TEST(Messages, ProcessingReturnsUnderAFloodAfterAFewMilliseconds) {
  GMainContext* ctx = testsupport::ThreadContext();
  bool posted_ran = false;
  testsupport::PostToContext(ctx, [&] { posted_ran = true; });
  {
    Flood flood(ctx);
    platform::ProcessPendingMessages();
    EXPECT_TRUE(posted_ran) << "what was pending before the flood is handled";
    EXPECT_GE(flood.dispatched, 1);
    // A pass bounded by time: each dispatch sleeps 100 us, so a few
    // milliseconds hold a few dozen of them, nowhere near a thousand.
    EXPECT_LT(flood.dispatched, 1000) << "a flood kept the caller for " << flood.dispatched
                                      << " dispatches";
    // The next call returns as well: the caller's loop goes on.
    const int before = flood.dispatched;
    platform::ProcessPendingMessages();
    EXPECT_LT(flood.dispatched - before, 1000);
  }
  g_main_context_unref(ctx);
}

}  // namespace
