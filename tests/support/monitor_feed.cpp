// monitor_feed [--format F] [--text] [--driver] [--mqtt STATION
// [--homeassistant]]: received packets in, the monitor's records out.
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
//
// Each record carries its tag's meaning from the provider's catalogue (the
// file TELQUIN_CATALOGUE names), and the alarm changes the provider has
// after each packet go out as the monitor tells them: a line on stderr and,
// for formats that carry them, a record. A line "wait=MS" waits that long
// (running the thread's messages) and then takes the alarm changes, as the
// monitor does once a second: a tag silent meanwhile goes stale.
//
// With --mqtt the output is what the monitor would publish to a broker for
// station STATION, one JSON object a message: {"topic":..,"retain":..,
// "payload":..}, the payload as text; --homeassistant adds discovery.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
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
#include "tools/monitor/meaning.h"
#include "tools/monitor/mqtt_output.h"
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
  int wait_ms = -1;  // a pause instead of a packet
  std::vector<BYTE> bytes;
  std::int64_t station_ns = 0;
  zebdrv::LossCounts lost{};
};

Fed ReadLine(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  if (word.starts_with("wait=")) {
    Fed pause;
    pause.wait_ms = std::stoi(word.substr(5));
    return pause;
  }
  Fed fed{-1, FromHex(word)};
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

// The messages as JSON lines.
void PrintMessages(std::vector<mqtt::Message>& messages, std::string& out) {
  for (const mqtt::Message& m : messages) {
    out += "{\"topic\":";
    monitor::AppendJsonString(m.topic, out);
    out += m.retain ? ",\"retain\":true,\"payload\":" : ",\"retain\":false,\"payload\":";
    monitor::AppendJsonString(m.Text(), out);
    out += "}\n";
  }
  messages.clear();
}

int Feed(monitor::Format& format, bool text_only, bool driver, monitor::MqttMessages* mqtt) {
  _DataProvider* dp = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                              reinterpret_cast<void**>(&dp)))) {
    std::fprintf(stderr, "monitor_feed: Telquin.DataProvider is not registered\n");
    return 1;
  }
  monitor::Output output(STDOUT_FILENO);
  monitor::Meanings meanings;
  std::vector<mqtt::Message> messages;
  std::vector<packet::AlarmChange> alarms;
  // As the monitor does after each packet and once a second.
  auto tell_alarms = [&] {
    alarms.clear();
    meanings.TakeAlarms(alarms);
    for (const packet::AlarmChange& change : alarms) {
      const monitor::TagMeaning* meaning = meanings.Of(change.tag);
      std::fprintf(stderr, "%s\n", monitor::AlarmLine(change, meaning).c_str());
      if (mqtt) {
        mqtt->Alarm(change, meaning, messages);
        PrintMessages(messages, output.Buffer());
      } else {
        format.Alarm(change, meaning, output.Buffer());
      }
    }
  };
  monitor::PacketSink sink([&](const monitor::Record& r) {
    if (meanings.Refresh() && mqtt) {
      mqtt->Remean([&](std::uint16_t tag) { return meanings.Of(tag); }, messages);
    }
    const monitor::TagMeaning* meaning = meanings.Of(r.tag);
    if (mqtt) {
      mqtt->Record(r, meaning, messages);
      PrintMessages(messages, output.Buffer());
    } else {
      format.Packet(r, meaning, output.Buffer());
    }
    tell_alarms();
  });
  monitor::LossReport::Clock::time_point now{};
  monitor::LossReport report([](const std::string& line) { std::fputs(line.c_str(), stderr); });
  sink.OnGap([&](const monitor::LossGap& gap) {
    report.Told(gap, now);
    if (!mqtt) format.Gap(gap, output.Buffer());
  });
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  int status = 0;
  dp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  container->FindConnectionPoint(DIID___DataProvider, &point);
  container->Release();
  point->Advise(&sink, &cookie);
  meanings.Use(dp);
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

  if (!mqtt) format.Header(output.Buffer());
  for (std::string line; status == 0 && std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const Fed fed = ReadLine(line);
    if (fed.wait_ms >= 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fed.wait_ms);
      while (std::chrono::steady_clock::now() < until) {
        platform::ProcessPendingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      tell_alarms();
      continue;
    }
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
  meanings.Use(nullptr);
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
  bool text_only = false, driver = false, homeassistant = false;
  std::string station;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--format" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--text") {
      text_only = true;
    } else if (arg == "--driver") {
      driver = true;
    } else if (arg == "--mqtt" && i + 1 < argc) {
      station = argv[++i];
    } else if (arg == "--homeassistant") {
      homeassistant = true;
    } else {
      return 2;
    }
  }
  auto format = monitor::MakeFormat(name);
  if (!format) return 2;
  std::unique_ptr<PrivateDriver> folder;
  if (driver) folder = std::make_unique<PrivateDriver>();
  com::CoInitialize(nullptr);
  std::unique_ptr<monitor::MqttMessages> mqtt;
  if (!station.empty()) mqtt = std::make_unique<monitor::MqttMessages>(monitor::MqttTopics(station), homeassistant);
  const int status = Feed(*format, text_only, driver, mqtt.get());
  com::CoUninitialize();
  return status;
}
