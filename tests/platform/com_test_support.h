#pragma once
// Helpers shared by the COM runtime tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace comtest {

// Points COM_REGISTRY at a fresh file in a private temporary folder for the
// test's duration, so no test ever touches the user's real store.
class TempStore {
 public:
  TempStore() {
    char pattern[] = "/tmp/com-store-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/registry.ini";
    if (const char* old = std::getenv("COM_REGISTRY")) previous_ = old;
    setenv("COM_REGISTRY", path_.c_str(), 1);
  }
  ~TempStore() {
    if (previous_) {
      setenv("COM_REGISTRY", previous_->c_str(), 1);
    } else {
      unsetenv("COM_REGISTRY");
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_, path_;
  std::optional<std::string> previous_;
};

// The folder holding the built programs and libraries.
inline std::string BinFolder() {
  const char* bin = std::getenv("TELEMETRY_BIN");
  return bin ? bin : ".";
}

// The test server built beside the tests.
inline std::string FixturePath() { return BinFolder() + "/libcom_fixture_server.so"; }

// regsvr run with these arguments: its exit status and what it printed.
struct CommandResult {
  int status;
  std::string output;
};
inline CommandResult Regsvr(const std::string& args) {
  const std::string command = BinFolder() + "/regsvr " + args + " 2>&1";
  CommandResult run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 256> buffer;
  while (fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace comtest
