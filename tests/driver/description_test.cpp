// The network description file as the simulator reads it: once, as a
// private-profile file reads, and never beyond a sane size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/sim/network.h"
#include "support.h"

namespace {

using drivertest::TempCopies;

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Compares names byte for byte, without folding, so finding "Tank" also proves which spelling was
// kept. The pointer aims into network.devices and lasts no longer than that Network; it is null
// when no device has the name.
const zebsim::DeviceSpec* Named(const zebsim::Network& network, const std::string& name) {
  auto at = std::ranges::find(network.devices, name, &zebsim::DeviceSpec::name);
  return at == network.devices.end() ? nullptr : &*at;
}

// Tank is put together from two places: ID, Rate=3, Text and Shape come from [Tank], Tag=0x0123
// from [TANK], whose Rate=5 comes too late. Had the header without ']' ended the section, Text and
// Shape would be lost to Tank.
TEST(Description, ReadsAsAProfileFileReads) {
  TempCopies folder;
  const std::string file = folder.Write("network.ini",
                                        "\xEF\xBB\xBF"
                                        "Rate=9\r\n"  // before any section: nobody's
                                        "[network]\r\n"
                                        "  Defaults = 0  \r\n"
                                        "[Tank]\r\n"
                                        "ID=0x200001\r\n"
                                        "Rate=3\r\n"
                                        "rate=7\r\n"  // a key's first line counts
                                        "; Rate=8\r\n"
                                        "[not a header\r\n"  // no ']': still Tank's
                                        "Text=\"a|b\"\r\n"
                                        "Shape = 'text'\r\n"
                                        "[\xD6lbad]\n"
                                        "ID=0x200002\n"
                                        "[TANK]\n"  // the same section again
                                        "Tag=0x0123\n"
                                        "Rate=5\n"
                                        "[\xF6LBAD]\n"  // Windows-1252 letters fold too
                                        "Tag=7\n"
                                        "[Copy]\n"
                                        "ID=0x200001\n"
                                        "Tag=9");  // no line end
  std::vector<std::string> warnings;
  const zebsim::Network network = zebsim::LoadNetwork(file.c_str(), warnings);
  ASSERT_EQ(network.devices.size(), 2u) << Joined(warnings);
  const zebsim::DeviceSpec* tank = Named(network, "Tank");
  ASSERT_NE(tank, nullptr);
  EXPECT_EQ(tank->id, 0x200001u);
  EXPECT_EQ(tank->tag, 0x0123);
  EXPECT_EQ(tank->rate, 3);
  EXPECT_EQ(tank->shape, zebsim::Shape::kText);
  EXPECT_EQ(tank->text, "a|b");
  // The tag shows that both spellings became one section: 0xD6 folds to 0xF6, and Tag=7 stands
  // only under the second header.
  const zebsim::DeviceSpec* bath = Named(network, "\xD6lbad");
  ASSERT_NE(bath, nullptr);
  EXPECT_EQ(bath->tag, 7);
  EXPECT_EQ(network.devices.front().name, "Tank") << "in file order";
  // Copy is the only complaint: the Rate before any section and the broken header add no warning
  // of their own. Leaving Copy out is also why the device count above is two.
  ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
  EXPECT_NE(warnings[0].find("[Copy] has the ID of [Tank]; device left out"), std::string::npos) << warnings[0];
}

// Each key outside its range is named with what it takes and skipped; the
// device stays with the rest of its keys.
TEST(Description, AKeyOutsideItsRangeIsNamedAndSkipped) {
  struct Case {
    const char* key;
    const char* warning;  // empty: taken
  };
  // Neighbouring values pin the edges: 16 is taken and 17 is not, 0 falls just below 1, and 65536
  // is one more than 16 bits hold.
  const Case cases[] = {
      {"Channel=0", "[Tank] Channel=0: expected 1 to 16; ignored"},
      {"Channel=17", "[Tank] Channel=17: expected 1 to 16; ignored"},
      {"Channel=16", ""},
      {"Tag=65536", "[Tank] Tag=65536: expected 0 to 65535; ignored"},
      {"Type=double", "[Tank] Type=double: expected none, uint8, uint16, int32, float, string or binary; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempCopies folder;
    const std::string file = folder.Write("network.ini", std::string("[Network]\nDefaults=0\n[Tank]\nID=0x200001\n") + c.key);
    std::vector<std::string> warnings;
    const zebsim::Network network = zebsim::LoadNetwork(file.c_str(), warnings);
    ASSERT_NE(Named(network, "Tank"), nullptr) << Joined(warnings);
    if (*c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << Joined(warnings);
    }
  }
}

// A constant sends Min and nothing else: no Max is needed, however large Min.
TEST(Description, AConstantNeedsNoMax) {
  TempCopies folder;
  // 2147483647 is the largest int32, so a Max above this Min could not even be expressed in the
  // device's type.
  const std::string file =
      folder.Write("network.ini", "[Network]\nDefaults=0\n[Big]\nID=0x200001\nType=int32\nShape=constant\nMin=2147483647\n");
  std::vector<std::string> warnings;
  const zebsim::Network network = zebsim::LoadNetwork(file.c_str(), warnings);
  ASSERT_NE(Named(network, "Big"), nullptr) << Joined(warnings);
  EXPECT_EQ(Named(network, "Big")->min, 2147483647);
  EXPECT_TRUE(warnings.empty()) << Joined(warnings);
}

TEST(Description, AFileAbove16MBIsRefusedAndTheBuiltInNetworkRuns) {
  TempCopies folder;
  // A comment line is 1025 bytes (2 + 1022 + 1). After the 21 bytes of the section, 16368 of them
  // make 16777221, five more than 16 MB (16777216), so the first load is only just too large.
  const std::string comment = "; " + std::string(1022, 'x') + "\n";
  std::string text = "[Network]\nDefaults=0\n";
  while (text.size() <= (16u << 20)) text += comment;
  const std::string file = folder.Write("network.ini", text);
  std::vector<std::string> warnings;
  const zebsim::Network network = zebsim::LoadNetwork(file.c_str(), warnings);
  // Defaults=0 keeps the built-in devices out when the file is read, so finding Sine shows that
  // nothing of the file was applied.
  EXPECT_NE(Named(network, "Sine"), nullptr) << "the built-in network";
  ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
  EXPECT_NE(warnings[0].find(file + ": "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("16 MB"), std::string::npos) << warnings[0];

  // Just below the limit it is read.
  text.resize((16u << 20) - 1);
  // The cut falls inside the last comment, and the line end replaces its final byte, so the
  // 16777215 bytes still hold just [Network] and comments. No devices at all then means that
  // Defaults=0 was read.
  text.back() = '\n';
  folder.Write("network.ini", text);
  warnings.clear();
  EXPECT_TRUE(zebsim::LoadNetwork(file.c_str(), warnings).devices.empty()) << Joined(warnings);
}

TEST(Description, AWarningShowsOnlyTheStartOfARunawayLine) {
  TempCopies folder;
  const std::string file =
      folder.Write("network.ini", "[Network]\nDefaults=0\n[A]\nID=1\n" + std::string(100000, 'k') + "=v\n");
  std::vector<std::string> warnings;
  EXPECT_EQ(zebsim::LoadNetwork(file.c_str(), warnings).devices.size(), 1u);
  ASSERT_EQ(warnings.size(), 1u);
  // The key alone has 100000 bytes, so a warning below 1000 must have been cut, while the section
  // name and the start of the key remain to find the line by.
  EXPECT_LT(warnings[0].size(), 1000u);
  EXPECT_NE(warnings[0].find("[A] kkkk"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("unknown key"), std::string::npos) << warnings[0];
}

TEST(Description, AMissingFileOrAFolderIsReportedAndTheBuiltInNetworkRuns) {
  TempCopies folder;
  // An absent file already fails to open, but a folder can be opened for reading and has to be
  // turned away later.
  for (const std::string& path : {(folder.Folder() / "absent.ini").string(), folder.Folder().string()}) {
    SCOPED_TRACE(path);
    std::vector<std::string> warnings;
    // The Network is a temporary here, so the pointer is only compared with null and must not be
    // kept.
    EXPECT_NE(Named(zebsim::LoadNetwork(path.c_str(), warnings), "Sine"), nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("cannot read the network description"), std::string::npos) << warnings[0];
  }
}

}  // namespace
