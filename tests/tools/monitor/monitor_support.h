#pragma once
// telquin-monitor as a user runs it, for the monitor's tests: a separate
// process on the simulated base station, Telquin registered in a private
// registration store.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/support.h"

namespace monitortest {

using drivertest::BinFolder;
using drivertest::ScopedEnv;
using drivertest::TempCopies;
namespace fs = drivertest::fs;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The monitor with these arguments, its output collected. `on_output` may
// act on the process once its first output line is there (e.g. signal it).
class Process {
 public:
  // `stdout_path`: the child's stdout goes to that file instead of a pipe.
  explicit Process(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
    // Everything the child needs is made before the fork: it only execs.
    const std::string program = (BinFolder() / "telquin-monitor").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (stdout_path) {
        const int fd = open(stdout_path, O_WRONLY);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
      } else {
        dup2(out[1], 1);
      }
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads stdout up to and including the first line break.
  std::string FirstLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    first_ = line;
    return line;
  }
  void Signal(int number) { kill(pid_, number); }
  // The reader goes away, as `| head` does.
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

  Outcome Wait() {
    Outcome outcome;
    outcome.out = first_ + ReadAll(out_);
    outcome.err = ReadAll(err_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string first_;
};

inline Outcome RunMonitor(const std::vector<std::string>& args) { return Process(args).Wait(); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// The CSV header, as users' programs see the first line.
constexpr const char* kHeader =
    "time,station,tag,tag_number,data_type,value,status,rssi,link_quality,battery_low,error,arrival,name,unit,scaled";

// stderr without the alarm lines: the simulated network's 0010 reports a
// low battery, an alarm told with or without a catalogue.
inline std::string WithoutAlarms(const std::string& err) {
  std::string kept;
  for (std::size_t from = 0; from < err.size();) {
    std::size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(from, end - from);
    if (line.find(" alarm raised at ") == std::string::npos && line.find(" alarm cleared at ") == std::string::npos) {
      kept += line;
    }
    from = end;
  }
  return kept;
}

// Telquin registered in a store of this test's own, the simulated station
// present, and a network description of the test's choosing.
class MonitorFixture : public ::testing::Test {
 protected:
  MonitorFixture()
      : registry_("COM_REGISTRY", copies_.Write("registry.ini", "").c_str()),
        tmp_("TMP", copies_.Folder().c_str()),
        system_root_("SystemRoot", nullptr),
        usb_("ZEBDRV_USB_ABSENT", nullptr),
        network_("ZEBDRV_NETWORK", copies_.Write("network.ini", kNetwork).c_str()) {}

  void SetUp() override {
    server_ = dlopen((BinFolder() / "libTelquin.so").c_str(), RTLD_NOW);
    ASSERT_NE(server_, nullptr) << dlerror();
    auto reg = reinterpret_cast<std::int32_t (*)()>(dlsym(server_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), 0);
  }
  void TearDown() override {
    if (server_) dlclose(server_);
  }

  static constexpr const char* kNetwork = R"(
[Network]
Defaults=0
[BaseStation]
ID=0x123456
RestartMs=100
[Seven]
Tag=0x0010
ID=0x000101
Type=uint8
Shape=constant
Min=7
Rate=20
Battery=low
[Probe]
Tag=0x00F1
ID=0x100F01
Type=float
Rate=1
Pairing=1
Param1=uint16:1000
)";

  TempCopies copies_;
  ScopedEnv registry_, tmp_, system_root_, usb_, network_;
  void* server_ = nullptr;
};

}  // namespace monitortest
