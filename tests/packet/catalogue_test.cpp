// The tag catalogue: what a file says each tag means, what it refuses and
// why, how a client's own file lies over its station's, and the alarms the
// meanings raise.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "packet/alarms.h"
#include "packet/catalogue.h"

namespace {

using packet::AlarmKind;
using packet::Catalogue;
using packet::Meaning;

// The tests below lean on these numbers. With a scale of 0.01 and no offset, a raw 450 shows as
// 4.50 and a raw 50 as 0.50, so those are the raw counts at the two limits. With the hysteresis of
// 0.05, a high alarm holds down to about raw 445 and a low one up to about raw 55. Changing a
// value here shifts the steps the alarm tests expect.
constexpr const char* kTank = R"([00A1]
Name=Tank level
Unit=m
Scale=0.01
Offset=0
Places=2
DeviceClass=distance
Low=0.5
High=4.5
Hysteresis=0.05
StaleSeconds=30
Device=0x200001
)";

TEST(Catalogue, ReadsEveryKeyOfATag) {
  std::vector<std::string> problems;
  const Catalogue catalogue = Catalogue::Parse(kTank, "tank.ini", problems);
  EXPECT_TRUE(problems.empty());
  const Meaning* tank = catalogue.Find(0x00A1);
  ASSERT_NE(tank, nullptr);
  // The whole Meaning is compared at once, so a key parsed into the wrong field fails the test
  // just as a missing one does.
  Meaning expected;
  expected.name = "Tank level";
  expected.unit = "m";
  expected.scale = 0.01;
  expected.offset = 0;
  expected.places = 2;
  expected.device_class = "distance";
  expected.low = 0.5;
  expected.high = 4.5;
  expected.hysteresis = 0.05;
  expected.stale_seconds = 30;
  expected.device = 0x200001;
  EXPECT_EQ(*tank, expected);
  // 1773 × 0.01 + 0 is 17.73. The product need not be exact in binary, hence the comparison that
  // allows for rounding.
  EXPECT_DOUBLE_EQ(tank->Shown(1773), 17.73);
  EXPECT_EQ(catalogue.Find(0x00A2), nullptr) << "a tag it does not name is raw";
}

TEST(Catalogue, ABadKeyIsReportedWithWhereAndWhyAndSkipped) {
  struct Case {
    const char* text;
    const char* reported;  // a piece of the one problem reported
  };
  const Case cases[] = {
      {"[00A1]\nScale=abc\n", "tank.ini: [00A1] Scale=abc: expected a number other than 0; ignored"},
      {"[00A1]\nScale=0\n", "Scale=0: expected a number other than 0"},
      {"[00A1]\nPlaces=12\n", "Places=12: expected 0 to 9"},
      {"[00A1]\nHysteresis=-1\n", "Hysteresis=-1: expected a number of 0 or more"},
      {"[00A1]\nStaleSeconds=0\n", "StaleSeconds=0: expected a number of seconds above 0"},
      {"[00A1]\nDevice=0x1000000\n", "Device=0x1000000: expected a device ID"},
      {"[00A1]\nDeviceClass=Temp C\n", "DeviceClass=Temp C: expected a Home Assistant device class"},
      {"[00A1]\nColour=red\n", "[00A1] Colour: not a catalogue key; ignored"},
      {"[Tank]\nName=x\n", "[Tank]: not a data tag (one to four hex digits); ignored"},
      {"[12345]\nName=x\n", "[12345]: not a data tag"},
      {"[00A1]\nLow=5\nHigh=1\n", "[00A1] Low=5 is above High=1; both ignored"},
      {"[00A1]\nOffset=1e300\n", "Offset=1e300: expected a number"},
      {"\x7F""ELF\x02\x01\nName=x\n[00A1\nUnit=m\n",
       "tank.ini: line 1 and 3 more are neither a [tag] section nor a key; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> problems;
    const Catalogue catalogue = Catalogue::Parse(c.text, "tank.ini", problems);
    // This has to stop the case on a wrong count, because the next line indexes problems[0].
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.reported), std::string::npos) << problems[0];
  }
  // The good keys of a section with a bad one stay.
  std::vector<std::string> problems;
  // The short lower-case [a1] is the same tag as [00A1]: the digits are read as a hex number, not
  // compared as text.
  const Catalogue catalogue = Catalogue::Parse("[a1]\nName=Tank\nScale=x\nUnit=m\n", "f", problems);
  ASSERT_NE(catalogue.Find(0x00A1), nullptr);
  EXPECT_EQ(catalogue.Find(0x00A1)->name, "Tank");
  EXPECT_EQ(catalogue.Find(0x00A1)->unit, "m");
  // A refused key leaves its field unset, which is different from a field set to 0 or to a
  // default.
  EXPECT_FALSE(catalogue.Find(0x00A1)->scale);
}

TEST(Catalogue, JunkIsReportedInMeasureAndNothingOfItKept) {
  std::string junk;
  // Each turn adds a section that is not hex and a key below it. Only the section counts as a
  // problem, so the text holds 100000 problems, not 200000.
  for (int i = 0; i < 100000; ++i) junk += "[zz" + std::to_string(i) + "]\nq=\x01\n";
  std::vector<std::string> problems;
  const Catalogue catalogue = Catalogue::Parse(junk, "junk", problems);
  EXPECT_TRUE(catalogue.Empty());
  // The list stays bounded however long the input is: 100 problems in full, then one line for the
  // other 100000 - 100 = 99900.
  ASSERT_EQ(problems.size(), 101u) << "a hundred, then how many more";
  EXPECT_EQ(problems.back(), "junk: 99900 more problems");
}

TEST(Catalogue, AClientsOwnFileWinsKeyByKeyOverItsStations) {
  std::vector<std::string> problems;
  const Catalogue station = Catalogue::Parse(kTank, "station", problems);
  const Catalogue own = Catalogue::Parse("[00A1]\nName=Tank 1\nHigh=4\n[00A2]\nUnit=bar\n", "own", problems);
  // The direction matters: the catalogue Under is called on is the lower layer, and the argument
  // wins wherever it sets a key. Swapping the two would bring back the name "Tank level" and the
  // High of 4.5.
  const Catalogue merged = station.Under(own);
  ASSERT_NE(merged.Find(0x00A1), nullptr);
  EXPECT_EQ(merged.Find(0x00A1)->name, "Tank 1");
  EXPECT_EQ(merged.Find(0x00A1)->high, 4.0);
  EXPECT_EQ(merged.Find(0x00A1)->unit, "m") << "the station's where the own file is silent";
  EXPECT_EQ(merged.Find(0x00A1)->scale, 0.01);
  EXPECT_EQ(merged.Find(0x00A2)->unit, "bar");
}

TEST(Catalogue, ItsTextReadsBackAsTheSameCatalogue) {
  std::vector<std::string> problems;
  Catalogue catalogue = Catalogue::Parse(kTank, "tank.ini", problems);
  // These values are ones a careless writer would lose: letters outside ASCII, a semicolon, which
  // INI files often take as the start of a comment, and a fraction that needs enough digits to
  // read back as the same double.
  Meaning awkward;
  awkward.name = "Grüße, 30 °C; really";
  awkward.scale = 0.1;  // not exact in binary
  awkward.offset = -273.15;
  catalogue.Set(0xFFFF, awkward);
  // Quotes that belong to the value and spaces at its ends must survive too, although a reader
  // might strip either of them.
  Meaning quoted;
  quoted.name = "\"in quotes\"";
  quoted.unit = " spaced ";
  catalogue.Set(0x0001, quoted);
  // Both parses add to the same problems list, so the check that it is empty covers the original
  // text as well as the written one.
  const Catalogue again = Catalogue::Parse(catalogue.Text(), "text", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(again, catalogue);
}

TEST(Catalogue, AFileThatCannotBeReadIsOneProblem) {
  std::vector<std::string> problems;
  // A failed Load is told from its result, which tests as false, and the reason goes into the same
  // kind of list that Parse fills.
  EXPECT_FALSE(Catalogue::Load("/nonexistent/catalogue.ini", problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("/nonexistent/catalogue.ini: cannot read the catalogue"), std::string::npos);
}

// ---- Alarms ----

using Clock = std::chrono::system_clock;
// Test time counts from the clock's epoch, so Describe can turn a change's time back into the same
// number of seconds. No alarm test here waits or reads the real clock.
Clock::time_point At(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// A uint16 record of tag 00A1 with `raw` at `seconds`.
packet::Record Reading(double seconds, std::int64_t raw, bool battery_low = false, bool error = false,
                       std::uint16_t tag = 0x00A1) {
  // The arrival is left at its default. Silence then counts from the record's own time, as the
  // stale case shows: a packet at 0 is stale at 31. A test that needs the two to differ sets the
  // arrival itself.
  packet::Record record;
  record.time = At(seconds);
  record.tag = tag;
  record.value.kind = packet::Kind::kInteger;
  record.value.data_type = 2;
  record.value.integer = raw;
  record.battery_low = battery_low;
  record.error = error;
  return record;
}

// Writes the changes in order as one string, such as "+high@1 -high@4 ". Each entry ends in a
// space, so the expected strings must end in one too. Order, kind, time and number of changes are
// all checked by a single comparison.
std::string Describe(const std::vector<packet::AlarmChange>& changes) {
  std::string text;
  for (const packet::AlarmChange& change : changes) {
    char at[32];
    std::snprintf(at, sizeof at, "@%g", std::chrono::duration<double>(change.time.time_since_epoch()).count());
    text += std::string(change.raised ? "+" : "-") + std::string(packet::AlarmKindName(change.kind)) + at + " ";
  }
  return text;
}

TEST(Alarms, EachSequenceRaisesAndClearsExactlyTheAlarmsItShould) {
  std::vector<std::string> problems;
  const Catalogue catalogue = Catalogue::Parse(kTank, "tank.ini", problems);  // ×0.01, Low 0.5, High 4.5 ± 0.05
  // The flags have defaults so that a step can be as short as {1, 451}. A negative raw value is
  // taken as a tick, so these steps cannot express a negative reading.
  struct Step {
    double seconds;
    std::int64_t raw;  // -1: a tick instead of a packet
    bool battery_low = false;
    bool error = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* changes;
  };
  // Traced for the first case: 451 shows 4.51, above 4.5, and raises; 446 shows 4.46, still above
  // 4.5 - 0.05, and holds; 444 shows 4.44 and clears. Low mirrors it: 49 raises, 52 holds, 56 is
  // past 0.55 and clears. In the stale case the tick at 20 is within 30 seconds of the packet at
  // 0, the one at 31 is not, and the one at 40 adds nothing because the alarm is already raised.
  const Case cases[] = {
      {"rising through High, then back below it by the hysteresis",
       {{0, 400}, {1, 451}, {2, 460}, {3, 446}, {4, 444}},
       "+high@1 -high@4 "},
      {"wavering around High within the hysteresis: one alarm",
       {{0, 449}, {1, 451}, {2, 448}, {3, 452}, {4, 447}, {5, 451}},
       "+high@1 "},
      {"falling below Low and rising back past the hysteresis",
       {{0, 100}, {1, 49}, {2, 52}, {3, 56}},
       "+low@1 -low@3 "},
      {"exactly at a limit is inside it", {{0, 450}, {1, 50}}, ""},
      {"silent beyond StaleSeconds, then heard again",
       {{0, 100}, {20, -1}, {31, -1}, {40, -1}, {41, 100}},
       "+stale@31 -stale@41 "},
      {"a low battery and an error, each until a packet without it",
       {{0, 100, true}, {1, 100, true, true}, {2, 100, false, true}, {3, 100}},
       "+battery@0 +error@1 -battery@2 -error@3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Alarms for each case keeps an alarm left raised by one from hiding a change in the
    // next. The changes pile up over all the steps, so an alarm raised twice would show.
    packet::Alarms alarms;
    alarms.Use(catalogue);
    std::vector<packet::AlarmChange> changes;
    for (const Step& step : c.steps) {
      if (step.raw < 0) {
        alarms.Tick(At(step.seconds), changes);
      } else {
        alarms.Observe(Reading(step.seconds, step.raw, step.battery_low, step.error), changes);
      }
    }
    EXPECT_EQ(Describe(changes), c.changes);
  }
}

// Silence is this client's: a packet taken long ago by the station's clock
// (a replay, a backlog after an outage) but heard just now is not stale.
TEST(Alarms, SilenceIsMeasuredFromWhenAPacketWasHeardHere) {
  std::vector<std::string> problems;
  const Catalogue catalogue = Catalogue::Parse(kTank, "tank.ini", problems);  // StaleSeconds=30
  packet::Alarms alarms;
  alarms.Use(catalogue);
  std::vector<packet::AlarmChange> changes;
  packet::Record old = Reading(0, 100);
  // Taken at 0 by the station but heard at 1000. Counted from the station's time, the tick at 1001
  // would already be far beyond the 30 seconds; counted from the arrival it is 1 second, and 1031
  // is 31.
  old.arrival = At(1000);
  alarms.Observe(old, changes);
  alarms.Tick(At(1001), changes);
  EXPECT_EQ(Describe(changes), "") << "heard a second ago";
  alarms.Tick(At(1031), changes);
  EXPECT_EQ(Describe(changes), "+stale@1031 ");
}

TEST(Alarms, ATagTheCatalogueDoesNotKnowStillRaisesBatteryAndErrorButNoLimits) {
  packet::Alarms alarms;
  std::vector<packet::AlarmChange> changes;
  std::vector<std::string> problems;
  alarms.Use(Catalogue::Parse(kTank, "tank.ini", problems));  // limits 00A1 only
  // Read with the tank's scale this would be 10000 m, far above High. Limits belong to their tag,
  // so only the battery alarm appears.
  alarms.Observe(Reading(0, 1'000'000, true, false, 0x00B1), changes);
  EXPECT_EQ(Describe(changes), "+battery@0 ");
  ASSERT_EQ(alarms.ActiveAlarms().size(), 1u);
  EXPECT_EQ(alarms.ActiveAlarms()[0].kind, AlarmKind::kBattery);
}

TEST(Alarms, TheValueThatPassedALimitIsTheShownOne) {
  std::vector<std::string> problems;
  const Catalogue catalogue = Catalogue::Parse(kTank, "tank.ini", problems);
  packet::Alarms alarms;
  alarms.Use(catalogue);
  std::vector<packet::AlarmChange> changes;
  alarms.Observe(Reading(0, 470), changes);
  ASSERT_EQ(changes.size(), 1u);
  // The change carries 470 × 0.01, the figure a person reads, and not the raw 470.
  EXPECT_DOUBLE_EQ(changes[0].value, 4.70);
}

// A catalogue read again changes the limits of alarms already raised: a
// limit moved past the value clears it at the next packet, a limit taken
// away clears its alarm rather than leaving it raised for ever.
TEST(Alarms, LimitsChangedWhileRaisedApplyFromTheNextPacket) {
  std::vector<std::string> problems;
  const Catalogue tank = Catalogue::Parse(kTank, "tank.ini", problems);  // High=4.5, ×0.01
  // This catalogue sets no hysteresis. 4.70 is below the new High of 5 and clears the old alarm;
  // 5.10 passes it and raises a new one.
  const Catalogue higher = Catalogue::Parse("[00A1]\nScale=0.01\nHigh=5\n", "higher.ini", problems);
  const Catalogue none = Catalogue::Parse("[00A1]\nName=Tank level\n", "none.ini", problems);
  packet::Alarms alarms;
  std::vector<packet::AlarmChange> changes;
  alarms.Use(tank);
  alarms.Observe(Reading(0, 470), changes);
  // Use replaces the meanings but keeps the raised alarms and reports nothing itself. The change
  // appears with the next packet and carries that packet's time, hence -high@1.
  alarms.Use(higher);
  alarms.Observe(Reading(1, 470), changes);
  alarms.Observe(Reading(2, 510), changes);
  alarms.Use(none);
  alarms.Observe(Reading(3, 510), changes);
  EXPECT_EQ(Describe(changes), "+high@0 -high@1 +high@2 -high@3 ");
  EXPECT_TRUE(alarms.ActiveAlarms().empty());
}

}  // namespace
