// The simulated base station, loaded through dlopen as the library loads it.
#include <gtest/gtest.h>
#include <link.h>
#include <time.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "driver/simulator.h"
#include "platform/messages.h"
#include "support.h"

namespace {

using drivertest::Driver;
using drivertest::ScopedEnv;
using drivertest::TempCopies;

constexpr int16_t kOk = ZEB_OK;
constexpr int16_t kNotAvailable = 1;
constexpr int16_t kBadArgument = 2;
constexpr int16_t kNoBaseStation = 3;

constexpr const char* kFunctions[] = {"INITIALISEMULTI", "OPENPORT",    "OPENUSB",    "CLOSEPORT",
                                      "WRITEPACKET",     "VERSION",     "BIND",       "READMODULE",
                                      "WRITEMODULE",     "READREMOTE",  "WRITEREMOTE"};

void IgnorePacket(uint8_t**, int32_t*, int32_t*) {}

// Each test works on a fresh private copy, so no state carries over.
class Simulator : public ::testing::Test {
 protected:
  Simulator() : driver_(copies_.Copy("ZebDrv.dll", "Zeb2401011200001.dll")) {}
  TempCopies copies_;
  Driver driver_;
};

TEST(DriverFiles, ExportEveryDriverFunction) {
  for (const char* file : {"ZebDrv.dll", "ZebDrvRecorder.dll"}) {
    Driver driver((drivertest::BinFolder() / file).string());
    for (const char* name : kFunctions) {
      EXPECT_NE(dlsym(driver.Handle(), name), nullptr) << file << " lacks " << name;
    }
    EXPECT_NE(dlsym(driver.Handle(), "ZebPacketTimeNs"), nullptr) << file << " lacks the packets' station time";
  }
}

TEST_F(Simulator, OpensAndClosesTheUsbBaseStation) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  EXPECT_EQ(driver_.OpenUsb(), ZEB_OK);
  EXPECT_EQ(driver_.ClosePort(), ZEB_OK);
  EXPECT_EQ(driver_.ClosePort(), kNotAvailable) << "closing twice: nothing was open";
}

TEST_F(Simulator, OpenPortChecksItsArguments) {
  struct Case {
    int16_t port;
    int32_t baudrate;
    int16_t result;
  };
  for (const Case& c : {Case{1, 9600, ZEB_OK}, Case{4, 115200, ZEB_OK}, Case{0, 9600, kBadArgument},
                        Case{-3, 9600, kBadArgument}, Case{1, 0, kBadArgument},
                        Case{1, -9600, kBadArgument}}) {
    SCOPED_TRACE(testing::Message() << "port " << c.port << " at " << c.baudrate);
    EXPECT_EQ(driver_.OpenPort(c.port, c.baudrate), c.result);
    // A refused open leaves the station closed.
    EXPECT_EQ(driver_.ClosePort(), c.result == kOk ? kOk : kNotAvailable);
  }
}

TEST_F(Simulator, UsbAbsentSettingIsReadAtEveryOpen) {
  struct Case {
    const char* value;
    int16_t result;
  };
  for (const Case& c : {Case{"1", kNoBaseStation}, Case{"yes", kNoBaseStation}, Case{"0", ZEB_OK},
                        Case{"", ZEB_OK}, Case{nullptr, ZEB_OK}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv setting("ZEBDRV_USB_ABSENT", c.value);
    EXPECT_EQ(driver_.OpenUsb(), c.result);
    EXPECT_EQ(driver_.ClosePort(), c.result == kOk ? kOk : kNotAvailable);
  }
}

TEST_F(Simulator, OpeningAgainSwitchesTheLinkAndAFailedOpenKeepsTheOldOne) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  ASSERT_EQ(driver_.OpenUsb(), ZEB_OK);
  EXPECT_EQ(driver_.OpenPort(2, 19200), ZEB_OK);
  EXPECT_EQ(driver_.OpenPort(0, 19200), kBadArgument);
  {
    ScopedEnv absent("ZEBDRV_USB_ABSENT", "1");
    EXPECT_EQ(driver_.OpenUsb(), kNoBaseStation);
  }
  EXPECT_EQ(driver_.ClosePort(), ZEB_OK) << "the serial link must still be open";
  EXPECT_EQ(driver_.ClosePort(), kNotAvailable);
}

TEST_F(Simulator, VersionIsFixed) {
  EXPECT_FLOAT_EQ(driver_.Version(), 2.5f);
  Driver original((drivertest::BinFolder() / "ZebDrv.dll").string());
  EXPECT_FLOAT_EQ(original.Version(), driver_.Version());
}

TEST_F(Simulator, InitialiseMultiNeedsACallback) {
  ZebPacketCallback empty = nullptr;
  ZebPacketCallback callback = &IgnorePacket;
  EXPECT_EQ(driver_.InitialiseMulti(nullptr, 1), kBadArgument);
  EXPECT_EQ(driver_.InitialiseMulti(&empty, 1), kBadArgument);
  EXPECT_EQ(driver_.InitialiseMulti(&callback, 1), ZEB_OK);
  EXPECT_EQ(driver_.InitialiseMulti(&callback, 3), ZEB_OK) << "registering again is allowed";
}

// A closed station answers "not available" (RT_NOBASE for the remote calls)
// and fills in nothing but a zero length.
TEST_F(Simulator, AClosedStationAnswersNotAvailable) {
  std::array<uint8_t, 129> buffer{};
  buffer.fill(0xAB);
  int32_t length = 55;
  int32_t id = 11, tag = 12;
  int16_t scratch = 13;
  const uint8_t packet[] = {3, 0, 1, 0, 1, 7};

  EXPECT_EQ(driver_.WritePacket(1, packet, sizeof packet), kNotAvailable);
  EXPECT_EQ(driver_.Bind(1, 0, 0, 10, &id, &tag), kNotAvailable);
  EXPECT_EQ(id, 11);
  EXPECT_EQ(tag, 12);
  EXPECT_EQ(driver_.ReadModule(1, 11, buffer.data(), &length), kNotAvailable);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(driver_.WriteModule(1, 11, packet, 1), kNotAvailable);
  length = 55;
  EXPECT_EQ(driver_.ReadRemote(1, 0x123456, 7, buffer.data(), &length, &scratch), 1) << "RT_NOBASE";
  EXPECT_EQ(length, 0);
  EXPECT_EQ(driver_.WriteRemote(1, 0x123456, 50, packet, 1, &scratch), 1) << "RT_NOBASE";
  EXPECT_EQ(buffer[0], 0xAB) << "no answer bytes were made up";
}

TEST_F(Simulator, NullAddressesAreRefusedNotFollowed) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  ASSERT_EQ(driver_.OpenUsb(), ZEB_OK);
  int32_t id = 11;
  EXPECT_EQ(driver_.ReadModule(1, 11, nullptr, nullptr), kBadArgument);
  EXPECT_EQ(driver_.Bind(1, 0, 0, 0, nullptr, nullptr), kBadArgument);
  EXPECT_EQ(driver_.Bind(1, 0, 0, 0, &id, nullptr), kBadArgument);
  EXPECT_EQ(driver_.WritePacket(1, nullptr, 6), kBadArgument);
  EXPECT_EQ(id, 11);
}

// The library loads a private copy per provider and the original by name. A
// soname on the file would make dlopen("ZebDrv.dll") hand back whichever copy
// was loaded first, since glibc matches a requested name against sonames.
TEST(DriverFiles, CarryNoSoname) {
  for (const char* file : {"ZebDrv.dll", "ZebDrvRecorder.dll"}) {
    Driver driver((drivertest::BinFolder() / file).string());
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(driver.Handle(), RTLD_DI_LINKMAP, &map), 0);
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
      EXPECT_NE(entry->d_tag, DT_SONAME) << file;
    }
  }
}

TEST(SimulatorCopies, EachLoadedFileIsABaseStationOfItsOwn) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  TempCopies copies;
  Driver a(copies.Copy("ZebDrv.dll", "Zeb2401011200001.dll"));
  Driver b(copies.Copy("ZebDrv.dll", "Zeb2401011200002.dll"));
  Driver original((drivertest::BinFolder() / "ZebDrv.dll").string());
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_NE(a.Handle(), original.Handle());

  // By name the loader may or may not find the file (a sanitizer's dlopen
  // hides the caller's search path), but it must never answer with a copy.
  void* by_name = dlopen("ZebDrv.dll", RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(by_name, a.Handle());
  EXPECT_NE(by_name, b.Handle());
  if (by_name) {
    EXPECT_EQ(by_name, original.Handle());
    dlclose(by_name);
  }

  ASSERT_EQ(a.OpenUsb(), ZEB_OK);
  EXPECT_EQ(b.ClosePort(), kNotAvailable);
  EXPECT_EQ(original.ClosePort(), kNotAvailable);

  ASSERT_EQ(b.OpenPort(3, 57600), ZEB_OK);
  ASSERT_EQ(original.OpenUsb(), ZEB_OK);
  EXPECT_EQ(a.ClosePort(), ZEB_OK);
  EXPECT_EQ(a.ClosePort(), kNotAvailable);
  EXPECT_EQ(b.ClosePort(), ZEB_OK);
  EXPECT_EQ(original.ClosePort(), ZEB_OK);
}

// The library deletes its copy after unloading it; a copy that stayed mapped
// (e.g. pinned by a unique symbol) would keep its state and its file's memory.
TEST(SimulatorCopies, UnloadingReallyUnloadsAndReloadingStartsAfresh) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  TempCopies copies;
  const std::string path = copies.Copy("ZebDrv.dll", "Zeb2401011200003.dll");
  {
    Driver copy(path);
    ASSERT_EQ(copy.OpenUsb(), ZEB_OK);
  }
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the copy is still loaded";
  Driver again(path);
  EXPECT_EQ(again.ClosePort(), kNotAvailable) << "a reloaded copy starts closed";
}

// What two copies answered for the packet time while copy A's callback ran.
decltype(&ZebPacketTimeNs) time_of_a = nullptr;
decltype(&ZebPacketTimeNs) time_of_b = nullptr;
std::vector<std::pair<int64_t, int64_t>> times_seen;

void NoteTimes(uint8_t**, int32_t*, int32_t*) { times_seen.emplace_back(time_of_a(), time_of_b()); }

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The simulated station receives its devices' packets when the network runs:
// each carries that wall-clock time into its callback, however late the
// client takes it, and only the copy that delivers it tells it.
TEST(SimulatorCopies, EachCopyTellsTheTimeItsStationReceivedItsOwnPacket) {
  ScopedEnv present("ZEBDRV_USB_ABSENT", nullptr);
  ScopedEnv network("ZEBDRV_NETWORK", nullptr);
  TempCopies copies;
  Driver a(copies.Copy("ZebDrv.dll", "Zeb2401011200004.dll"));
  Driver b(copies.Copy("ZebDrv.dll", "Zeb2401011200005.dll"));
  time_of_a = a.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  time_of_b = b.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  times_seen.clear();
  a.Fn<decltype(ZebSimManualClock)>("ZebSimManualClock")();
  ZebPacketCallback callback = &NoteTimes;
  ASSERT_EQ(a.InitialiseMulti(&callback, 1), ZEB_OK);
  ASSERT_EQ(a.OpenUsb(), ZEB_OK);

  const int64_t before = RealtimeNs();
  ASSERT_EQ(a.Fn<decltype(ZebSimAdvance)>("ZebSimAdvance")(2000), 0);
  const int64_t after = RealtimeNs();
  timespec pause{0, 20'000'000};
  nanosleep(&pause, nullptr);  // the client takes them late
  platform::ProcessPendingMessages();

  ASSERT_FALSE(times_seen.empty());
  for (const auto& [mine, other] : times_seen) {
    EXPECT_GE(mine, before);
    EXPECT_LE(mine, after);
    EXPECT_EQ(other, 0) << "another copy's packet";
  }
  EXPECT_EQ(time_of_a(), 0) << "outside a callback";
  EXPECT_EQ(a.ClosePort(), ZEB_OK);
}

}  // namespace
