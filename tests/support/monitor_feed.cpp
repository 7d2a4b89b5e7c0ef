// monitor_feed [--format F] [--text]: received packets in, the monitor's
// records out.
// Each line of stdin is one packet as the driver delivers it, in hex (three
// bytes, the packet, four bytes); it goes through TriggerEvent of a
// Telquin.DataProvider into the monitor's own sink and format, so a test can
// put any payload through the library's decoding and read the output back
// with the parsers people use on it. With --text the sink reads values from
// the event's text alone, as it does with a server that has no packet info.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "library/Telquin.h"
#include "tools/monitor/format.h"
#include "tools/monitor/output.h"
#include "tools/monitor/sink.h"
#include "platform/com/runtime.h"

using namespace telquin;

namespace {

std::vector<BYTE> FromHex(const std::string& line) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

int Feed(monitor::Format& format, bool text_only) {
  _DataProvider* dp = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                              reinterpret_cast<void**>(&dp)))) {
    std::fprintf(stderr, "monitor_feed: Telquin.DataProvider is not registered\n");
    return 1;
  }
  monitor::Output output(STDOUT_FILENO);
  monitor::PacketSink sink([&](const monitor::Record& r) { format.Packet(r, output.Buffer()); });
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

  format.Header(output.Buffer());
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const std::vector<BYTE> bytes = FromHex(line);
    // As the driver's callback does: a zero-filled reception buffer.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 129);
    std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(array->pvData));
    LONG length = static_cast<LONG>(bytes.size());
    if (FAILED(dp->TriggerEvent(&array, &length))) status = 1;
    SafeArrayDestroy(array);
  }
  if (output.Flush() != monitor::Output::State::kOpen) status = 1;
  point->Unadvise(cookie);
  point->Release();
  sink.UsePacketInfo(nullptr);
  dp->Release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "csv";
  bool text_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--format" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--text") {
      text_only = true;
    } else {
      return 2;
    }
  }
  auto format = monitor::MakeFormat(name);
  if (!format) return 2;
  com::CoInitialize(nullptr);
  const int status = Feed(*format, text_only);
  com::CoUninitialize();
  return status;
}
