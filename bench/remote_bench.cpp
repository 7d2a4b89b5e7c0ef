// A base station on another machine, on this one: the flood device through
// telquin-station -> mosquitto on 127.0.0.1 -> the remote driver -> the
// library -> an idle PacketArrived sink, against the same flood through the
// local simulated driver to the same sink, in the same run.
//   Throughput: packets a second reaching the sink while the station floods
//   faster than the path can carry, and the packets missing by sequence
//   number.
//   Latency at 1,000 packets a second: the station's clock at its driver
//   callback to the sink's, 50th and 99th percentile (one host, one clock).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/event_sink.h"
#include "driver/ZebDrv.h"
#include "driver/remote/remote.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "mqtt/broker.h"
#include "mqtt/pump.h"
#include "support/fault_proxy.h"
#include "platform/com/runtime.h"
#include "platform/paths.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

std::uint64_t WallNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

using Delivering = decltype(&ZebRemoteDelivering);


// Counts every event; on the remote path it notes how long the packet took
// from the station's callback.
class CountingSink : public telquin::bench::StaticSink {
 public:
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    benchmark::DoNotOptimize(params);
    ++count;
    if (measure) {
      for (Delivering delivering : copies) {
        std::uint64_t stamp = 0;
        if (delivering(nullptr, &stamp) == 0 && stamp) {
          latencies.push_back(static_cast<double>(WallNanoseconds() - stamp) / 1e6);
          break;
        }
      }
    }
    return S_OK;
  }
  std::uint64_t count = 0;
  std::vector<Delivering> copies;  // of every loaded driver: the one delivering answers
  bool measure = false;
  std::vector<double> latencies;  // ms
};

// Flood devices sending int32 counters, `devices` of them at `rate` each.
std::string FloodNetwork(const fs::path& folder, int devices, int rate) {
  const fs::path file = folder / ("flood-" + std::to_string(devices) + "x" + std::to_string(rate) + ".ini");
  std::ofstream out(file);
  out << "[Network]\nDefaults=0\n";
  for (int i = 0; i < devices; ++i) {
    out << "[Flood" << i << "]\nTag=" << 0xF100 + i << "\nID=" << 0xF10001 + i
        << "\nType=int32\nShape=counter\nMin=0\nMax=2000000000\nStep=1\nRate=" << rate << "\n";
  }
  return file.string();
}

class StationServer {
 public:
  StationServer(const std::string& url, const std::string& log) {
    const std::string program = (fs::path(platform::SystemFolder()) / "telquin-station").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StationServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One provider on the current environment's driver, its sink connected.
struct Provider {
  DataProvider* dp = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  CountingSink sink;

  bool Open(std::string& error) {
    IClassFactory* factory = nullptr;
    DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    _DataProvider* created = nullptr;
    if (!factory || FAILED(factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&created)))) {
      error = "no provider: is ZebDrv.dll in the build's bin folder?";
      return false;
    }
    factory->Release();
    dp = static_cast<DataProvider*>(created);
    dp->FindConnectionPoint(DIID___DataProvider, &point);
    point->Advise(&sink, &cookie);
    SHORT result = -1;
    dp->Initialise(0, 0, &result);
    if (result != 0) {
      error = "Initialise answered " + std::to_string(result);
      return false;
    }
    return true;
  }
  void Run(double seconds) {
    brokertest::PumpUntil([] { return false; }, static_cast<int>(seconds * 1000));
  }
  ~Provider() {
    if (!dp) return;
    dp->Terminate();
    point->Unadvise(cookie);
    point->Release();
    dp->Release();
  }
};

// A provider open on the current environment's driver, or nullptr with the
// benchmark skipped and why.
std::unique_ptr<Provider> OpenProvider(benchmark::State& state) {
  auto provider = std::make_unique<Provider>();
  std::string error;
  if (provider->Open(error)) return provider;
  state.SkipWithError(error.c_str());
  return nullptr;
}

struct Setup {
  fs::path tmp;
  std::unique_ptr<brokertest::Broker> broker;
  Setup() {
    tmp = fs::temp_directory_path() / ("telquin-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    setenv("TMP", tmp.c_str(), 1);
    unsetenv("SystemRoot");
    unsetenv("ZEBDRV_STATION");
    broker = std::make_unique<brokertest::Broker>();
  }
  ~Setup() {
    broker.reset();
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// Every driver loaded now (the system folder's file, which provider number 1
// calls, and the private copies of the others, whose files may be gone):
// each handle is a reference of ours, to be closed.
std::vector<void*> LoadedDrivers() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  std::vector<void*> loaded;
  for (const std::string& name : names) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) continue;
    if (dlsym(handle, "ZebRemoteDelivering")) {
      loaded.push_back(handle);
    } else {
      dlclose(handle);
    }
  }
  return loaded;
}

// Resident memory of a process, in MiB (VmRSS).
double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// What every loaded driver copy lost, summed over the causes that are packets.
std::uint64_t PacketsLost() {
  std::uint64_t lost = 0;
  for (void* driver : LoadedDrivers()) {
    std::uint64_t counts[ZEB_LOSS_CAUSES] = {};
    if (auto losses = reinterpret_cast<decltype(&ZebLosses)>(dlsym(driver, "ZebLosses"))) {
      losses(counts, ZEB_LOSS_CAUSES);
      lost += counts[ZEB_LOSS_QUEUE_FULL] + counts[ZEB_LOSS_STATION_BUFFER] + counts[ZEB_LOSS_GAP] +
              counts[ZEB_LOSS_AT_STATION];
    }
    dlclose(driver);
  }
  return lost;
}

// More than either path carries: devices at the simulator's most.
constexpr int kFloodDevices = 5;
constexpr int kFloodRate = 100000;

void BM_LatencyAt1000PerSecond(benchmark::State& state) {
  Setup& setup = Shared();
  setenv("ZEBDRV_NETWORK", FloodNetwork(setup.tmp, 1, 1000).c_str(), 1);
  const std::string url = setup.broker->Url("latency");
  StationServer station(url, (setup.tmp / "station-latency.log").string());
  setenv("ZEBDRV_STATION", url.c_str(), 1);
  std::vector<double> all;
  bool found = false;
  for (auto _ : state) {
    auto opened = OpenProvider(state);
    if (!opened) break;
    Provider& provider = *opened;
    const std::vector<void*> drivers = LoadedDrivers();
    for (void* driver : drivers) {
      if (auto hook = reinterpret_cast<Delivering>(dlsym(driver, "ZebRemoteDelivering"))) provider.sink.copies.push_back(hook);
    }
    found = !provider.sink.copies.empty();
    provider.Run(0.5);
    provider.sink.measure = true;
    provider.Run(5.0);
    provider.sink.measure = false;
    all.insert(all.end(), provider.sink.latencies.begin(), provider.sink.latencies.end());
    for (void* driver : drivers) dlclose(driver);
  }
  unsetenv("ZEBDRV_STATION");
  if (all.empty()) {
    state.SkipWithError(found ? "no latencies measured" : "the driver copy has no ZebRemoteDelivering");
    return;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]; };
  state.counters["samples"] = static_cast<double>(all.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = all.back();
}
BENCHMARK(BM_LatencyAt1000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Throughput(benchmark::State& state) {
  const bool remote = state.range(0) == 1;
  Setup& setup = Shared();
  setenv("ZEBDRV_NETWORK", FloodNetwork(setup.tmp, kFloodDevices, kFloodRate).c_str(), 1);
  const std::string url = setup.broker->Url("bench");
  std::unique_ptr<StationServer> station;
  if (remote) {
    station = std::make_unique<StationServer>(url, (setup.tmp / "station.log").string());
    setenv("ZEBDRV_STATION", url.c_str(), 1);
  }
  double packets = 0, seconds = 0;
  std::uint64_t counts[ZEB_LOSS_CAUSES] = {};
  for (auto _ : state) {
    auto opened = OpenProvider(state);
    if (!opened) break;
    Provider& provider = *opened;
    provider.Run(0.5);  // warm up
    const std::uint64_t before = provider.sink.count;
    const auto t0 = std::chrono::steady_clock::now();
    provider.Run(3.0);
    const auto t1 = std::chrono::steady_clock::now();
    packets += static_cast<double>(provider.sink.count - before);
    seconds += std::chrono::duration<double>(t1 - t0).count();
    if (remote) {
      for (void* driver : LoadedDrivers()) {
        // The provider's copy is the one that delivered.
        std::uint64_t these[ZEB_LOSS_CAUSES] = {};
        if (auto losses = reinterpret_cast<decltype(&ZebLosses)>(dlsym(driver, "ZebLosses"))) {
          losses(these, ZEB_LOSS_CAUSES);
          for (int i = 0; i < ZEB_LOSS_CAUSES; ++i) counts[i] = std::max(counts[i], these[i]);
        }
        dlclose(driver);
      }
    }
  }
  unsetenv("ZEBDRV_STATION");
  state.counters["packets_per_s"] = packets / seconds;
  if (remote) {
    state.counters["lost"] = static_cast<double>(counts[ZEB_LOSS_QUEUE_FULL] + counts[ZEB_LOSS_STATION_BUFFER] +
                                                 counts[ZEB_LOSS_GAP] + counts[ZEB_LOSS_AT_STATION]);
    state.counters["malformed"] = static_cast<double>(counts[ZEB_LOSS_MALFORMED]);
  }
}
BENCHMARK(BM_Throughput)->ArgName("remote")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client cut off from the broker while the station goes on at 5,000
// packets a second, for the seconds given (600: the ten minutes the station
// keeps by default), then back: how fast it catches up with the backlog,
// as a multiple of the live rate, and that it loses nothing.
void BM_RecoveryOfABacklog(benchmark::State& state) {
  constexpr double kLiveRate = 5000;
  const int outage_s = static_cast<int>(state.range(0));
  Setup& setup = Shared();
  setenv("ZEBDRV_NETWORK", FloodNetwork(setup.tmp, 1, static_cast<int>(kLiveRate)).c_str(), 1);
  const std::string url = setup.broker->Url("recovery");
  StationServer station(url, (setup.tmp / "station-recovery.log").string());
  faulttest::FaultProxy proxy(setup.broker->Port());
  setenv("ZEBDRV_STATION", ("mqtt://127.0.0.1:" + std::to_string(proxy.Port()) + "/recovery").c_str(), 1);
  for (auto _ : state) {
    auto opened = OpenProvider(state);
    if (!opened) break;
    Provider& provider = *opened;
    provider.Run(1.0);
    proxy.Down();
    const std::uint64_t before = provider.sink.count;
    provider.Run(outage_s);
    proxy.Up();
    const auto t0 = std::chrono::steady_clock::now();
    // Caught up: what arrives is back to the live rate.
    const double backlog = outage_s * kLiveRate;
    brokertest::PumpUntil([&] { return static_cast<double>(provider.sink.count - before) >= backlog; },
                          outage_s * 1000 + 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["backlog_packets"] = backlog;
    state.counters["catch_up_s"] = seconds;
    // Packets delivered per second while catching up, as a multiple of the live rate.
    state.counters["catch_up_x_live"] = (backlog + seconds * kLiveRate) / seconds / kLiveRate;
    state.counters["lost"] = static_cast<double>(PacketsLost());
  }
  unsetenv("ZEBDRV_STATION");
}
BENCHMARK(BM_RecoveryOfABacklog)->ArgName("outage_s")->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The broker stopped (SIGSTOP) for 30 s under 50,000 packets a second: how
// much the station and a remote client grow meanwhile, against their idle
// size, and that the client loses nothing once the broker is back.
void BM_MemoryDuringABrokerStall(benchmark::State& state) {
  Setup& setup = Shared();
  setenv("ZEBDRV_NETWORK", FloodNetwork(setup.tmp, 1, 50000).c_str(), 1);
  const std::string url = setup.broker->Url("stall");
  StationServer station(url, (setup.tmp / "station-stall.log").string());
  setenv("ZEBDRV_STATION", url.c_str(), 1);
  for (auto _ : state) {
    auto opened = OpenProvider(state);
    if (!opened) break;
    Provider& provider = *opened;
    provider.Run(2.0);
    const double station_idle = ResidentMb(station.Pid()), client_idle = ResidentMb(0);
    setup.broker->Pause();
    double station_most = station_idle, client_most = client_idle;
    for (int i = 0; i < 30; ++i) {
      provider.Run(1.0);
      station_most = std::max(station_most, ResidentMb(station.Pid()));
      client_most = std::max(client_most, ResidentMb(0));
    }
    setup.broker->Resume();
    provider.Run(30.0);
    state.counters["station_growth_mb"] = station_most - station_idle;
    state.counters["client_growth_mb"] = client_most - client_idle;
    state.counters["lost"] = static_cast<double>(PacketsLost());
  }
  unsetenv("ZEBDRV_STATION");
}
BENCHMARK(BM_MemoryDuringABrokerStall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
