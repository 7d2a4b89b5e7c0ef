// The reply windows: sleep, pause and stay-awake commands sent back while a
// window is armed, their precedence, their closing and the per-tag spacing of
// stay-awake commands, seen as the bytes the recording driver was given.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "packet_fixture.h"
#include "platform/messages.h"

namespace {

using namespace packettest;
using ReplyWindows = PacketFixture;

// The commands, typed from the packet layout: kind 3, tag, status 0,
// DT_INTERFACE, the command byte.
Bytes Sleep(std::uint16_t tag) { return {3, static_cast<BYTE>(tag >> 8), static_cast<BYTE>(tag), 0, 0xFF, 1}; }
const Bytes kPause{3, 0xFF, 0xFF, 0, 0xFF, 2};
const Bytes kStayAwake{3, 0xFF, 0xFF, 0, 0xFF, 3};

Bytes From(std::uint16_t tag, BYTE base_station = 1) {
  return Received(base_station, 3, tag, 0, DT_UINT8, {1});
}

using Sends = std::vector<std::pair<std::int64_t, Bytes>>;

TEST_F(ReplyWindows, NothingIsAnsweredWhileNoWindowIsArmedNotEvenTagZero) {
  Receive(From(0));
  Receive(From(5));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(sink_.arrivals.size(), 2u);
}

TEST_F(ReplyWindows, SleepTakesPrecedenceOverPauseAndPauseOverStayAwake) {
  ASSERT_EQ(dp_->SleepByDataTag(5), S_OK);
  ASSERT_EQ(dp_->PauseByDataTag(1), S_OK);
  ASSERT_EQ(dp_->BroadcastStayAwake(), S_OK);
  Receive(From(5, 2));
  Receive(From(6, 3));
  ASSERT_EQ(dp_->PauseByDataTag(0), S_OK);  // disarms at once
  Receive(From(6, 4));
  Receive(From(5, 2));
  EXPECT_EQ(Sent(), (Sends{{2, Sleep(5)}, {3, kPause}, {4, kStayAwake}, {2, Sleep(5)}}))
      << "each answer goes through the base station that received the packet";
  EXPECT_EQ(sink_.arrivals.size(), 4u) << "answered packets are still stored and raised";
}

TEST_F(ReplyWindows, SleepBroadcastAnswersEveryTagAndTagZeroCanBePutToSleep) {
  ASSERT_EQ(dp_->SleepBroadcastByDataTag(), S_OK);
  Receive(From(0));
  Receive(From(65535));
  EXPECT_EQ(Sent(), (Sends{{1, Sleep(0)}, {1, Sleep(65535)}}));

  driver_->ClearCalls();
  now_ms += 6000;
  Receive(From(9));  // closes the broadcast window
  ASSERT_EQ(dp_->SleepByDataTag(0), S_OK);
  Receive(From(0));
  Receive(From(1));
  EXPECT_EQ(Sent(), (Sends{{1, Sleep(9)}, {1, Sleep(0)}}));
}

TEST_F(ReplyWindows, AWindowClosesAtTheFirstPacketItExaminesAfterItsTime) {
  ASSERT_EQ(dp_->SleepByDataTag(7), S_OK);
  now_ms += 6000;
  Receive(From(8));  // another tag: neither answered nor closing
  now_ms += 6000;
  Receive(From(7));  // answered, and the window closes
  Receive(From(7));
  EXPECT_EQ(Sent(), (Sends{{1, Sleep(7)}}));

  driver_->ClearCalls();
  ASSERT_EQ(dp_->PauseByDataTag(3), S_OK);
  now_ms += 5000;
  Receive(From(1));  // exactly 5 s: still open
  now_ms += 1;
  Receive(From(1));  // past 5 s: answered and closed
  Receive(From(1));
  EXPECT_EQ(Sent(), (Sends{{1, kPause}, {1, kPause}}));
}

TEST_F(ReplyWindows, SleepByATagNoPacketCarriesNeverAnswersNorCloses) {
  ASSERT_EQ(dp_->SleepByDataTag(70000), S_OK);
  now_ms += 60'000;
  Receive(From(70000 & 0xFFFF));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(dp_->SleepActive);
}

TEST_F(ReplyWindows, StayAwakeIsSentAtMostOncePer5000MsForEachTag) {
  ASSERT_EQ(dp_->BroadcastStayAwake(), S_OK);
  Receive(From(1));
  Receive(From(2));
  now_ms += 2000;
  Receive(From(1));  // too soon for tag 1
  ASSERT_EQ(dp_->BroadcastStayAwake(), S_OK);  // re-armed: open until 5.2 s from here
  now_ms += 2999;
  Receive(From(1));  // 4999 ms after the last
  now_ms += 1;
  Receive(From(1));  // 5000 ms
  EXPECT_EQ(Sent(), (Sends{{1, kStayAwake}, {1, kStayAwake}, {1, kStayAwake}}));

  driver_->ClearCalls();
  now_ms += 2199;    // just under 5.2 s after the second arming
  Receive(From(2));  // answered (tag 2 is due), window still open
  now_ms += 2;
  Receive(From(1));  // too soon for tag 1, yet past the window: it closes unanswered
  now_ms += 10'000;
  Receive(From(1));
  EXPECT_EQ(Sent(), (Sends{{1, kStayAwake}}));
  EXPECT_FALSE(dp_->StayAwakeActive);
}

TEST_F(ReplyWindows, SleepForOneTagAndStayAwakeForAllOthers) {
  ASSERT_EQ(dp_->SleepByDataTag(5), S_OK);
  ASSERT_EQ(dp_->BroadcastStayAwake(), S_OK);
  Receive(From(5));
  Receive(From(6));
  EXPECT_EQ(Sent(), (Sends{{1, Sleep(5)}, {1, kStayAwake}}));
}

TEST_F(ReplyWindows, BaseStation255IsNeverAnswered) {
  ASSERT_EQ(dp_->SleepBroadcastByDataTag(), S_OK);
  ASSERT_EQ(dp_->PauseByDataTag(1), S_OK);
  ASSERT_EQ(dp_->BroadcastStayAwake(), S_OK);
  Receive(From(5, 255));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Read(5), "1") << "but stored";
  EXPECT_EQ(sink_.arrivals.size(), 1u);
}

TEST_F(ReplyWindows, PacketsThatAreNotStoredAreStillAnswered) {
  ASSERT_EQ(dp_->PauseByDataTag(1), S_OK);
  Receive(Received(1, 3, 12, 0, 0xFF, {1}));  // a DT_INTERFACE packet: type 15
  Receive(Received(1, 5, 12, 0, DT_UINT8, {1}));  // another kind: not examined
  EXPECT_EQ(Sent(), (Sends{{1, kPause}}));
  EXPECT_TRUE(sink_.arrivals.empty());
}

TEST_F(ReplyWindows, WindowsAreTimedOnAClockThatDoesNotWrapAtMidnight) {
  // Armed 2 s before the end of a day of uptime: the window still ends 5 s later.
  now_ms = 86'398'000;
  ASSERT_EQ(dp_->SleepBroadcastByDataTag(), S_OK);
  now_ms = 86'403'500;
  Receive(From(1));
  Receive(From(1));
  EXPECT_EQ(Sent(), (Sends{{1, Sleep(1)}}));
  EXPECT_FALSE(dp_->SleepActive);
}

TEST_F(ReplyWindows, AnswersFromPostedPacketsAreSentOnTheInitialisingThread) {
  ASSERT_EQ(dp_->SleepBroadcastByDataTag(), S_OK);
  std::thread driver_thread([&] { driver_->Deliver(From(33, 2)); });
  driver_thread.join();
  platform::ProcessPendingMessages();
  auto calls = driver_->Calls("WRITEPACKET");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[0].data, Sleep(33));
  EXPECT_EQ(sink_.arrivals.size(), 1u);
}

// In its own process: a provider numbered 1 whose imported driver lacks
// WRITEPACKET answers a packet in a sleep window. 0 when the packet was
// stored and raised all the same, without an error left behind.
int ReplyFailureChild(const fs::path& dir) {
  setenv("TMP", (dir / "tmp").c_str(), 1);
  setenv("SystemRoot", (dir / "root").c_str(), 1);
  DataProvider* dp = CreateProvider();
  LONG number = 0;
  RegisterProvider(dp, &number);  // as Initialise does; this driver cannot open
  dp->InstanceNumber = number;
  Sink sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  dp->FindConnectionPoint(DIID___DataProvider, &point);
  point->Advise(&sink, &cookie);
  dp->SleepBroadcastByDataTag();
  Bytes packet = From(5);
  std::uint8_t* address = packet.data();
  std::int32_t count = static_cast<std::int32_t>(packet.size());
  std::int32_t instance = 1;
  PacketCallback(&address, &count, &instance);
  Bstr value;
  dp->get_ReadPacket(5, 1000, value.out());
  const bool no_error = !com::TakeErrorInfo();
  std::fprintf(stderr, "number %d, arrivals %zu, value \"%s\", error left %d\n", number,
               sink.arrivals.size(), value.Utf8().c_str(), !no_error);
  fs::remove_all(dir);  // this process made it (the test's body runs here too)
  return number == 1 && sink.arrivals.size() == 1 && value.Utf8() == "1" && no_error ? 0 : 1;
}

// The one reply that can fail is a send on the imported driver that lacks
// WRITEPACKET. The imported driver is bound once per process, so this runs
// in a process of its own, which finds a driver without that export first.
TEST(ReplyWindowsDeathTest, APacketWhoseReplyFailsIsStillStoredAndRaised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("telquin-reply-" + std::to_string(::getpid()));
  fs::create_directories(dir / "imported");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "root" / "system32");
  fs::copy_file(CFUNC_FIXTURE_PATH, dir / "imported" / "ZebDrv.dll", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(std::getenv("TELEMETRY_BIN")) / "ZebDrvRecorder.dll",
                dir / "root" / "system32" / "ZebDrv.dll", fs::copy_options::overwrite_existing);
  // Read by the loader when the test's own process starts.
  setenv("LD_LIBRARY_PATH", (dir / "imported").c_str(), 1);
  // _exit: the provider is left as it is, unchecked for leaks.
  EXPECT_EXIT(_exit(ReplyFailureChild(dir)), ::testing::ExitedWithCode(0), "");
  unsetenv("LD_LIBRARY_PATH");
  fs::remove_all(dir);
}

}  // namespace
