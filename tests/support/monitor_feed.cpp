// monitor_feed [--format F] [--text] [--driver]: received packets in, the
// monitor's records out.
// Each line of stdin is one packet as the driver delivers it, in hex (three
// bytes, the packet, four bytes); it goes through TriggerEvent of a
// Telquin.DataProvider into the monitor's own sink and format, so a test can
// put any payload through the library's decoding and read the output back
// with the parsers people use on it. With --text the sink reads values from
// the event's text alone, as it does with a server that has no packet info.
//
// With --driver the provider opens the recording driver instead (copied
// into a private system folder as the driver; the process's first provider
// imports the driver the loader finds, so a first one, on a station made
// absent, takes that place) and each packet is delivered
// through it, as a station's are, so a line may say more after the hex:
// "at=NS", the station's time in nanoseconds since 1970, and
// "lost=Q,B,G,M,F,S", the packets lost right before it by cause. Gaps go to
// stderr as the monitor tells them (its clock, for the spacing of those
// lines, is the station time of the packet fed) and, for formats that carry
// them, to stdout; the totals go to stderr at the end.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "library/Telquin.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"
#include "tests/support/recorder/hub.h"
#include "tools/monitor/format.h"
#include "tools/monitor/losses.h"
#include "tools/monitor/output.h"
#include "tools/monitor/sink.h"

using namespace telquin;
namespace fs = std::filesystem;

namespace {

std::vector<BYTE> FromHex(const std::string& line) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// One line of stdin: the packet and, for --driver, its time and the losses
// before it.
struct Fed {
  std::vector<BYTE> bytes;
  std::int64_t station_ns = 0;
  zebdrv::LossCounts lost{};
};

Fed ReadLine(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  Fed fed{FromHex(word)};
  while (words >> word) {
    if (word.starts_with("at=")) {
      fed.station_ns = std::stoll(word.substr(3));
    } else if (word.starts_with("lost=")) {
      std::istringstream counts(word.substr(5));
      std::string count;
      for (std::size_t i = 0; i < fed.lost.size() && std::getline(counts, count, ','); ++i) {
        fed.lost[i] = std::stoull(count);
      }
    }
  }
  return fed;
}

// The recording driver as the system's driver, in a folder of this run's own.
class PrivateDriver {
 public:
  PrivateDriver() {
    char pattern[] = "/tmp/monitor-feed-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    fs::create_directories(folder_ / "system32");
    fs::copy_file(bin / "ZebDrvRecorder.dll", folder_ / "system32" / "ZebDrv.dll");
    setenv("SystemRoot", folder_.c_str(), 1);
  }
  ~PrivateDriver() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

 private:
  fs::path folder_;
};

int Feed(monitor::Format& format, bool text_only, bool driver) {
  _DataProvider* dp = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                              reinterpret_cast<void**>(&dp)))) {
    std::fprintf(stderr, "monitor_feed: Telquin.DataProvider is not registered\n");
    return 1;
  }
  monitor::Output output(STDOUT_FILENO);
  monitor::PacketSink sink([&](const monitor::Record& r) { format.Packet(r, output.Buffer()); });
  monitor::LossReport::Clock::time_point now{};
  monitor::LossReport report([](const std::string& line) { std::fputs(line.c_str(), stderr); });
  sink.OnGap([&](const monitor::LossGap& gap) {
    report.Told(gap, now);
    format.Gap(gap, output.Buffer());
  });
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  int status = 0;
  dp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  container->FindConnectionPoint(DIID___DataProvider, &point);
  container->Release();
  point->Advise(&sink, &cookie);
  if (!text_only && !sink.UsePacketInfo(dp)) {
    std::fprintf(stderr, "monitor_feed: the provider has no packet info\n");
    status = 1;
  }
  zebrec::InstancePtr station;
  _DataProvider* first = nullptr;
  if (driver) {
    SHORT opened = -1;
    setenv("ZEBDRV_USB_ABSENT", "1", 1);
    if (SUCCEEDED(CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                                   reinterpret_cast<void**>(&first)))) {
      first->Initialise(0, 0, &opened);
    }
    opened = -1;
    if (SUCCEEDED(dp->Initialise(0, 0, &opened)) && opened == 0) {
      // The copy that was given a callback: each provider loads one.
      for (const zebrec::InstancePtr& copy : zebrec::Instances()) {
        if (copy->InstanceNumber()) station = copy;
      }
    }
    if (!station) {
      std::fprintf(stderr, "monitor_feed: the recording driver did not open\n");
      status = 1;
    }
  }

  format.Header(output.Buffer());
  for (std::string line; status == 0 && std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const Fed fed = ReadLine(line);
    if (station) {
      now = monitor::LossReport::Clock::time_point(std::chrono::nanoseconds(fed.station_ns));
      if (!station->Deliver(fed.bytes, fed.station_ns, fed.lost)) status = 1;
      platform::ProcessPendingMessages();
      report.Due(now);
      continue;
    }
    // As the driver's callback does: a zero-filled reception buffer.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 129);
    std::copy(fed.bytes.begin(), fed.bytes.end(), static_cast<BYTE*>(array->pvData));
    LONG length = static_cast<LONG>(fed.bytes.size());
    if (FAILED(dp->TriggerEvent(&array, &length))) status = 1;
    SafeArrayDestroy(array);
  }
  report.Finish();
  monitor::LossCounts totals{};
  if (sink.Losses(totals)) std::fputs(monitor::LossSummary(totals).c_str(), stderr);
  if (output.Flush() != monitor::Output::State::kOpen) status = 1;
  point->Unadvise(cookie);
  point->Release();
  sink.UsePacketInfo(nullptr);
  if (driver) dp->Terminate();
  dp->Release();
  if (first) {
    first->Terminate();
    first->Release();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "csv";
  bool text_only = false, driver = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--format" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--text") {
      text_only = true;
    } else if (arg == "--driver") {
      driver = true;
    } else {
      return 2;
    }
  }
  auto format = monitor::MakeFormat(name);
  if (!format) return 2;
  std::unique_ptr<PrivateDriver> folder;
  if (driver) folder = std::make_unique<PrivateDriver>();
  com::CoInitialize(nullptr);
  const int status = Feed(*format, text_only, driver);
  com::CoUninitialize();
  return status;
}
