// What each tag means and the alarms it raises, through the provider's
// ITelquinCatalogue, declared here slot by slot as a client outside this
// build does; the catalogue is the file TELQUIN_CATALOGUE names, read again
// when it is edited.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "library/TelquinCatalogue.h"
#include "packet_fixture.h"
#include "mqtt/pump.h"
#include "platform/messages.h"

namespace catalogue_client {
// 448 bytes, as the interface lays it out.
struct Meaning {
  // Each bit of present marks a field that the catalogue gives. The other fields are still filled
  // with defaults, such as a scale of 1. Four 4-byte integers, six doubles and 384 characters make
  // 16 + 48 + 384 = 448 bytes without padding.
  std::uint32_t present;
  std::int32_t places;
  std::int32_t device;
  std::int32_t reserved;
  double scale, offset, low, high, hysteresis, stale_seconds;
  char name[256];
  char unit[64];
  char device_class[64];
};
// Kind counts from 0 in the order of the names listed in Changes. The value is NaN for a change
// that has no reading to show. The size is 16 + 8 + 8 = 32 bytes.
struct Alarm {
  std::int32_t tag, kind, raised, reserved;
  std::int64_t time_ns;
  double value;
};
// The three IUnknown entries are written out here instead of inherited. As calls go by position,
// the order of all eight must match the provider's.
struct Catalogue {
  virtual com::HRESULT QueryInterface(const com::GUID& iid, void** out) = 0;
  virtual com::ULONG AddRef() = 0;
  virtual com::ULONG Release() = 0;
  virtual com::HRESULT CatalogueVersion(std::uint32_t* version) = 0;
  virtual com::HRESULT CatalogueText(std::uint8_t* buffer, std::int32_t size, std::int32_t* length) = 0;
  virtual com::HRESULT TagMeaning(std::int32_t tag, Meaning* meaning) = 0;
  virtual com::HRESULT TakeAlarmChanges(Alarm* changes, std::int32_t size, std::int32_t* count) = 0;
  virtual com::HRESULT ActiveAlarms(Alarm* alarms, std::int32_t size, std::int32_t* count) = 0;
};
}  // namespace catalogue_client

namespace {

using namespace packettest;
static_assert(sizeof(catalogue_client::Meaning) == 448);
static_assert(sizeof(catalogue_client::Alarm) == 32);

const GUID kCatalogueIid = *com::GuidFromString("{FB876C83-33A2-4FD5-8417-B70DCD0D6270}");

class CatalogueFixture : public PacketFixture {
 protected:
  // The file and the variable that names it are in place before the base fixture's setup, so the
  // catalogue is there from the start. The interface pointer obtained afterwards is a counted
  // reference.
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("telquin-catalogue-" + std::to_string(::getpid()) + ".ini")).string();
    Write("[00A1]\nName=Tank level\nUnit=m\nScale=0.01\nPlaces=2\nLow=0.5\nHigh=4.5\nHysteresis=0.05\n");
    setenv("TELQUIN_CATALOGUE", path_.c_str(), 1);
    PacketFixture::SetUp();
    void* asked = nullptr;
    ASSERT_EQ(dp_->QueryInterface(kCatalogueIid, &asked), S_OK);
    catalogue_ = static_cast<catalogue_client::Catalogue*>(asked);
  }
  void TearDown() override {
    // Null if SetUp stopped early. The reference goes back before the base fixture takes the
    // provider down.
    if (catalogue_) catalogue_->Release();
    PacketFixture::TearDown();
    unsetenv("TELQUIN_CATALOGUE");
    std::remove(path_.c_str());
  }
  // Replaced by rename, as editors save.
  void Write(const std::string& text) {
    // The stream is a temporary, closed before the rename, so a reader finds either the whole old
    // file or the whole new one, never a part.
    const std::string next = path_ + ".new";
    std::ofstream(next) << text;
    std::rename(next.c_str(), path_.c_str());
  }
  catalogue_client::Meaning MeaningOf(std::int32_t tag, com::HRESULT expected = S_OK) {
    catalogue_client::Meaning meaning;
    // Filled with a pattern that is not zero, so a field the provider fails to write cannot pass
    // for an empty name or a cleared mask.
    std::memset(&meaning, 0xEE, sizeof meaning);
    EXPECT_EQ(catalogue_->TagMeaning(tag, &meaning), expected);
    return meaning;
  }
  // uint16 readings of 00A1, raw.
  void Reading(std::uint16_t raw, bool battery_low = false) {
    // The value travels high byte first: 451 is 0x01C3 and goes as 0x01, 0xC3. The low battery is
    // signalled by adding bit 0x40 to the value 3.
    Receive(Received(1, battery_low ? 0x43 : 3, 0x00A1, 0, DT_UINT16,
                     {static_cast<BYTE>(raw >> 8), static_cast<BYTE>(raw)}));
  }
  // Takes the pending changes, so a second call returns only what happened since. Values are shown
  // in hundredths, rounded because 4.51 * 100 need not be exactly 451 in binary, and left out when
  // NaN.
  std::string Changes() {
    catalogue_client::Alarm alarms[16];
    std::int32_t count = -1;
    EXPECT_EQ(catalogue_->TakeAlarmChanges(alarms, 16, &count), S_OK);
    std::string text;
    const char* kinds[] = {"high", "low", "stale", "battery", "error"};
    for (std::int32_t i = 0; i < count; ++i) {
      // Piece by piece: GCC 12 warns falsely of an overlap on "x" + string&&.
      text += alarms[i].raised ? '+' : '-';
      text += kinds[alarms[i].kind];
      if (!std::isnan(alarms[i].value)) {
        text += '=';
        text += std::to_string(std::lround(alarms[i].value * 100));
      }
      text += ' ';
    }
    return text;
  }

  std::string path_;
  catalogue_client::Catalogue* catalogue_ = nullptr;
};

TEST_F(CatalogueFixture, EachTagMeansWhatTheCatalogueSays) {
  const catalogue_client::Meaning tank = MeaningOf(0x00A1);
  EXPECT_STREQ(tank.name, "Tank level");
  EXPECT_STREQ(tank.unit, "m");
  EXPECT_EQ(tank.scale, 0.01);
  EXPECT_EQ(tank.places, 2);
  EXPECT_EQ(tank.high, 4.5);
  // name, unit, scale, places, low, high, hysteresis
  EXPECT_EQ(tank.present, 1u | 2u | 4u | 16u | 64u | 128u | 256u);
  // A tag the catalogue lacks is not an error: S_FALSE comes back with a usable default meaning.
  const catalogue_client::Meaning raw = MeaningOf(0x00A2, S_FALSE);
  EXPECT_EQ(raw.present, 0u);
  EXPECT_STREQ(raw.name, "");
  EXPECT_EQ(raw.scale, 1.0) << "a tag the catalogue does not name is shown as it is";
  catalogue_client::Meaning ignored;
  // 70000 is above 65535, the largest 16-bit tag.
  EXPECT_EQ(catalogue_->TagMeaning(70000, &ignored), E_INVALIDARG);
  std::int32_t length = 0;
  // The first call has no buffer and only learns the length. The second passes a buffer of exactly
  // that size.
  EXPECT_EQ(catalogue_->CatalogueText(nullptr, 0, &length), S_FALSE);
  std::string text(static_cast<std::size_t>(length), '\0');
  EXPECT_EQ(catalogue_->CatalogueText(reinterpret_cast<std::uint8_t*>(text.data()), length, &length), S_OK);
  EXPECT_NE(text.find("[00A1]\nName=Tank level\n"), std::string::npos) << text;
}

TEST_F(CatalogueFixture, PacketsRaiseAndClearAlarmsByTheShownValue) {
  // With a scale of 0.01, 400 is 4.00 and raises nothing, while 451 is 4.51, above the limit of
  // 4.5. The alarm clears only below 4.5 - 0.05 = 4.45, so 4.48 keeps it and 4.44 ends it.
  Reading(400);
  Reading(451);
  Reading(448);  // within the hysteresis: still high
  Reading(444, true);
  EXPECT_EQ(Changes(), "+high=451 +battery -high=444 ");
  EXPECT_EQ(Changes(), "") << "each change is taken once";
  catalogue_client::Alarm active[4];
  std::int32_t count = 0;
  EXPECT_EQ(catalogue_->ActiveAlarms(active, 4, &count), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(active[0].tag, 0x00A1);
  EXPECT_EQ(active[0].kind, 3) << "battery";
}

TEST_F(CatalogueFixture, AnEditedFileIsSeenWithoutARestartAndADeletedOneKeepsTheLast) {
  std::uint32_t before = 0, after = 0;
  ASSERT_EQ(catalogue_->CatalogueVersion(&before), S_OK);
  Write("[00A1]\nName=Tank 1\nUnit=cm\n");
  // Waits for the version number to move before reading the meaning, since the edit is not picked
  // up at once.
  ASSERT_TRUE(brokertest::PumpUntil([&] {
    catalogue_->CatalogueVersion(&after);
    return after != before;
  }));
  EXPECT_STREQ(MeaningOf(0x00A1).name, "Tank 1");
  EXPECT_STREQ(MeaningOf(0x00A1).unit, "cm");

  std::remove(path_.c_str());
  // No change is expected, so there is no condition to wait for. Messages are processed for a
  // fixed time to give the deletion a chance to be noticed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) platform::ProcessPendingMessages();
  EXPECT_STREQ(MeaningOf(0x00A1).name, "Tank 1") << "the last good catalogue keeps working";
}

}  // namespace
