// telquin-monitor as a user runs it: a separate process on the simulated base
// station, Telquin registered in a private registration store.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using drivertest::BinFolder;
using drivertest::ScopedEnv;
using drivertest::TempCopies;
namespace fs = drivertest::fs;

// status starts at -1, which neither an exit nor a signal gives; an end by SIGKILL reads 137 (128
// + 9).
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Reads until an error or the end of the file, which a pipe reaches only when its write ends are
// all closed. A descriptor of -1 gives empty text.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The monitor with these arguments, its output collected. `on_output` may
// act on the process once its first output line is there (e.g. signal it).
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: it only execs.
    const std::string program = (BinFolder() / "telquin-monitor").string();
    // argv borrows the characters of program and args, so both must stay alive until execv. The
    // casts are needed because execv takes non-const pointers, though it does not write through
    // them.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // If the child kept its read ends, its writes would not fail after the test closed its own,
      // and CloseOutput would have no effect.
      close(out[0]);
      close(err[0]);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and unflushed stdio buffers
      // copied from the test process, and 127 differs from the 0, 1 and 2 the tests expect.
      _exit(127);
    }
    // Without these closes the test would itself hold write ends, and ReadAll would wait for an
    // end of file that never comes.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    // Positive only while a child has not been waited for. The check matters because kill with -1
    // signals every process this user may signal.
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
    // Reads one byte at a time so that nothing after the line break leaves the pipe; first_ keeps
    // the line for Wait to put back in front of the rest.
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    first_ = line;
    return line;
  }
  // Must come before Wait, which sets pid_ to -1.
  void Signal(int number) { kill(pid_, number); }
  // The reader goes away, as `| head` does.
  void CloseOutput() {
    close(out_);
    // Keeps Wait and the destructor off the closed number, which the system may have given to
    // another file since.
    out_ = -1;
  }

  Outcome Wait() {
    Outcome outcome;
    outcome.out = first_ + ReadAll(out_);
    outcome.err = ReadAll(err_);
    int status = 0;
    // Comes after the reading, since a child blocked on a full pipe would not exit and waitpid
    // would not return.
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

Outcome RunMonitor(const std::vector<std::string>& args) { return Process(args).Wait(); }

// Keeps inner empty lines and an unfinished last one, but adds no empty line after a final line
// break: "a\nb" and "a\nb\n" both give two lines, empty text none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// Telquin registered in a store of this test's own, the simulated station
// present, and a network description of the test's choosing.
class Monitor : public ::testing::Test {
 protected:
  Monitor()
      : registry_("COM_REGISTRY", copies_.Write("registry.ini", "").c_str()),
        tmp_("TMP", copies_.Folder().c_str()),
        system_root_("SystemRoot", nullptr),
        usb_("ZEBDRV_USB_ABSENT", nullptr),
        network_("ZEBDRV_NETWORK", copies_.Write("network.ini", kNetwork).c_str()) {}

  // Runs after the constructor has set the environment, so the registration goes to this test's
  // store. The monitor processes get the same environment through execv.
  void SetUp() override {
    server_ = dlopen((BinFolder() / "libTelquin.so").c_str(), RTLD_NOW);
    ASSERT_NE(server_, nullptr) << dlerror();
    auto reg = reinterpret_cast<std::int32_t (*)()>(dlsym(server_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), 0);
  }
  void TearDown() override {
    // A failed assertion in SetUp skips the test body but not TearDown, so server_ may be null
    // here.
    if (server_) dlclose(server_);
  }

  // The expected texts in the tests come from here: Seven appears as tag 0010 with value 7 and a
  // low battery, twenty times a second; Probe can be paired and holds 1000 in parameter 1; the
  // station reports ID 0x123456. A change here has to be carried over to them.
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

  // Must stay ahead of the members below: C++ builds members in declaration order, and these take
  // their paths from it.
  TempCopies copies_;
  ScopedEnv registry_, tmp_, system_root_, usb_, network_;
  void* server_ = nullptr;
};

TEST_F(Monitor, HelpDescribesTheOptions) {
  const Outcome outcome = RunMonitor({"--help"});
  EXPECT_EQ(outcome.status, 0);
  for (const char* option : {"--port", "--baud", "--seconds", "--json", "--sleep", "--wake", "--stay-awake",
                             "--channel", "--station-id", "--pair", "--config", "--read", "--write"}) {
    EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
  }
}

TEST_F(Monitor, BadArgumentsAreRefusedClearly) {
  struct Case {
    std::vector<std::string> args;
    const char* names;  // what the message must mention
  };
  // Besides malformed values this covers numbers one past their range (channel 17, 65536 for 16
  // bits, 0x1000000 for 24 bits), options short of arguments, and options that need another:
  // --baud alone must be answered with a message about --port, --config alone with one about
  // --pair.
  for (const Case& c : {Case{{"--bogus"}, "--bogus"}, Case{{"--read", "5"}, "--read"},
                        Case{{"--write", "5", "1"}, "--write"}, Case{{"--channel", "17"}, "--channel"},
                        Case{{"--channel", "two"}, "--channel"}, Case{{"--sleep", "65536"}, "--sleep"},
                        Case{{"--wake", "0x1000000"}, "--wake"}, Case{{"--baud", "9600"}, "--port"},
                        Case{{"--config"}, "--pair"}, Case{{"--seconds", "-1"}, "--seconds"},
                        Case{{"--port", "0"}, "--port"}, Case{{"--seconds"}, "--seconds"}}) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = RunMonitor(c.args);
    // 2 sets a refused command line apart from 1, which other tests expect when a command or the
    // opening fails.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    EXPECT_NE(outcome.err.find(c.names), std::string::npos) << outcome.err;
  }
}

TEST_F(Monitor, AnAbsentBaseStationIsReported) {
  ScopedEnv absent("ZEBDRV_USB_ABSENT", "1");
  const Outcome outcome = RunMonitor({"--seconds", "0"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("no base station"), std::string::npos) << outcome.err;
}

TEST_F(Monitor, OpensListensAndStopsWhenTheTimeIsUp) {
  Outcome outcome = RunMonitor({"--seconds", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "") << "no listening, so no header";

  outcome = RunMonitor({"--seconds", "0.5"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "time,base_station,tag,value,status,rssi,cv,battery_low,error");

  outcome = RunMonitor({"--seconds", "0.5", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (const std::string& line : Lines(outcome.out)) {
    // rfind at position 0 tests for a prefix. With --json there is no header, so the first line
    // has to be a packet as well.
    EXPECT_EQ(line.rfind("{\"type\":\"packet\"", 0), 0u) << line;
  }
}

TEST_F(Monitor, ASignalEndsListeningCleanly) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    // Without --seconds the run has no time limit. Waiting for the header below makes sure the
    // monitor has got as far as listening before the signal goes out.
    Process monitor({});
    EXPECT_EQ(monitor.FirstLine(), "time,base_station,tag,value,status,rssi,cv,battery_low,error\n");
    monitor.Signal(number);
    const Outcome outcome = monitor.Wait();
    // Dying from the signal itself would give 143 (128 + 15) or 130 (128 + 2) instead.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

TEST_F(Monitor, AReaderThatGoesAwayEndsListeningAndLeavesNoDriverCopy) {
  Process monitor({});
  EXPECT_EQ(monitor.FirstLine(), "time,base_station,tag,value,status,rssi,cv,battery_low,error\n");
  // Closes the last read end, so the monitor's next write fails. Seven sends twenty packets a
  // second, so that comes soon. Death by SIGPIPE would show as 141 (128 + 13).
  monitor.CloseOutput();
  const Outcome outcome = monitor.Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Looked at only after Wait, when the process has ended; TMP names this folder, so a driver copy
  // left behind would be found here.
  for (const auto& entry : fs::directory_iterator(copies_.Folder())) {
    EXPECT_NE(entry.path().filename().string().rfind("Zeb", 0), 0u) << entry.path();
  }
}

TEST_F(Monitor, PrintsEveryPacketWithItsCells) {
  const Outcome outcome = RunMonitor({"--seconds", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_GE(lines.size(), 2u) << "a header and packets";
  int seven = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // time,1,0010,7,0,rssi,cv,1,0
    const std::string& line = lines[i];
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    // Counts a line only when the match starts at the first comma, right after the time: station
    // 1, tag 0010, value 7, status 0. The same characters further along would not count.
    if (line.find(",1,0010,7,0,", comma) == comma) {
      ++seven;
      EXPECT_EQ(line.substr(line.size() - 4), ",1,0") << "battery low, no error: " << line;
    }
  }
  EXPECT_GE(seven, 10) << "twenty a second for a second";
}

TEST_F(Monitor, AQuoteInAValueIsDoubledInsideItsQuotedCell) {
  // A text device whose value holds a quote and the separator.
  const ScopedEnv network("ZEBDRV_NETWORK", copies_.Write("quote.ini", R"(
[Network]
Defaults=0
[Sign]
Tag=0x0042
ID=0x000142
Type=string
Shape=text
Text=say "hi", then go
Rate=20
)").c_str());
  const Outcome outcome = RunMonitor({"--seconds", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  int quoted = 0;
  for (const std::string& line : Lines(outcome.out)) {
    // The value in the file does not begin with a quote, so reading it strips none. In the output
    // the cell gains outer quotes and each inner quote is written twice, so the comma stays inside
    // the cell.
    if (line.find(",\"say \"\"hi\"\", then go\",") != std::string::npos) ++quoted;
  }
  EXPECT_GE(quoted, 5) << outcome.out;
}

TEST_F(Monitor, ASleepCommandSilencesItsDevice) {
  // 1.5 seconds cover a full period of Probe (Rate=1) and about thirty packets of Seven (1.5 * 20)
  // if it stayed awake.
  const Outcome outcome = RunMonitor({"--seconds", "1.5", "--json", "--sleep", "0x0010"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  // The result comes before the packets: the command is armed first and waits for its device to be
  // heard.
  EXPECT_EQ(lines.front().rfind("{\"type\":\"result\"", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find("\"command\":\"sleep 0010\",\"result\":\"armed\""), std::string::npos)
      << lines.front();
  int seven = 0, probe = 0;
  for (const std::string& line : lines) {
    seven += line.find("\"tag\":\"0010\",\"value\":\"7\"") != std::string::npos;
    probe += line.find("\"tag\":\"00F1\"") != std::string::npos;
  }
  // Twenty a second unless asleep: the first packet delivered is answered;
  // what was already on its way (while the monitor started) still arrives.
  EXPECT_GE(seven, 1);
  EXPECT_LT(seven, 15) << "thirty or so when awake";
  EXPECT_GE(probe, 1) << "the other device goes on";
}

TEST_F(Monitor, StationCommandsPrintTheirResults) {
  // Options act in the order given, and a repeated one acts again, so the two --channel options
  // print two lines and end on channel 1.
  const Outcome outcome = RunMonitor({"--seconds", "0", "--station-id", "--channel", "2", "--channel", "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "station-id: 0x123456\nchannel 2: set\nchannel 1: set\n");
}

TEST_F(Monitor, PairsAndReadsAndWritesParametersInConfigurationMode) {
  // The order carries the test. Pairing with --config leaves Probe in configuration mode, so
  // parameter 1 reads 1000, takes 300 and reads back 300. Parameter 9 is not in the description
  // and gets RT_NAK, yet the run goes on. After the wake the same read that worked before gets
  // RT_NORESPONSE.
  const Outcome outcome = RunMonitor({"--seconds", "0", "--pair", "--config", "--read", "0x100F01", "1", "--write",
                               "0x100F01", "1", "300", "--read", "0x100F01", "1", "--read", "0x100F01", "9",
                               "--wake", "0x100F01", "--read", "0x100F01", "1"});
  EXPECT_EQ(outcome.status, 1) << "the last reads fail";
  EXPECT_EQ(outcome.out,
            "pair --config: RT_ACK ID 0x100F01 tag 00F1\n"
            "read 0x100F01 1: RT_ACK 1000\n"
            "write 0x100F01 1 300: RT_ACK\n"
            "read 0x100F01 1: RT_ACK 300\n"
            "read 0x100F01 9: RT_NAK\n"
            "wake 0x100F01: sent\n"
            "read 0x100F01 1: RT_NORESPONSE\n");
}

TEST_F(Monitor, FailuresAreReportedAndSetTheStatus) {
  // A station address nobody answers to.
  Outcome outcome = RunMonitor({"--seconds", "0", "--station", "7", "--read", "0x100F01", "1"});
  EXPECT_EQ(outcome.status, 1);
  // The simulated station is number 1, as the packet lines show, so 7 reaches none. A failed
  // command still prints its result on stdout.
  EXPECT_EQ(outcome.out, "read 0x100F01 1: RT_NOBASE\n");

  // No driver in the system folder: the provider cannot be created.
  const std::string system_root = copies_.Folder().string();
  std::filesystem::create_directories(copies_.Folder() / "system32");
  // Set only after the first run, which uses the usual system folder. The new system32 exists but
  // is empty, so it is the driver file that is missing, not the folder.
  ScopedEnv empty("SystemRoot", system_root.c_str());
  outcome = RunMonitor({"--seconds", "0", "--station-id"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // The failure comes before the command can print a result, so stdout stays empty and stderr
  // carries both the code and the name of the file.
  EXPECT_NE(outcome.err.find("failed (0x800A0035)"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("ZebDrv.dll"), std::string::npos) << outcome.err;
}

}  // namespace
