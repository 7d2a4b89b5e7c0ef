// The memory of a client that cannot keep up: a provider whose PacketArrived
// sink takes 100 µs a packet (10,000 a second) on a simulated network that
// sends 1× and 10× that. The driver queues what waits for the client up to a
// bound and drops the rest, so the resident set stays flat however far the
// client falls behind: `rss_growth_mb` is its growth after the queue has
// filled, against `queue_mb`, what a full queue of these packets may take.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <glib.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/event_sink.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;
using Clock = std::chrono::steady_clock;

constexpr auto kSinkCost = std::chrono::microseconds(100);
constexpr int kSinkRate = 10000;  // packets a second the sink can take
constexpr std::size_t kQueuePackets = 65536;

double ResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

// Answers every event after spinning for kSinkCost: a client busy with each
// packet (a display, a slow disk).
class SlowSink : public bench::StaticSink {
 public:
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    benchmark::DoNotOptimize(params);
    const auto until = Clock::now() + kSinkCost;
    while (Clock::now() < until) {
    }
    ++received;
    return S_OK;
  }
  std::int64_t received = 0;
};

// The simulator's count of packets it dropped, summed over the driver copies
// loaded in this process.
std::int64_t DriverDropped() {
  std::int64_t dropped = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (!name.ends_with(".dll")) return 0;
        if (void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
          if (void* hook = dlsym(handle, "ZebSimDropped")) {
            *static_cast<std::int64_t*>(data) += reinterpret_cast<std::int64_t (*)()>(hook)();
          }
          dlclose(handle);
        }
        return 0;
      },
      &dropped);
  return dropped;
}

void BM_SlowClientUnderFlood(benchmark::State& state) {
  const int offered = static_cast<int>(state.range(0)) * kSinkRate;
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("telquin-rss-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::filesystem::path network = tmp / "network.ini";
  std::ofstream(network) << "[Network]\nDefaults=0\n[Flood]\nTag=0xF100\nID=0x10F100\nType=int32\n"
                            "Shape=counter\nMin=0\nMax=2147483647\nRate="
                         << offered << "\n";
  setenv("TMP", tmp.c_str(), 1);
  setenv("ZEBDRV_NETWORK", network.c_str(), 1);
  setenv("ZEBDRV_QUEUE_PACKETS", std::to_string(kQueuePackets).c_str(), 1);
  unsetenv("ZEBDRV_USB_ABSENT");
  unsetenv("SystemRoot");

  IClassFactory* factory = nullptr;
  DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  _DataProvider* dp = nullptr;
  if (!factory || FAILED(factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp)))) {
    state.SkipWithError("no provider: is ZebDrv.dll in the build's bin folder?");
    return;
  }
  factory->Release();
  SlowSink sink;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  dp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  container->FindConnectionPoint(DIID___DataProvider, &point);
  container->Release();
  point->Advise(&sink, &cookie);

  GMainContext* context = g_main_context_ref_thread_default();
  const double before = ResidentMegabytes();
  double filled = 0, peak = 0;
  SHORT opened = -1;
  for (auto _ : state) {
    if (FAILED(dp->Initialise(0, 0, &opened)) || opened != 0) {
      state.SkipWithError("the simulated base station did not open");
      break;
    }
    // The client's own message loop: whatever is ready, one dispatch at a time.
    const auto start = Clock::now();
    for (auto now = start; now < start + std::chrono::seconds(5); now = Clock::now()) {
      g_main_context_iteration(context, FALSE);
      // After a second the queue is full at 10×; from then on it must not grow.
      if (now >= start + std::chrono::seconds(1)) {
        const double rss = ResidentMegabytes();
        if (filled == 0) filled = rss;
        peak = std::max(peak, rss);
      }
    }
    state.counters["dropped"] = static_cast<double>(DriverDropped());
    dp->Terminate();
  }
  state.counters["offered_per_s"] = offered;
  state.counters["received"] = static_cast<double>(sink.received);
  state.counters["rss_before_mb"] = before;
  state.counters["rss_growth_mb"] = peak - filled;
  state.counters["rss_peak_over_before"] = peak / before;
  state.counters["queue_mb"] = static_cast<double>(kQueuePackets) * 100 / 1e6;  // ~100 bytes a packet at most

  point->Unadvise(cookie);
  point->Release();
  dp->Release();
  g_main_context_unref(context);
  unsetenv("TMP");
  unsetenv("ZEBDRV_NETWORK");
  unsetenv("ZEBDRV_QUEUE_PACKETS");
  std::filesystem::remove_all(tmp);
}
BENCHMARK(BM_SlowClientUnderFlood)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
