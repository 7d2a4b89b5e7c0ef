#pragma once
// Providers on the recording driver for the command tests, and a way to run
// tests whose driver calls go to the imported driver.
//
// Provider number 1 and every READREMOTE use the driver imported by name,
// which the loader finds once per process beside the library: in this
// program, the simulated one. Tests that must record those calls run in a
// fresh copy of this program whose loader finds the recording driver first
// under the driver's name (LD_LIBRARY_PATH is searched before the library's
// own run path). They are written as DISABLED_ tests of a suite whose name
// ends in "InChild" and started by RunInImportedRecorderChild.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/recorder/hub.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/ImportedDriver.h"
#include "library/Module.h"
#include "platform/com/runtime.h"

extern char** environ;

namespace commandstest {

using namespace telquin;
namespace fs = std::filesystem;

inline constexpr const char* kImportedDirVariable = "TELQUIN_TEST_IMPORTED_RECORDER";

inline fs::path BinFolder() { return std::getenv("TELEMETRY_BIN"); }

// A folder per test with TMP and a system folder whose ZebDrv.dll is the
// recording driver, so every provider's private copy records.
class RecorderProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("telquin-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "root" / "system32");
    fs::copy_file(BinFolder() / "ZebDrvRecorder.dll", dir_ / "root" / "system32" / "ZebDrv.dll");
    setenv("TMP", (dir_ / "tmp").c_str(), 1);
    setenv("SystemRoot", (dir_ / "root").c_str(), 1);
    zebrec::Reset();
  }
  void TearDown() override {
    // Closing without Terminate's one-second wait.
    for (DataProvider* p : providers_) p->CloseConnection();
    if (placeholder_) UnregisterProvider(1, placeholder_);
    for (DataProvider* p : providers_) p->Release();
    unsetenv("TMP");
    unsetenv("SystemRoot");
    zebrec::Reset();
    fs::remove_all(dir_);
  }

  // Through the class factory, as a COM client gets one; released at the end.
  DataProvider* Create() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_DataProvider, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    _DataProvider* dp = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp)),
              S_OK);
    factory->Release();
    auto* provider = static_cast<DataProvider*>(dp);
    if (provider) providers_.push_back(provider);
    return provider;
  }

  // A provider registered under a number other than 1, so its driver calls
  // go to its private copy. Number 1 is taken by a provider that opens
  // nothing: the imported driver is loaded once per process, and the first
  // test to call it would choose it for every later one.
  DataProvider* CreateOnPrivateCopy() {
    DataProvider* placeholder = Create();
    LONG number = 0;
    EXPECT_EQ(RegisterProvider(placeholder, &number), S_OK);
    EXPECT_EQ(number, 1);
    placeholder_ = placeholder;
    DataProvider* provider = Create();
    SHORT opened = 0;
    EXPECT_EQ(provider->Initialise(0, 0, &opened), S_OK);
    EXPECT_EQ(provider->InstanceNumber, 2);
    CopyOf(provider)->ClearCalls();
    return provider;
  }

  zebrec::InstancePtr CopyOf(DataProvider* dp) {
    return zebrec::InstanceByPath(dp->DriverCopyPath);
  }

  fs::path dir_;
  std::vector<DataProvider*> providers_;
  DataProvider* placeholder_ = nullptr;
};

// In a child started by RunInImportedRecorderChild: the recording driver the
// loader found under the driver's name. Null (and the test skipped by the
// fixture) anywhere else.
inline zebrec::InstancePtr ImportedRecorder() {
  const char* dir = std::getenv(kImportedDirVariable);
  if (!dir) return nullptr;
  return zebrec::InstanceByPath((fs::path(dir) / "ZebDrv.dll").string());
}

class ImportedRecorderProviders : public RecorderProviders {
 protected:
  void SetUp() override {
    if (!std::getenv(kImportedDirVariable)) GTEST_SKIP() << "runs in a child program only";
    RecorderProviders::SetUp();
  }
  void TearDown() override {
    if (std::getenv(kImportedDirVariable)) RecorderProviders::TearDown();
  }
  // The imported driver, as the library loads it for its first imported call.
  zebrec::InstancePtr Imported() {
    void* function = nullptr;
    EXPECT_EQ(imported::Resolve("READREMOTE", &function), S_OK);
    auto imported = ImportedRecorder();
    EXPECT_TRUE(imported) << "the imported driver is not the recording driver";
    return imported;
  }
};

// Runs the DISABLED_ tests of `suite` in a fresh copy of this program whose
// imported driver is the recording driver. Fails with the child's output
// unless all of them ran and passed.
inline void RunInImportedRecorderChild(const std::string& suite) {
  const fs::path dir = fs::temp_directory_path() /
                       ("telquin-imported-" + std::to_string(::getpid()) + "-" + suite);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(BinFolder() / "ZebDrvRecorder.dll", dir / "ZebDrv.dll");
  const fs::path output = dir / "output.txt";

  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=" + suite + ".DISABLED_*"};
  std::vector<std::string> env;
  std::string library_path = dir.string();
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
    library_path += ":" + std::string(old);
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("LD_LIBRARY_PATH=" + library_path);
  env.push_back(std::string(kImportedDirVariable) + "=" + dir.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "cannot start the child program";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_EQ(text.str().find("[  SKIPPED ]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[  PASSED  ]"), std::string::npos) << text.str();
}

}  // namespace commandstest
