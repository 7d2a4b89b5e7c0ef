// Recording a session of the driver (ZEBDRV_RECORD) and playing it back
// (ZEBDRV_REPLAY), through the exported functions as the library calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "driver/replay/recording.h"
#include "driver/simulator.h"
#include "platform/messages.h"
#include "support.h"

namespace {

using drivertest::Driver;
using drivertest::ScopedEnv;
using drivertest::TempCopies;
using Bytes = std::vector<uint8_t>;

// Results of the driver (ZebDrv.h) and of the remote functions.
constexpr int16_t kNotAvailable = 1, kBadArgument = 2, kNothingToPair = 5, kUnusableRecording = 6;
constexpr int16_t RT_ACK = 0, RT_NORESPONSE = 2;

// The callbacks are plain functions that leave their packets here, so the list outlives each test;
// the fixture's constructor empties it.
std::vector<Bytes> received;

void Collect(uint8_t** bytes, int32_t* count, int32_t*) { received.emplace_back(*bytes, *bytes + *count); }

// Processes messages until `count` packets are in, or a generous minute has
// passed (a replay as fast as possible needs no more than the machine gives).
void ReceiveUntil(std::size_t count) {
  // A timeout is not reported: the loop just ends, so callers check the size or contents of
  // received themselves. One wait may bring in several packets, so the list can also end up longer
  // than count.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (received.size() < count && std::chrono::steady_clock::now() < give_up) platform::WaitForMessages(100);
}

// What a function prints on stderr while it runs.
template <typename F>
std::string Stderr(const TempCopies& copies, F&& run) {
  // The swap is made on file descriptor 2 itself, so it catches what the loaded driver copy prints
  // as well as what the test's own streams print. The one file is reused for every call, and
  // O_TRUNC empties it first.
  const std::string path = (copies.Folder() / "stderr.txt").string();
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  run();
  // Must come before the descriptor is put back, or text still in the buffer would reach the real
  // stderr and be missing from the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Recorded {
  zebreplay::Reader::Status status;
  zebreplay::Header header;
  std::vector<Bytes> packets;
  std::vector<zebreplay::Call> calls;
};

Recorded ReadRecording(const std::string& path) {
  zebreplay::Reader reader = zebreplay::Reader::Open(path);
  Recorded out{};
  zebreplay::Record record;
  while (reader.Next(record)) {
    if (record.kind == zebreplay::Kind::kPacket) {
      out.packets.push_back(record.bytes);
    } else {
      zebreplay::Call call;
      std::string error;
      EXPECT_TRUE(zebreplay::DecodeCall(record.bytes, call, error)) << error;
      out.calls.push_back(call);
    }
  }
  // Next returning false does not tell a complete file from a broken one; the state after the loop
  // does, and the tests expect kEnd.
  out.status = reader.State();
  out.header = reader.Head();
  return out;
}

// A command packet as the library sends it: kind 3, tag, status, type 255, command.
const Bytes kSleepA1 = {3, 0x00, 0xA1, 0, 255, 1};

// Gives each test its own folder and a known environment. Tests lay their own ScopedEnv objects
// over these and declare them before the Driver, so the variables are set when the copy loads and
// stay set until it is gone, since locals are destroyed in reverse order.
class Replay : public ::testing::Test {
 protected:
  // Speed 0 plays without the recorded pauses; the tests of looping and spacing set a speed of
  // their own.
  Replay()
      : usb_("ZEBDRV_USB_ABSENT", nullptr),
        network_("ZEBDRV_NETWORK", nullptr),
        replay_("ZEBDRV_REPLAY", nullptr),
        record_("ZEBDRV_RECORD", nullptr),
        speed_("ZEBDRV_REPLAY_SPEED", "0"),
        loop_("ZEBDRV_REPLAY_LOOP", nullptr) {
    received.clear();
  }
  // Runs after the test's own Driver is gone, and works off what is still queued so the next test
  // starts with no old messages.
  ~Replay() override { platform::ProcessPendingMessages(); }

  std::string Path(const char* name) const { return (copies_.Folder() / name).string(); }

  // Records the built-in network for `ms` on a stopped clock, with one sleep
  // command sent halfway; returns what the client received.
  std::vector<Bytes> RecordSimulatedNetwork(const std::string& path, int ms) {
    ScopedEnv record("ZEBDRV_RECORD", path.c_str());
    Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200101.dll"));
    // With the clock stopped before the station opens, simulated time moves only through
    // ZebSimAdvance below, so the packets do not depend on the speed of the machine.
    driver.Fn<decltype(ZebSimManualClock)>("ZebSimManualClock")();
    ZebPacketCallback callback = &Collect;
    EXPECT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
    EXPECT_EQ(driver.OpenUsb(), ZEB_OK);
    auto advance = driver.Fn<decltype(ZebSimAdvance)>("ZebSimAdvance");
    received.clear();
    // Goes in steps of 100 ms and hands over each step's packets before the next. The command goes
    // out when done equals ms / 2, which takes an ms divisible by 200: 3000 sends it at done 1500,
    // after the sixteenth step, while 500 gives 250, which done skips, and sends none.
    for (int done = 0; done < ms; done += 100) {
      EXPECT_EQ(advance(100), 0);
      platform::ProcessPendingMessages();
      if (done == ms / 2) {
        EXPECT_EQ(driver.WritePacket(1, kSleepA1.data(), 6), ZEB_OK);
      }
    }
    EXPECT_EQ(driver.ClosePort(), ZEB_OK);
    return received;  // the copy unloads here and the recording closes
  }

  TempCopies copies_;
  ScopedEnv usb_, network_, replay_, record_, speed_, loop_;
};

TEST_F(Replay, ARecordingOfTheSimulatedNetworkPlaysBackTheSamePacketsInOrder) {
  const std::string path = Path("network.rec");
  const std::vector<Bytes> heard = RecordSimulatedNetwork(path, 3000);
  ASSERT_GT(heard.size(), 20u);

  const Recorded recorded = ReadRecording(path);
  EXPECT_EQ(recorded.status, zebreplay::Reader::Status::kEnd);
  EXPECT_EQ(recorded.packets, heard) << "recorded as delivered";
  EXPECT_EQ(recorded.header.station, "usb");
  EXPECT_EQ(recorded.header.station_id, 0x5A0001u) << "the built-in station's ID";
  EXPECT_EQ(recorded.header.channel, 1);
  EXPECT_EQ(recorded.header.address, 1);
  EXPECT_FLOAT_EQ(recorded.header.driver_version, 2.5f);
  ASSERT_EQ(recorded.calls.size(), 1u);
  EXPECT_EQ(recorded.calls[0],
            (zebreplay::Call{zebreplay::Function::kWritePacket, 1, ZEB_OK, kSleepA1}));

  // Played back, as fast as the client takes it, and recorded again.
  const std::string again = Path("again.rec");
  {
    // Replays one file while recording into another. The inner block ends the driver before
    // again.rec is read, as the recording closes when the copy unloads.
    ScopedEnv replay("ZEBDRV_REPLAY", path.c_str());
    ScopedEnv record("ZEBDRV_RECORD", again.c_str());
    ScopedEnv name("ZEBDRV_RECORD_STATION", "plant1");
    Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200102.dll"));
    ZebPacketCallback callback = &Collect;
    received.clear();
    ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
    EXPECT_FLOAT_EQ(driver.Version(), 2.5f);
    ASSERT_EQ(driver.OpenUsb(), ZEB_OK);
    ReceiveUntil(heard.size());
    EXPECT_EQ(received, heard);

    // Commands are taken, answered as by a station nobody hears, and change nothing.
    std::array<uint8_t, 129> buffer{};
    int32_t length = 0;
    int16_t scratch = 0;
    int32_t id = 0, tag = 0;
    const uint8_t channel5[] = {5};
    const uint8_t wake[] = {1};
    EXPECT_EQ(driver.WritePacket(1, kSleepA1.data(), 6), ZEB_OK);
    // Refused because the recorded station has address 1, yet the call is recorded with this
    // result, as checked below.
    EXPECT_EQ(driver.WritePacket(7, kSleepA1.data(), 6), kNotAvailable) << "another station";
    EXPECT_EQ(driver.WriteModule(1, 11, channel5, 1), ZEB_OK);
    EXPECT_EQ(driver.ReadModule(1, 11, buffer.data(), &length), ZEB_OK);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(buffer[0], 1) << "the channel recorded";
    EXPECT_EQ(driver.ReadModule(1, 3, buffer.data(), &length), ZEB_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), (Bytes{0x5A, 0x00, 0x01}));
    EXPECT_EQ(driver.ReadModule(1, 99, buffer.data(), &length), kBadArgument);
    EXPECT_EQ(driver.Bind(1, 0, 0, 30, &id, &tag), kNothingToPair);
    EXPECT_EQ(driver.ReadRemote(1, 0x100F01, 1, buffer.data(), &length, &scratch), RT_NORESPONSE);
    EXPECT_EQ(driver.WriteRemote(1, 0x100F01, 1, wake, 1, &scratch), RT_NORESPONSE);
    EXPECT_EQ(driver.WriteRemote(1, 0xFFFFFF, 50, wake, 1, &scratch), RT_ACK) << "a wake is sent";
    EXPECT_EQ(driver.ClosePort(), ZEB_OK);
    EXPECT_EQ(driver.ClosePort(), kNotAvailable);
  }
  const Recorded replayed = ReadRecording(again);
  EXPECT_EQ(replayed.status, zebreplay::Reader::Status::kEnd);
  EXPECT_EQ(replayed.packets, heard) << "a replay recorded is the session again";
  EXPECT_EQ(replayed.header.station_id, 0x5A0001u);
  EXPECT_EQ(replayed.header.station, "plant1");
  // The first recording's own sleep command is not carried over: both kWritePacket entries come
  // from the client here, the second being the refused one for station 7. Three ReadModule calls
  // and one ReadRemote are absent.
  std::vector<zebreplay::Function> functions;
  for (const zebreplay::Call& call : replayed.calls) functions.push_back(call.function);
  EXPECT_EQ(functions, (std::vector<zebreplay::Function>{
                           zebreplay::Function::kWritePacket, zebreplay::Function::kWritePacket,
                           zebreplay::Function::kWriteModule, zebreplay::Function::kBind,
                           zebreplay::Function::kWriteRemote, zebreplay::Function::kWriteRemote}))
      << "every command the client sent, reads left out";
  ASSERT_EQ(replayed.calls.size(), 6u);
  EXPECT_EQ(replayed.calls[1].result, kNotAvailable);
  // Index 11 takes two bytes, low byte first, and 5 is the channel byte.
  EXPECT_EQ(replayed.calls[2].arguments, (Bytes{11, 0, 5})) << "index, then the data";
}

// At a thousand times real time, so the rounds follow at once.
TEST_F(Replay, ALoopPlaysTheRecordingAgainAndAgain) {
  const std::string path = Path("short.rec");
  {
    zebreplay::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, zebreplay::Header{}, error)) << error;
    for (uint8_t i = 1; i <= 3; ++i) writer.Packet(Bytes{0, 0, 1, 3, 0, i, 0, 0});
  }
  ScopedEnv replay("ZEBDRV_REPLAY", path.c_str());
  ScopedEnv loop("ZEBDRV_REPLAY_LOOP", "1");
  ScopedEnv speed("ZEBDRV_REPLAY_SPEED", "1000");
  Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200103.dll"));
  ZebPacketCallback callback = &Collect;
  ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
  ASSERT_EQ(driver.OpenPort(3, 19200), ZEB_OK);
  // Ten packets are three rounds of three and the first of a fourth, so the expected tags run 1,
  // 2, 3, 1 and so on, and end with 1 at i = 9.
  ReceiveUntil(10);
  ASSERT_GE(received.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(received[i][5], i % 3 + 1) << i;
  EXPECT_EQ(driver.ClosePort(), ZEB_OK);
}

std::vector<int64_t> packet_times;
// Set from the loaded copy before the port opens; it points into that copy and is of no use once
// the driver has unloaded.
decltype(&ZebPacketTimeNs) packet_time = nullptr;

// The time has to be asked for here, within the callback, as it reads 0 outside one.
void CollectWithTime(uint8_t** bytes, int32_t* count, int32_t* instance) {
  packet_times.push_back(packet_time());
  Collect(bytes, count, instance);
}

// Low byte first: 0x5A0001 in four bytes becomes 01 00 5A 00.
void PutLittleEndian(Bytes& out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A recording typed from the layout: a header (start, station 0x5A0001 on
// channel 1, address 1, named "usb") and one packet per offset, tags 1, 2, ...
Bytes RecordingAt(int64_t start_us, const std::vector<uint64_t>& offsets_us) {
  // Eight start bytes, then the format version, 1, in two bytes. With the driver version, start
  // time, station ID and the six bytes after them the header is 10 + 4 + 8 + 4 + 6 = 32 bytes.
  Bytes file = {0x89, 'T', 'Q', 'R', 'E', 'C', 0x0D, 0x0A, 1, 0};
  PutLittleEndian(file, 0x40200000, 4);  // driver version 2.5
  PutLittleEndian(file, static_cast<uint64_t>(start_us), 8);
  PutLittleEndian(file, 0x5A0001, 4);
  file.insert(file.end(), {1, 1, 3, 'u', 's', 'b'});
  uint8_t tag = 0;
  for (uint64_t offset : offsets_us) {
    file.push_back(1);  // a packet
    PutLittleEndian(file, offset, 8);
    const Bytes packet = {0, 0, 1, 3, 0, ++tag, 0, 0};
    PutLittleEndian(file, packet.size(), 2);
    file.insert(file.end(), packet.begin(), packet.end());
  }
  return file;
}

std::vector<std::chrono::steady_clock::time_point> arrivals;
void CollectWithArrival(uint8_t** bytes, int32_t* count, int32_t* instance) {
  arrivals.push_back(std::chrono::steady_clock::now());
  Collect(bytes, count, instance);
}

// Packets recorded 0, 400 and 800 ms after the start, played twice as fast
// and looped: 200 ms apart in every round, the second round as the first
// (not all at once), and a round starting where the last one ended.
TEST_F(Replay, TheSpeedDividesTheRecordedSpacingInEveryRound) {
  const Bytes file = RecordingAt(1'600'000'000'000'000, {0, 400'000, 800'000});
  const std::string path = Path("spaced.rec");
  // The temporary stream closes at the end of the statement, so the whole file is written before
  // the driver opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  ScopedEnv replay("ZEBDRV_REPLAY", path.c_str());
  ScopedEnv loop("ZEBDRV_REPLAY_LOOP", "1");
  ScopedEnv speed("ZEBDRV_REPLAY_SPEED", "2");
  Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200105.dll"));
  arrivals.clear();
  ZebPacketCallback callback = &CollectWithArrival;
  ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
  ASSERT_EQ(driver.OpenUsb(), ZEB_OK);
  ReceiveUntil(6);
  EXPECT_EQ(driver.ClosePort(), ZEB_OK);
  ASSERT_GE(arrivals.size(), 6u);
  // Packets 0 and 3 start a round: 0 has no packet before it, and 3 follows the last of the round
  // before with no recorded gap between. The others were recorded 400 ms apart, so speed 2 makes
  // 200. A round played in one burst would give gaps near 0 and fail the lower limit.
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
    EXPECT_GE(gap, 100) << "packet " << i << " came " << gap << " ms after the one before, not about 200";
    EXPECT_LE(gap, 600) << "packet " << i << " came " << gap << " ms after the one before, not about 200";
    EXPECT_EQ(received[i][5], i % 3 + 1);
  }
}

// A replay tells when the recorded station received each packet, its start
// plus the record's time, never when the replay hands it over. The file is
// typed from the layout: an encoder and reader that agreed on wrong units
// would pass a round trip.
TEST_F(Replay, PacketsCarryTheTimesTheyWereRecordedAtNotThePlaybackTimes) {
  const int64_t start_us = 1'600'000'000'123'456;  // 2020-09-13 12:26:40.123456 UTC
  // In microseconds after the start. The second and third differ by one, which a coarser unit
  // would lose, and the last lies an hour on; at the fixture's speed 0 that hour is not waited
  // for.
  const Bytes file = RecordingAt(start_us, {0, 1'500'000, 1'500'001, 3'600'000'000});
  const std::string path = Path("dated.rec");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));

  ScopedEnv replay("ZEBDRV_REPLAY", path.c_str());
  Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200104.dll"));
  packet_time = driver.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  packet_times.clear();
  ZebPacketCallback callback = &CollectWithTime;
  ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
  ASSERT_EQ(driver.OpenUsb(), ZEB_OK);
  ReceiveUntil(4);
  ASSERT_EQ(packet_times.size(), 4u);
  // Start plus offset, times 1000 for nanoseconds: 1'600'000'000'123'456 + 1'500'000 =
  // 1'600'000'001'623'456 µs for the second packet.
  const std::vector<int64_t> recorded = {1'600'000'000'123'456'000, 1'600'000'001'623'456'000,
                                         1'600'000'001'623'457'000, 1'600'003'600'123'456'000};
  EXPECT_EQ(packet_times, recorded);
  EXPECT_EQ(packet_time(), 0) << "outside a callback";
  EXPECT_EQ(driver.ClosePort(), ZEB_OK);
}

// Three of the bad files are made from one good recording. Each case is opened by a fresh driver
// copy, and the open must fail with a message naming the cause and the file. The cut and flipped
// files then serve the two checks after the loop.
TEST_F(Replay, ARecordingThatCannotBePlayedFailsTheOpenClearly) {
  const std::string good = Path("good.rec");
  RecordSimulatedNetwork(good, 500);
  std::ifstream in(good, std::ios::binary);
  const Bytes bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(bytes.size(), 40u);
  auto write = [&](const char* name, const Bytes& content) {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    return path;
  };
  Bytes newer = bytes;
  newer[8] = 9;
  Bytes flipped = bytes;
  // Past the record's 11-byte head, so its kind, time and size stay readable and the change falls
  // within the bytes they describe.
  flipped[32 + 11 + 2] ^= 0x10;  // a byte of the first record, after the 32-byte header "usb"
  struct Case {
    std::string path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {write("foreign.rec", {'<', 'h', 't', 'm', 'l', '>', '\n'}), "not a recording"},
      {Path("missing.rec"), "cannot be opened"},
      {write("newer.rec", newer), "version 9 is newer than this driver reads"},
      {write("cut.rec", Bytes(bytes.begin(), bytes.end() - 1)),
       "the last record is incomplete"},
      {write("flipped.rec", flipped), "damaged: the record at byte 32 fails its checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv replay("ZEBDRV_REPLAY", c.path.c_str());
    Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200104.dll"));
    ZebPacketCallback callback = &Collect;
    ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
    int16_t usb = 0, port = 0;
    const std::string err = Stderr(copies_, [&] {
      // Both ways to open must refuse; the one captured text holds what either of them printed.
      usb = driver.OpenUsb();
      port = driver.OpenPort(1, 9600);
    });
    EXPECT_EQ(usb, kUnusableRecording);
    EXPECT_EQ(port, kUnusableRecording);
    EXPECT_EQ(driver.ClosePort(), kNotAvailable) << "nothing was opened";
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << "names the file: " << err;
    // Every round copies to the same name, so the old copy is closed and removed first.
    driver.Close();
    std::filesystem::remove(copies_.Folder() / "Zeb2401011200104.dll");
  }
  // A cut recording says how to keep what is good.
  const std::string cut = Path("cut.rec");
  ScopedEnv replay("ZEBDRV_REPLAY", cut.c_str());
  Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200105.dll"));
  const std::string err = Stderr(copies_, [&] { driver.OpenUsb(); });
  EXPECT_NE(err.find("truncate -s "), std::string::npos) << err;

  // Damage skipped when the user asks: the rest plays, and the skip is told.
  const std::string flipped_path = Path("flipped.rec");
  // Laid over the cut recording's value while the first driver is still alive; the skipping driver
  // therefore needs a copy with a file name of its own.
  ScopedEnv skipping("ZEBDRV_REPLAY", flipped_path.c_str());
  ScopedEnv damaged("ZEBDRV_REPLAY_DAMAGED", "skip");
  Driver skipper(copies_.Copy("ZebDrv.dll", "Zeb2401011200107.dll"));
  ZebPacketCallback callback = &Collect;
  ASSERT_EQ(skipper.InitialiseMulti(&callback, 2), ZEB_OK);
  int16_t opened = -1;
  const std::string told = Stderr(copies_, [&] { opened = skipper.OpenUsb(); });
  EXPECT_EQ(opened, ZEB_OK);
  EXPECT_NE(told.find("1 damaged records skipped, the first at byte 32"), std::string::npos) << told;
  EXPECT_EQ(skipper.ClosePort(), ZEB_OK);
}

// The folder in the path does not exist, so the file cannot be created. Opening fails as a whole,
// not just the recording: ClosePort afterwards finds no station open.
TEST_F(Replay, ARecordingThatCannotBeWrittenFailsTheOpenClearly) {
  const std::string path = Path("no/such/folder/session.rec");
  ScopedEnv record("ZEBDRV_RECORD", path.c_str());
  Driver driver(copies_.Copy("ZebDrv.dll", "Zeb2401011200106.dll"));
  ZebPacketCallback callback = &Collect;
  ASSERT_EQ(driver.InitialiseMulti(&callback, 2), ZEB_OK);
  int16_t result = 0;
  const std::string err = Stderr(copies_, [&] { result = driver.OpenUsb(); });
  EXPECT_EQ(result, kUnusableRecording);
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_NE(err.find("cannot be written"), std::string::npos) << err;
  EXPECT_EQ(driver.ClosePort(), kNotAvailable) << "the station was closed again";
}

}  // namespace
