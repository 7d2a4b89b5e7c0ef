// The monitor with a 10,000-tag catalogue and alarms on against without, in
// one run, side by side in each round and taking turns so both see the same
// machine state; the figures are ratios.
//
// BM_FormatWithMeaning: the monitor's own work per record, its tag's meaning
// from the cache and the record formatted with name, unit and scaled value,
// against formatting the same records raw (aim: at most 1.2).
//
// BM_PacketPathWithMeaning: each packet through the provider (TriggerEvent,
// its decoding and, with the catalogue, its alarm engine) to the monitor's
// sink, formatted, the alarm changes taken as the monitor takes them (after
// a packet, at most every 50 ms); two providers, one without a catalogue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/Module.h"
#include "library/Telquin.h"
#include "platform/com/runtime.h"
#include "tools/monitor/format.h"
#include "tools/monitor/meaning.h"
#include "tools/monitor/sink.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

constexpr int kTags = 10'000;

// The thread's own processor time: one core's work, whatever else runs.
double ThreadNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Every tag named, scaled and limited: values now and then pass a limit.
std::string Catalogue() {
  std::string text;
  for (int tag = 1; tag <= kTags; ++tag) {
    char section[256];
    std::snprintf(section, sizeof section,
                  "[%04X]\nName=Sensor %d\nUnit=V\nScale=0.01\nPlaces=2\nLow=0.2\nHigh=2.4\nHysteresis=0.05\n"
                  "StaleSeconds=3600\n\n",
                  tag, tag);
    text += section;
  }
  return text;
}

// uint16 and float readings spread over the first `heard` of the
// catalogue's tags: every one of them (each packet then finds its tag's
// entries out of the processor's caches), or the few a network has busy.
std::vector<std::vector<BYTE>> Traffic(int heard = kTags) {
  std::vector<std::vector<BYTE>> packets;
  for (int i = 0; i < 4096; ++i) {
    const int tag = 1 + (i * 2654435761u) % static_cast<unsigned>(heard);
    std::vector<BYTE> p{0, 0, 1, 3, static_cast<BYTE>(tag >> 8), static_cast<BYTE>(tag), 0, 0};
    const auto v = static_cast<BYTE>(i * 37);
    if (i % 2) {
      p[7] = DT_UINT16, p.insert(p.end(), {static_cast<BYTE>(v & 1), v});
    } else {
      p[7] = DT_FLOAT, p.insert(p.end(), {0x43, 0x10, v, 0x79});  // about 144.5
    }
    p.insert(p.end(), {0xF0, 0x23, 0, 0});
    packets.push_back(std::move(p));
  }
  return packets;
}

_DataProvider* CreateProvider() {
  IClassFactory* factory = nullptr;
  DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  _DataProvider* dp = nullptr;
  if (factory) {
    factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp));
    factory->Release();
  }
  return dp;
}

// One provider with the monitor's sink on it, with or without meanings.
class Path {
 public:
  // `lookup` false: the provider with its catalogue and alarms, the records
  // formatted raw; what the provider's part costs.
  Path(const char* format, bool meant, bool lookup = true) : format_(monitor::MakeFormat(format)), lookup_(lookup) {
    dp_ = CreateProvider();
    if (!dp_) return;
    IConnectionPointContainer* container = nullptr;
    dp_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    container->FindConnectionPoint(DIID___DataProvider, &point_);
    container->Release();
    point_->Advise(&sink_, &cookie_);
    sink_.UsePacketInfo(dp_);
    // Asking for the catalogue turns the alarms on.
    if (meant) meanings_.Use(dp_);
    array_ = SafeArrayCreateVector(VT_UI1, 0, 129);
  }
  ~Path() {
    if (!dp_) return;
    SafeArrayDestroy(array_);
    point_->Unadvise(cookie_);
    point_->Release();
    sink_.UsePacketInfo(nullptr);
    meanings_.Use(nullptr);
    dp_->Release();
  }
  bool Ok() const { return dp_ != nullptr; }
  bool Meant() const { return meanings_.Available(); }

  void Deliver(const std::vector<BYTE>& packet) {
    auto* data = static_cast<BYTE*>(array_->pvData);
    std::fill(data, data + 129, BYTE{0});
    std::copy(packet.begin(), packet.end(), data);
    LONG length = static_cast<LONG>(packet.size());
    dp_->TriggerEvent(&array_, &length);
  }
  std::size_t Alarms() const { return alarms_seen_; }

 private:
  void Handle(const monitor::Record& record) {
    out_.clear();
    format_->Packet(record, lookup_ ? meanings_.Of(record.tag) : nullptr, out_);
    benchmark::DoNotOptimize(out_.data());
    if (capture_) records_.push_back(record);
    // As the monitor: after a packet, at most every 50 ms.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_take_ < std::chrono::milliseconds(50)) return;
    last_take_ = now;
    meanings_.Refresh();
    alarms_.clear();
    meanings_.TakeAlarms(alarms_);
    for (const packet::AlarmChange& change : alarms_) format_->Alarm(change, meanings_.Of(change.tag), out_);
    alarms_seen_ += alarms_.size();
  }

 public:
  // The records the sink made, for formatting them again.
  std::vector<monitor::Record> Capture(const std::vector<std::vector<BYTE>>& packets) {
    capture_ = true;
    for (const auto& p : packets) Deliver(p);
    capture_ = false;
    return std::move(records_);
  }
  // A record formatted as the monitor does, with its meaning or raw.
  void Format(const monitor::Record& record, bool meant) {
    out_.clear();
    if (meant) {
      format_->Packet(record, meanings_.Of(record.tag), out_);
    } else {
      format_->Packet(record, nullptr, out_);
    }
    benchmark::DoNotOptimize(out_.data());
  }

 private:

  std::unique_ptr<monitor::Format> format_;
  bool lookup_;
  monitor::Meanings meanings_;
  monitor::PacketSink sink_{[this](const monitor::Record& r) { Handle(r); }};
  _DataProvider* dp_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  SAFEARRAY* array_ = nullptr;
  std::string out_;
  std::vector<packet::AlarmChange> alarms_;
  std::size_t alarms_seen_ = 0;
  std::chrono::steady_clock::time_point last_take_{};
  bool capture_ = false;
  std::vector<monitor::Record> records_;
};

// The catalogue file TELQUIN_CATALOGUE names for the run, in a folder of its own.
class Setting {
 public:
  Setting() : tmp_(fs::temp_directory_path() / ("telquin-meaning-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(tmp_);
    setenv("TMP", tmp_.c_str(), 1);
    unsetenv("SystemRoot");
    const fs::path catalogue = tmp_ / "catalogue.ini";
    std::ofstream(catalogue) << Catalogue();
    setenv("TELQUIN_CATALOGUE", catalogue.c_str(), 1);
  }
  ~Setting() {
    unsetenv("TELQUIN_CATALOGUE");
    unsetenv("TMP");
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }

 private:
  fs::path tmp_;
};

void BM_FormatWithMeaning(benchmark::State& state, const char* format) {
  Setting setting;
  Path path(format, true);
  if (!path.Ok() || !path.Meant()) {
    state.SkipWithError("no provider or no catalogue");
    return;
  }
  const std::vector<monitor::Record> records = path.Capture(Traffic());
  double raw_ns = 0, meant_ns = 0;
  auto run = [&](bool meant, double& ns) {
    const double start = ThreadNanoseconds();
    for (const monitor::Record& r : records) path.Format(r, meant);
    ns += ThreadNanoseconds() - start;
  };
  int turn = 0;
  for (auto _ : state) {
    run(turn % 2 == 0, turn % 2 == 0 ? meant_ns : raw_ns);
    run(turn % 2 != 0, turn % 2 != 0 ? meant_ns : raw_ns);
    ++turn;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(records.size());
  state.counters["raw_ns"] = raw_ns / n;
  state.counters["meant_ns"] = meant_ns / n;
  // Formatting with the catalogue's meaning against without: aim <= 1.2.
  state.counters["meant_over_raw"] = meant_ns / raw_ns;
}
BENCHMARK_CAPTURE(BM_FormatWithMeaning, csv, "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatWithMeaning, json, "json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatWithMeaning, influx, "influx")->Unit(benchmark::kMillisecond);

void BM_PacketPathWithMeaning(benchmark::State& state, const char* format, int heard) {
  Setting setting;
  {
    Path raw(format, false), meant(format, true), provider_only(format, true, false);
    if (!raw.Ok() || !meant.Ok() || !meant.Meant() || !provider_only.Meant()) {
      state.SkipWithError("no provider or no catalogue");
    } else {
      const auto packets = Traffic(heard);
      double raw_ns = 0, meant_ns = 0, provider_ns = 0;
      auto run = [&](Path& path, double& ns) {
        const double start = ThreadNanoseconds();
        for (const auto& p : packets) path.Deliver(p);
        ns += ThreadNanoseconds() - start;
      };
      int turn = 0;  // taking turns, so that neither always runs second
      for (auto _ : state) {
        switch (turn++ % 3) {
          case 0: run(raw, raw_ns), run(meant, meant_ns), run(provider_only, provider_ns); break;
          case 1: run(meant, meant_ns), run(provider_only, provider_ns), run(raw, raw_ns); break;
          default: run(provider_only, provider_ns), run(raw, raw_ns), run(meant, meant_ns); break;
        }
      }
      const double n = static_cast<double>(state.iterations()) * static_cast<double>(packets.size());
      state.counters["raw_ns"] = raw_ns / n;
      state.counters["meant_ns"] = meant_ns / n;
      state.counters["alarms_per_packet"] = static_cast<double>(meant.Alarms()) / n;
      // The packet path with the catalogue and alarms against without: aim <= 1.2.
      state.counters["meant_over_raw"] = meant_ns / raw_ns;
      // The provider's share (its catalogue and alarm engine), and the
      // monitor's (meanings and their fields) on top of the path without.
      state.counters["provider_over_raw"] = provider_ns / raw_ns;
      state.counters["monitor_share_over_raw"] = 1 + (meant_ns - provider_ns) / raw_ns;
    }
  }
}
BENCHMARK_CAPTURE(BM_PacketPathWithMeaning, json_all_tags_heard, "json", kTags)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketPathWithMeaning, json_100_tags_heard, "json", 100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  com::CoInitialize(nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  com::CoUninitialize();
  return 0;
}
