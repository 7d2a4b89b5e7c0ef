// The machine store under the per-user one: regsvr --system writes it, and
// activation falls back to it for whatever the user has not registered.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "tests/platform/com_test_support.h"
#include "tests/platform/fixture/com_fixture.h"

using namespace com;

namespace {


// A per-user store and a machine store, both temporary.
class MachineStore : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_path = user_temp.folder() + "/machine/var/lib/telquin/com-registry.ini";
    setenv("COM_MACHINE_REGISTRY", machine_path.c_str(), 1);
  }
  void TearDown() override { unsetenv("COM_MACHINE_REGISTRY"); }

  // What a client gets when it creates the fixture class by its ProgID.
  HRESULT CreateByProgId(LONG* sum) {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"ComFixture.Adder", &clsid);
    if (FAILED(hr)) return hr;
    fixture::IAdder* adder = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, fixture::IID_IAdder,
                          reinterpret_cast<void**>(&adder));
    if (FAILED(hr)) return hr;
    hr = adder->Add(2, 3, sum);
    adder->Release();
    return hr;
  }

  comtest::TempStore user_temp;
  RegistryStore user{user_temp.path()};
  std::string machine_path;
};

TEST_F(MachineStore, PathComesFromTheEnvironmentElseSharesThePrefixOfThePlatformLibrary) {
  EXPECT_EQ(RegistryStore::MachinePath(), machine_path);
  unsetenv("COM_MACHINE_REGISTRY");
  const std::filesystem::path path = RegistryStore::MachinePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "com-registry.ini");
  EXPECT_EQ(path.parent_path().filename(), "telquin");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "lib");
  EXPECT_EQ(path.parent_path().parent_path().parent_path().filename(), "var");
  EXPECT_NE(path.string(), RegistryStore::DefaultPath());
}

// Run-time state lives in the local state folder of the installation's
// prefix; the system's /usr keeps it in /var.
TEST(MachineStorePath, IsInTheLocalStateFolderOfThePrefix) {
  const struct {
    const char* library_folder;
    const char* store;
  } cases[] = {
      {"/usr/lib/telquin", "/var/lib/telquin/com-registry.ini"},
      {"/usr/bin/../lib/telquin", "/var/lib/telquin/com-registry.ini"},
      {"/lib/telquin", "/var/lib/telquin/com-registry.ini"},
      {"/usr/local/lib/telquin", "/usr/local/var/lib/telquin/com-registry.ini"},
      {"/opt/telquin/lib/telquin", "/opt/telquin/var/lib/telquin/com-registry.ini"},
      {"/home/u/.local/lib/telquin/", "/home/u/.local/var/lib/telquin/com-registry.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryStore::MachinePathFor(c.library_folder), c.store) << c.library_folder;
  }
}

TEST_F(MachineStore, RegsvrSystemRegistersForEveryUserAndUnregistersAgain) {
  const comtest::CommandResult registered = comtest::Regsvr("--system " + comtest::FixturePath());
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find(machine_path), std::string::npos) << registered.output;
  EXPECT_FALSE(std::filesystem::exists(user_temp.path())) << "the user's store is not touched";

  LONG sum = 0;
  ASSERT_EQ(CreateByProgId(&sum), S_OK);
  EXPECT_EQ(sum, 5);
  CoFreeUnusedLibraries();

  const comtest::CommandResult unregistered = comtest::Regsvr("-u --system " + comtest::FixturePath());
  ASSERT_EQ(unregistered.status, 0) << unregistered.output;
  const RegistryStore machine(machine_path);
  EXPECT_TRUE(machine.SubKeys("").empty()) << "nothing of the class is left";
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"ComFixture.Adder", &clsid), CO_E_CLASSSTRING);
}

TEST_F(MachineStore, TheUsersOwnRegistrationWins) {
  const std::string server_key = "CLSID\\" + GuidToString(fixture::CLSID_Adder) + "\\InprocServer32";
  const std::string missing = user_temp.folder() + "/gone/libcom_fixture_server.so";
  const RegistryStore machine(machine_path);
  ASSERT_EQ(comtest::Regsvr("--system " + comtest::FixturePath()).status, 0);

  // The user's entry shadows the machine's, also when it names a missing server.
  ASSERT_TRUE(user.SetValue(server_key, "@", missing));
  LONG sum = 0;
  EXPECT_EQ(CreateByProgId(&sum), CO_E_DLLNOTFOUND) << "ProgID from the machine, server from the user";
  // The failure's error info names the server it looked for, and is taken
  // here: left on the thread, it would be the next caller's.
  const auto details = TakeErrorInfo();
  ASSERT_TRUE(details);
  EXPECT_NE(details->description.find(missing), std::string::npos) << details->description;

  ASSERT_TRUE(machine.SetValue(server_key, "@", missing));
  ASSERT_TRUE(user.SetValue(server_key, "@", comtest::FixturePath()));
  EXPECT_EQ(CreateByProgId(&sum), S_OK);
  EXPECT_EQ(sum, 5);
  CoFreeUnusedLibraries();
}

TEST_F(MachineStore, RegsvrSystemFailsClearlyWhenTheStoreCannotBeMade) {
  const std::string blocker = user_temp.folder() + "/file";
  FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  setenv("COM_MACHINE_REGISTRY", (blocker + "/share/com-registry.ini").c_str(), 1);
  const comtest::CommandResult run = comtest::Regsvr("--system " + comtest::FixturePath());
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("com-registry.ini"), std::string::npos) << run.output;
}

}  // namespace
