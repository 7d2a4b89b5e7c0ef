// The simulated device network behind the base station, driven through the
// exported driver functions and the simulator's hooks, on a stopped clock.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "driver/simulator.h"
#include "platform/messages.h"
#include "support.h"
#include "tests/support/post.h"

namespace {

using drivertest::Driver;
using drivertest::ScopedEnv;
using drivertest::TempCopies;
using Bytes = std::vector<uint8_t>;

// Response codes of the remote functions.
constexpr int16_t RT_ACK = 0, RT_NOBASE = 1, RT_NORESPONSE = 2, RT_NAK = 3, RT_INVALID_DATA = 4;
// ReadModule returns this while the radio restarts. It is a status of the module functions, so it
// is compared with their results and not with the RT_ codes above.
constexpr int16_t kBusy = 99;
// Device power states reported by the hook.
constexpr int32_t kTransmitting = 0, kPaused = 1, kSleeping = 2, kConfiguring = 3;

// One device command as the library sends it: kind 3, tag, status 0, data
// type 255, the command byte.
Bytes Command(uint16_t tag, uint8_t command) {
  // The tag goes out high byte first: Command(0x0010, kSleep) gives {3, 0x00, 0x10, 0, 255, 1}.
  return {3, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 255, command};
}
constexpr uint8_t kSleep = 1, kPause = 2, kStayAwake = 3;

// A received packet has three bytes in front of the layout that Command builds, so its tag sits at
// 4 and 5 instead of 1 and 2. The packet must hold at least six bytes; nothing here checks it.
uint16_t TagOf(const Bytes& packet) { return static_cast<uint16_t>(packet[4] << 8 | packet[5]); }
int32_t Int32Of(const Bytes& packet) {
  // The top byte is widened to unsigned first, because shifting a set high bit into the sign of an
  // int is what this avoids; the other parts then join it as unsigned. Needs at least 12 bytes.
  return static_cast<int32_t>(static_cast<uint32_t>(packet[8]) << 24 | packet[9] << 16 | packet[10] << 8 | packet[11]);
}

// What the callback received, and what it does with each packet (the
// library's reply windows answer from inside the callback).
std::vector<Bytes> received;
std::thread::id received_on;
std::function<void(const Bytes&)> on_packet;

// Copies the packet at once, so what the tests keep does not depend on the driver's buffer. The
// packet is stored before on_packet runs, and the handler gets the local copy, so a nested
// delivery that grows received cannot invalidate its argument.
void Collect(uint8_t** bytes, int32_t* count, int32_t*) {
  Bytes packet(*bytes, *bytes + *count);
  received.push_back(packet);
  received_on = std::this_thread::get_id();
  if (on_packet) on_packet(packet);
}

// A fresh private copy of the simulator on a stopped clock, opened on USB
// with the given description.
class Network : public ::testing::Test {
 protected:
  // The globals outlive each fixture, so packets and handler of an earlier test are cleared here.
  Network() : driver_(copies_.Copy("ZebDrv.dll", "Zeb2401011200009.dll")) {
    received.clear();
    on_packet = nullptr;
  }
  // Handlers capture locals of the test body by reference. This runs before the members are
  // destroyed, so the driver goes down with no handler installed.
  ~Network() override { on_packet = nullptr; }

  // Sets the description first, then the clock, the callback and the port, so that the network is
  // in place when the station starts. Null selects the built-in network. A failing ASSERT here
  // only leaves Open, not the calling test. May be called again after ClosePort.
  void Open(const char* description) {
    network_.reset();
    if (description) {
      network_.emplace("ZEBDRV_NETWORK", copies_.Write("network.ini", description).c_str());
    } else {
      network_.emplace("ZEBDRV_NETWORK", nullptr);
    }
    // Must come before the port opens: the exact packet counts in the tests hold only if time
    // moves through Advance alone.
    driver_.Fn<decltype(ZebSimManualClock)>("ZebSimManualClock")();
    ZebPacketCallback callback = &Collect;
    ASSERT_EQ(driver_.InitialiseMulti(&callback, 1), ZEB_OK);
    ASSERT_EQ(driver_.OpenUsb(), ZEB_OK);
  }

  // Moves the clock on in steps and delivers what is due; returns it.
  std::vector<Bytes> Run(int ms, int step = 100) {
    // The result holds only what is delivered during this call, which includes packets still
    // queued from an earlier Advance. It is returned as a copy, so a later Run leaves it alone.
    received.clear();
    for (int done = 0; done < ms; done += step) {
      // The last step is cut to what remains: Run(250) advances by 100, 100 and 50. The step size
      // decides how many packets pile up before the queue is drained.
      EXPECT_EQ(Advance(std::min(step, ms - done)), 0);
      // One call stops after a few milliseconds under a flood: drain it all.
      GMainContext* context = testsupport::ThreadContext();
      while (g_main_context_pending(context)) platform::ProcessPendingMessages();
      g_main_context_unref(context);
    }
    return received;
  }
  // Moves the clock without processing messages, so the packets that fall due stay in the queue.
  // Tests call it directly to play a client that has stopped reading; Run adds the draining.
  int32_t Advance(int ms) { return driver_.Fn<decltype(ZebSimAdvance)>("ZebSimAdvance")(ms); }

  // Keeps the order of arrival, which the counter checks rely on.
  static std::vector<Bytes> Of(const std::vector<Bytes>& packets, uint16_t tag) {
    std::vector<Bytes> out;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(out), [&](const Bytes& p) { return TagOf(p) == tag; });
    return out;
  }
  // Takes the device's ID, not its tag: device A below is 0x000101 here but 0x0010 in a command.
  int32_t State(int32_t id) { return driver_.Fn<decltype(ZebSimDeviceState)>("ZebSimDeviceState")(id); }

  // The result tells whether the station took the packet, not whether a device obeyed it. An
  // accepted command acts without the clock moving, so State can be checked straight afterwards.
  int16_t Write(const Bytes& packet, uint8_t station = 1) {
    return driver_.WritePacket(station, packet.data(), static_cast<int32_t>(packet.size()));
  }
  // Waking is a remote write of the single byte 5 to parameter 50, so it answers with the RT_
  // codes. The ID 0xFFFFFF addresses every sleeping device that can hear the station.
  int16_t Wake(int32_t id, uint8_t station = 1) {
    const uint8_t payload[] = {5};
    int16_t scratch = 0;
    return driver_.WriteRemote(station, id, 50, payload, 1, &scratch);
  }
  int16_t ReadRemote(int32_t id, uint8_t parameter, Bytes& answer, uint8_t station = 1) {
    std::array<uint8_t, 129> buffer{};
    int32_t length = 0;
    int16_t scratch = 0;
    const int16_t result = driver_.ReadRemote(station, id, parameter, buffer.data(), &length, &scratch);
    // The length is clamped to the buffer before it becomes an iterator, so a wrong one cannot
    // make the test read outside the array. If the call leaves length untouched, answer becomes
    // empty; an earlier answer never survives.
    answer.assign(buffer.begin(), buffer.begin() + std::clamp(length, 0, 129));
    return result;
  }
  // The first payload byte is the data type and the value follows; an empty payload is passed on
  // with length 0 so that its refusal can be tested.
  int16_t WriteRemote(int32_t id, uint8_t parameter, const Bytes& payload, uint8_t station = 1) {
    int16_t scratch = 0;
    return driver_.WriteRemote(station, id, parameter, payload.data(), static_cast<int32_t>(payload.size()), &scratch);
  }
  int16_t ReadModule(int16_t index, Bytes& data) {
    std::array<uint8_t, 129> buffer{};
    int32_t length = 0;
    const int16_t result = driver_.ReadModule(1, index, buffer.data(), &length);
    data.assign(buffer.begin(), buffer.begin() + std::clamp(length, 0, 129));
    return result;
  }
  int16_t WriteModule(int16_t index, const Bytes& data) {
    return driver_.WriteModule(1, index, data.data(), static_cast<int32_t>(data.size()));
  }

  // Members are destroyed in reverse order, so driver_ goes first, while its file copies and both
  // environment settings still exist. copies_ must also stay ahead of driver_, whose initialiser
  // uses it.
  ScopedEnv usb_{"ZEBDRV_USB_ABSENT", nullptr};
  std::optional<ScopedEnv> network_;
  TempCopies copies_;
  Driver driver_;
};

// Two plain devices on channel 1 and one on channel 2.
constexpr const char* kTwoDevices = R"(
[Network]
Defaults=0
[A]
Tag=0x0010
ID=0x000101
Type=uint16
Shape=counter
Rate=4
PauseSeconds=3
[B]
Tag=0x0020
ID=0x000102
Type=uint8
Shape=constant
Min=7
Rate=2
[Far]
Tag=0x0030
ID=0x000103
Channel=2
Type=uint8
Rate=2
)";

TEST_F(Network, TheBuiltInNetworkSendsEveryDataTypeWithFlagsAndVaryingSignal) {
  Open(nullptr);
  const std::vector<Bytes> packets = Run(12000);
  ASSERT_FALSE(packets.empty());

  std::set<int> types;
  bool battery_low = false, error = false;
  std::map<uint16_t, std::set<uint8_t>> signal;
  for (const Bytes& p : packets) {
    // Twelve bytes is a packet without a value: 3 in front, 5 of header and 4 behind. Fatal,
    // because the lines below index into the packet.
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(p[2], 1) << "base station address";
    // The low five bits hold the packet kind and the upper ones flags: 0xC3 would be kind 3 with
    // both the battery and the error bit set.
    EXPECT_EQ(p[3] & 0x1F, 3) << "a Data Provider packet";
    const int type = p[7] & 0x0F;
    types.insert(type);
    battery_low |= (p[3] & 0x40) != 0;
    error |= (p[3] & 0x80) != 0;
    // A 1-, 2- or 4-byte value gives 13, 14 or 16 bytes.
    if (type == 1) {
      EXPECT_EQ(p.size(), 13u);
    }
    if (type == 2) {
      EXPECT_EQ(p.size(), 14u);
    }
    if (type == 3 || type == 4) {
      EXPECT_EQ(p.size(), 16u);
      // Byte 12 is the first one after a 4-byte value at 8 to 11. The signal values are collected
      // per tag, so that a difference between two devices does not pass for variation.
      signal[TagOf(p)].insert(p[12]);
    }
    // The logger's payload: ten 4-byte values and a 2-byte time stamp.
    if (type == 6) {
      EXPECT_EQ(p.size(), 3u + 5u + 42u + 4u);
    }
    EXPECT_NE(TagOf(p), 0x0201) << "a channel-2 device is not heard on channel 1";
    EXPECT_NE(TagOf(p), 0xF100) << "the flood device is off by default";
  }
  // Equality of the sets fails on a missing type as well as on an unexpected one.
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(battery_low);
  EXPECT_TRUE(error);
  EXPECT_TRUE(std::ranges::any_of(signal, [](const auto& tag) { return tag.second.size() > 1; }))
      << "signal strength varies";
}

TEST_F(Network, AFileChangesBuiltInDevicesAndAddsItsOwn) {
  Open(R"(
[Flood]
Enabled=1
Rate=1000
[Sine]
Channel=2
[Extra]
Tag=0x0777
ID=0x300001
Type=uint8
Rate=1
)");
  const auto packets = Run(2000);
  // With no Defaults=0 the file is laid over the built-in devices. One packet per millisecond from
  // 0 to 2000, both ends included, makes 2001.
  EXPECT_EQ(Of(packets, 0xF100).size(), 2001u) << "the flood device switched on at its new rate";
  EXPECT_TRUE(Of(packets, 0x00A1).empty()) << "Sine moved to channel 2";
  EXPECT_FALSE(Of(packets, 0x00A2).empty()) << "the other built-in devices stay";
  EXPECT_EQ(Of(packets, 0x0777).size(), 3u) << "a device of the file's own";
}

TEST_F(Network, PacingCatchesUpAfterAStallWithoutDrifting) {
  Open(kTwoDevices);
  const auto steady = Of(Run(10000, 50), 0x0010);
  ASSERT_EQ(driver_.ClosePort(), ZEB_OK);
  Open(kTwoDevices);  // the network starts afresh
  // A single step of ten seconds stands for the stall. At four a second a packet is due every 250
  // ms, so 10000 / 250 + 1 = 41 are expected either way.
  const auto stalled = Of(Run(10000, 10000), 0x0010);
  EXPECT_EQ(steady.size(), 41u) << "four a second, the first at the start";
  EXPECT_EQ(stalled.size(), steady.size()) << "one 10-second stall delivers the same packets";
  for (std::size_t i = 1; i < stalled.size(); ++i) {
    EXPECT_EQ(stalled[i][8] << 8 | stalled[i][9], (stalled[i - 1][8] << 8 | stalled[i - 1][9]) + 1) << "in order";
  }
}

// One device sending a counter 20,000 times a second.
constexpr const char* kFlood = R"(
[Network]
Defaults=0
[Flood]
Tag=0xF100
ID=0x10F100
Type=int32
Shape=counter
Min=0
Max=2147483647
Step=1
Rate=20000
)";

TEST_F(Network, AFloodDeviceDeliversEveryPacketInOrder) {
  Open(kFlood);
  // Two seconds in 10 ms steps bring about 200 packets per drain; the 1500 ms step that follows
  // queues 30,000 at once, which the default queue must be able to hold.
  std::vector<Bytes> packets = Run(2000, 10);
  const auto after_stall = Run(1500, 1500);
  packets.insert(packets.end(), after_stall.begin(), after_stall.end());
  // 3.5 seconds written in whole numbers: 20000 * 35 / 10 = 70000, plus the packet at the start.
  // As the counter begins at 0, packet i must carry the value i.
  ASSERT_EQ(packets.size(), 20000u * 35 / 10 + 1);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(Int32Of(packets[i]), static_cast<int32_t>(i)) << "packet " << i;
  }
}

// A client that stops processing its messages loses what the full queue
// cannot take, and the station says how much, in total and with the first
// packet after the gap; what it had queued still comes, and so does what
// arrives once there is room again.
TEST_F(Network, AClientThatFallsBehindLosesWhatArrivesWhileTheQueueIsFull) {
  // Has to be set before Open, since the queue takes its capacity when the callback is registered.
  ScopedEnv queue("ZEBDRV_QUEUE_PACKETS", "1000");
  Open(kFlood);
  const auto losses = driver_.Fn<decltype(ZebLosses)>("ZebLosses");
  const auto packet_losses = driver_.Fn<decltype(ZebPacketLosses)>("ZebPacketLosses");
  auto lost_to_full_queue = [&] {
    uint64_t counts[8] = {};
    // The call returns the number of counters, 6, although the array has room for 8. The counts
    // are running totals.
    EXPECT_EQ(losses(counts, 8), 6) << "queue full, station buffer, gap, malformed, forged, at the station";
    return counts[0];
  };
  std::vector<uint64_t> told;  // queue-full losses told with each packet
  on_packet = [&](const Bytes&) {
    uint64_t counts[6] = {};
    packet_losses(counts, 6);
    told.push_back(counts[0]);
  };
  EXPECT_EQ(lost_to_full_queue(), 0u);
  ASSERT_EQ(Advance(1000), 0);  // 20001 packets, the first at the start; nobody reads
  // The queue keeps the oldest packets, 0 to 999, and refuses the newcomers, so 19001 are lost.
  EXPECT_EQ(lost_to_full_queue(), 20001u - 1000);
  platform::ProcessPendingMessages();
  ASSERT_EQ(received.size(), 1000u);
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(Int32Of(received[i]), static_cast<int32_t>(i));
  EXPECT_EQ(std::count(told.begin(), told.end(), 0u), 1000) << "an unbroken run tells no loss";

  // Emptied so that the first entry belongs to the first packet after the gap.
  told.clear();
  const auto later = Run(10, 10);
  ASSERT_EQ(later.size(), 200u);
  // The device's counter ran on while packets were being lost, so the next number is 20001 and not
  // 1000. The 10 ms bring 200 packets: the first tells the 19001 losses, the other 199 tell none.
  EXPECT_EQ(Int32Of(later.front()), 20001);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), 20001u - 1000) << "the first packet after the gap tells it";
  EXPECT_EQ(std::count(told.begin() + 1, told.end(), 0u), 199);
  EXPECT_EQ(lost_to_full_queue(), 20001u - 1000) << "nothing more was lost";
  // Filled with ones so that a zero afterwards must have been written by the call.
  uint64_t outside[6] = {1, 1, 1, 1, 1, 1};
  packet_losses(outside, 6);
  EXPECT_EQ(outside[0], 0u) << "no loss is told outside a delivery";
}

TEST_F(Network, ASleepingDeviceStaysSilentUntilWoken) {
  Open(kTwoDevices);
  Run(1000);
  ASSERT_EQ(Write(Command(0x0010, kSleep)), ZEB_OK);
  EXPECT_EQ(State(0x000101), kSleeping);
  auto packets = Run(5000);
  EXPECT_TRUE(Of(packets, 0x0010).empty()) << "asleep";
  EXPECT_FALSE(Of(packets, 0x0020).empty()) << "the other device goes on";

  EXPECT_EQ(Wake(0x000999), RT_NORESPONSE) << "no such device";
  EXPECT_EQ(Wake(0x000101), RT_ACK);
  EXPECT_FALSE(Of(Run(1000), 0x0010).empty()) << "woken by its ID";

  ASSERT_EQ(Write(Command(0x0010, kSleep)), ZEB_OK);
  ASSERT_EQ(Write(Command(0x0020, kSleep)), ZEB_OK);
  // Complete silence can be demanded because the third device, Far, is on channel 2 and is not
  // heard anyway.
  EXPECT_TRUE(Run(3000).empty());
  EXPECT_EQ(Wake(0xFFFFFF), RT_ACK);
  packets = Run(1000);
  EXPECT_FALSE(Of(packets, 0x0010).empty()) << "woken by the broadcast";
  EXPECT_FALSE(Of(packets, 0x0020).empty()) << "woken by the broadcast";
}

TEST_F(Network, TagFFFFReachesTheDeviceWhosePacketIsAnswered) {
  Open(kTwoDevices);
  // Answer B's first packet with a pause, as the library's pause window does.
  bool answered = false;
  // Tag 0xFFFF means the device whose packet is being delivered, so the command has to be written
  // from inside the callback. The flag limits the test to one pause.
  on_packet = [&](const Bytes& p) {
    if (!answered && TagOf(p) == 0x0020) {
      answered = true;
      EXPECT_EQ(Write(Command(0xFFFF, kPause)), ZEB_OK);
    }
  };
  Run(1000);
  ASSERT_TRUE(answered);
  on_packet = nullptr;
  EXPECT_EQ(State(0x000102), kPaused);
  EXPECT_EQ(State(0x000101), kTransmitting);
  // B's pause lasts the default 10 seconds; A (PauseSeconds=3) is not paused.
  EXPECT_TRUE(Of(Run(8000), 0x0020).empty());
  // B was paused within the first second, so its ten seconds end between 10 and 11 s. The silent
  // run covers 1 to 9 s and this one reaches 12 s, past the end.
  EXPECT_FALSE(Of(Run(3000), 0x0020).empty()) << "a pause ends by itself";

  ASSERT_EQ(Write(Command(0x0010, kPause)), ZEB_OK) << "a pause addressed to a tag";
  // A's own three seconds apply: the run stops 100 ms short of the end, and the next one crosses
  // it.
  EXPECT_TRUE(Of(Run(2900), 0x0010).empty());
  EXPECT_FALSE(Of(Run(1000), 0x0010).empty());
}

TEST_F(Network, ADeviceWithoutStayAwakeFallsAsleepByItself) {
  Open(R"(
[Network]
Defaults=0
[Dozy]
Tag=0x0040
ID=0x000104
Type=uint8
Rate=2
AwakeSeconds=3
[Kept]
Tag=0x0050
ID=0x000105
Type=uint8
Rate=2
AwakeSeconds=3
)");
  // Keep only Kept awake, answering its packets as the stay-awake window does.
  on_packet = [&](const Bytes& p) {
    // Dozy's packets are left unanswered, so only its three seconds count; each answer to Kept
    // extends its time awake.
    if (TagOf(p) == 0x0050) {
      EXPECT_EQ(Write(Command(0xFFFF, kStayAwake)), ZEB_OK);
    }
  };
  const auto packets = Run(10000);
  const auto dozy = Of(packets, 0x0040);
  EXPECT_GE(dozy.size(), 5u);
  // Packets at 0, 0.5 and so on to 3.0 s make seven; the range leaves room for how the edges fall.
  // Kept sends for the full ten seconds, 10 * 2 + 1 = 21.
  EXPECT_LE(dozy.size(), 7u) << "three seconds at two a second, then asleep";
  EXPECT_EQ(State(0x000104), kSleeping);
  EXPECT_EQ(Of(packets, 0x0050).size(), 21u) << "kept awake all along";
  EXPECT_EQ(State(0x000105), kTransmitting);
}

TEST_F(Network, ChangingTheChannelChangesTheHeardDevicesAfterARestart) {
  Open(R"(
[BaseStation]
ID=0x123456
RestartMs=300
)");
  Bytes data;
  ASSERT_EQ(ReadModule(3, data), ZEB_OK);
  EXPECT_EQ(data, (Bytes{0x12, 0x34, 0x56}));
  ASSERT_EQ(ReadModule(11, data), ZEB_OK);
  EXPECT_EQ(data, Bytes{1});
  auto packets = Run(3000);
  EXPECT_FALSE(Of(packets, 0x00A1).empty());
  EXPECT_TRUE(Of(packets, 0x0201).empty());

  for (uint8_t bad : {0, 17}) EXPECT_EQ(WriteModule(11, {bad}), 2) << int{bad};
  // The order matters: 11 sets the channel, 24 stores it and 25 restarts the radio, after which
  // the new channel is in use.
  ASSERT_EQ(WriteModule(11, {2}), ZEB_OK);
  ASSERT_EQ(WriteModule(24, {}), ZEB_OK);
  ASSERT_EQ(WriteModule(25, {}), ZEB_OK);
  EXPECT_EQ(ReadModule(11, data), kBusy) << "the radio restarts";
  EXPECT_TRUE(Run(200).empty()) << "and hears nothing meanwhile";
  // Together with the 200 ms above this makes 400 ms, past the RestartMs=300 of the description.
  Run(200);
  ASSERT_EQ(ReadModule(11, data), ZEB_OK);
  EXPECT_EQ(data, Bytes{2});
  packets = Run(3000);
  EXPECT_TRUE(Of(packets, 0x00A1).empty());
  EXPECT_FALSE(Of(packets, 0x0201).empty());

  // Kept over a close, as module parameter 24 stored it.
  ASSERT_EQ(driver_.ClosePort(), ZEB_OK);
  // Reopened directly and not through Open, so callback and description stay as they were and the
  // channel can only come from what was stored.
  ASSERT_EQ(driver_.OpenUsb(), ZEB_OK);
  ASSERT_EQ(ReadModule(11, data), ZEB_OK);
  EXPECT_EQ(data, Bytes{2});
}

TEST_F(Network, PairingPutsTheOfferingDeviceIntoConfigurationForRemoteParameters) {
  Open(R"(
[Network]
Defaults=0
[Probe]
Tag=0x00F1
ID=0x100F01
Type=float
Rate=1
Pairing=1
Param1=uint16:1000
Param2=string:Probe
[Quiet]
Tag=0x00F2
ID=0x100F02
Type=uint8
Rate=1
)");
  Run(1000);
  int32_t id = 0, tag = 0;
  // Mode 1, the third argument, pairs and puts the device into configuration. Only Probe has
  // Pairing=1, so Quiet cannot be the one found.
  ASSERT_EQ(driver_.Bind(1, 0, 1, 5, &id, &tag), ZEB_OK);
  EXPECT_EQ(id, 0x100F01);
  EXPECT_EQ(tag, 0x00F1);
  EXPECT_EQ(State(0x100F01), kConfiguring);
  EXPECT_TRUE(Of(Run(5000), 0x00F1).empty()) << "no packets in configuration mode";
  // The station accepts and sends the command, hence ZEB_OK, but a device in configuration ignores
  // it.
  EXPECT_EQ(Write(Command(0x00F1, kSleep)), ZEB_OK);
  EXPECT_EQ(State(0x100F01), kConfiguring) << "nor does it sleep";

  Bytes answer;
  ASSERT_EQ(ReadRemote(0x100F01, 1, answer), RT_ACK);
  // The type byte 2 comes first, then the value high byte first: 0x03E8 is 1000. The text "300"
  // written below reads back in the same form as 0x012C.
  EXPECT_EQ(answer, (Bytes{2, 0x03, 0xE8})) << "uint16 1000";
  // Written as text, as RemoteWrite sends it: type 5 and the characters.
  EXPECT_EQ(WriteRemote(0x100F01, 1, {5, '3', '0', '0'}), RT_ACK);
  ASSERT_EQ(ReadRemote(0x100F01, 1, answer), RT_ACK);
  EXPECT_EQ(answer, (Bytes{2, 0x01, 0x2C}));
  EXPECT_EQ(WriteRemote(0x100F01, 1, {2, 0x00, 0x07}), RT_ACK) << "a typed value of its own type";
  ASSERT_EQ(ReadRemote(0x100F01, 2, answer), RT_ACK);
  EXPECT_EQ(answer, (Bytes{5, 'P', 'r', 'o', 'b', 'e'}));

  struct Case {
    uint8_t parameter;
    Bytes payload;
    int16_t result;
  };
  // In turn: text that is no number, 70000 above the uint16 limit of 65535, a float for a uint16
  // parameter, and nothing at all are invalid data. Parameter 9 is not in the description, so it
  // is refused with RT_NAK whatever the value.
  for (const Case& c : {Case{1, {5, 'a', 'b', 'c'}, RT_INVALID_DATA}, Case{1, {5, '7', '0', '0', '0', '0'}, RT_INVALID_DATA},
                        Case{1, {4, 0x3F, 0xC0, 0, 0}, RT_INVALID_DATA}, Case{1, {}, RT_INVALID_DATA},
                        Case{9, {5, '1'}, RT_NAK}}) {
    // The braces turn the byte into an int, which prints as a number and not as a character.
    SCOPED_TRACE(testing::Message() << "parameter " << int{c.parameter} << ", " << c.payload.size() << " bytes");
    EXPECT_EQ(WriteRemote(0x100F01, c.parameter, c.payload), c.result);
  }
  EXPECT_EQ(ReadRemote(0x100F01, 9, answer), RT_NAK);
  ASSERT_EQ(ReadRemote(0x100F01, 1, answer), RT_ACK);
  EXPECT_EQ(answer, (Bytes{2, 0x00, 0x07})) << "refused writes changed nothing";

  // A transmitting device is busy and does not answer.
  EXPECT_EQ(ReadRemote(0x100F02, 1, answer), RT_NORESPONSE);
  // Waking also ends configuration mode; after it the device transmits again and no longer answers
  // remote reads.
  EXPECT_EQ(Wake(0x100F01), RT_ACK);
  EXPECT_EQ(State(0x100F01), kTransmitting);
  EXPECT_FALSE(Of(Run(2000), 0x00F1).empty());
  EXPECT_EQ(ReadRemote(0x100F01, 1, answer), RT_NORESPONSE);

  // Pair (mode 0) leaves it working.
  ASSERT_EQ(driver_.Bind(1, 0, 0, 0, &id, &tag), ZEB_OK);
  EXPECT_EQ(State(0x100F01), kTransmitting);
}

TEST_F(Network, BindFailsWhenNoDeviceOffersItself) {
  Open(kTwoDevices);
  // Two different, impossible values show that a failed Bind leaves both outputs untouched.
  int32_t id = -5, tag = -6;
  EXPECT_NE(driver_.Bind(1, 0, 0, 2, &id, &tag), ZEB_OK);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(tag, -6);
  EXPECT_EQ(driver_.Bind(1, 0, 2, 2, &id, &tag), 2) << "mode is 0 or 1";
}

TEST_F(Network, ASleepingOrWrongDeviceAnswersNoResponseAndAWrongStationNoBase) {
  Open(kTwoDevices);
  ASSERT_EQ(Write(Command(0x0020, kPause)), ZEB_OK);
  Bytes answer;
  // RT_NAK proves that the device was reached; one that cannot be reached gives RT_NORESPONSE, as
  // the following cases do.
  EXPECT_EQ(ReadRemote(0x000102, 1, answer), RT_NAK) << "paused: it answers, but has no parameter 1";
  ASSERT_EQ(Write(Command(0x0020, kSleep)), ZEB_OK);
  EXPECT_EQ(ReadRemote(0x000102, 1, answer), RT_NORESPONSE) << "asleep";
  EXPECT_EQ(WriteRemote(0x000102, 1, {5, '1'}), RT_NORESPONSE);
  EXPECT_EQ(ReadRemote(0x000103, 1, answer), RT_NORESPONSE) << "on another channel";
  EXPECT_EQ(ReadRemote(0x000777, 1, answer), RT_NORESPONSE) << "no such device";

  EXPECT_EQ(ReadRemote(0x000102, 1, answer, 2), RT_NOBASE);
  EXPECT_EQ(WriteRemote(0x000102, 1, {5, '1'}, 7), RT_NOBASE);
  EXPECT_EQ(Wake(0x000102, 0), RT_NOBASE);
  EXPECT_EQ(Write(Command(0x0020, kSleep), 2), 1) << "another station's packet";
  // Still asleep, so the wake sent through station 0 did not reach it.
  EXPECT_EQ(State(0x000102), kSleeping);
}

TEST_F(Network, WritePacketRecordsWhatWasSent) {
  Open(kTwoDevices);
  auto count = driver_.Fn<decltype(ZebSimSentCount)>("ZebSimSentCount");
  auto sent = driver_.Fn<decltype(ZebSimSentPacket)>("ZebSimSentPacket");
  // Laid out like a command but with type 4 and a float: tag 0x012C and 0x3FC00000, which is 1.5.
  const Bytes display = {3, 0x01, 0x2C, 0, 4, 0x3F, 0xC0, 0, 0};
  ASSERT_EQ(count(), 0);
  ASSERT_EQ(Write(display), ZEB_OK);
  ASSERT_EQ(Write(Command(0x0010, kStayAwake)), ZEB_OK);
  ASSERT_EQ(count(), 2);
  std::array<uint8_t, 129> buffer{};
  uint8_t station = 0;
  // Sent packets are indexed from 0 in the order of writing. The result is the packet's length, or
  // -1 past the last one.
  ASSERT_EQ(sent(0, &station, buffer.data(), 129), 9);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 9), display);
  EXPECT_EQ(station, 1);
  ASSERT_EQ(sent(1, &station, buffer.data(), 129), 6);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), Command(0x0010, kStayAwake));
  EXPECT_EQ(sent(2, &station, buffer.data(), 129), -1);
  EXPECT_EQ(State(0x000101), kTransmitting) << "a plain packet commands nothing";
}

TEST_F(Network, ABadDescriptionKeyIsReportedAndTheRestStillCounts) {
  // Capture starts before Open because the warnings are written while the description is taken in.
  testing::internal::CaptureStderr();
  Open(R"(
[Network]
Defaults=0
[A]
Tag=0x0010
ID=0x000101
Type=uint8
Rate=fast
Colour=blue
[NoID]
Tag=0x0011
)");
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("[A] Rate=fast"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("[A] Colour=blue: unknown key"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("[NoID] needs an ID"), std::string::npos) << warnings;
  const auto packets = Run(2000);
  // The unreadable rate falls back to one a second, giving packets at 0, 1 and 2 s, while the
  // section without an ID yields no device.
  EXPECT_EQ(Of(packets, 0x0010).size(), 3u) << "one a second by default, the first at the start";
  EXPECT_TRUE(Of(packets, 0x0011).empty());
}

// On its own clock the station produces on its thread and delivers on the
// thread that initialised it.
TEST(NetworkThread, PacketsArriveOnTheInitialisingThread) {
  ScopedEnv usb("ZEBDRV_USB_ABSENT", nullptr);
  TempCopies copies;
  ScopedEnv network("ZEBDRV_NETWORK", copies.Write("network.ini", kTwoDevices).c_str());
  // ZebSimManualClock is not called on this copy, so time runs by itself. Declared last, the
  // driver is destroyed before the files and settings it uses.
  Driver driver(copies.Copy("ZebDrv.dll", "Zeb2401011200010.dll"));
  received.clear();
  on_packet = nullptr;
  ZebPacketCallback callback = &Collect;
  ASSERT_EQ(driver.InitialiseMulti(&callback, 1), ZEB_OK);
  ASSERT_EQ(driver.OpenUsb(), ZEB_OK);
  // The number of rounds is limited so that a station that delivers nothing fails the test instead
  // of hanging it.
  for (int i = 0; i < 100 && received.empty(); ++i) platform::WaitForMessages(50);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received_on, std::this_thread::get_id());
  EXPECT_EQ(driver.ClosePort(), ZEB_OK);
}

}  // namespace
