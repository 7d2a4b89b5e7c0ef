// Loading a large network description against plainly reading the same file
// in the same round. The ratio stays flat as the description grows when the
// load is linear in its size; `load_ms` is the load itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "driver/sim/network.h"

namespace {

using telquin::bench::Clock;
using telquin::bench::ReadAll;
using telquin::bench::Seconds;

// `devices` devices of a dozen keys each, as a user's description has them.
std::string Description(int devices) {
  std::string text = "[Network]\nDefaults=0\n[BaseStation]\nID=0x5A0001\nChannel=1\n";
  for (int i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i);
    text += "[Device" + n + "]\nTag=" + std::to_string(i % 65536) + "\nID=" + std::to_string(0x200000 + i) +
            "\nChannel=1\nType=float\nShape=sine\nRate=2\nMin=0\nMax=100\nPeriod=60\nSignal=-60\n"
            "AwakeSeconds=0\nParam1=uint16:300\nParam2=string:Device" + n + "\n";
  }
  return text;
}

void Measure(benchmark::State& state, const std::string& content, std::size_t expected_devices) {
  char pattern[] = "/tmp/network-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string path = folder + "/network.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

  double read_s = 0, load_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ReadAll(path));
    const auto t1 = Clock::now();
    std::vector<std::string> warnings;
    const zebsim::Network network = zebsim::LoadNetwork(path.c_str(), warnings);
    const auto t2 = Clock::now();
    if (network.devices.size() != expected_devices) state.SkipWithError("devices missing from the load");
    read_s += Seconds(t1 - t0);
    load_s += Seconds(t2 - t1);
  }
  state.counters["load_vs_read"] = load_s / read_s;
  state.counters["load_ms"] = 1000 * load_s / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(content.size());
  std::filesystem::remove_all(folder);
}

void BM_DescriptionWithManyDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Measure(state, Description(devices), static_cast<std::size_t>(devices));
}
BENCHMARK(BM_DescriptionWithManyDevices)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// 40,000 keys in one section, each an unknown key that is warned about.
void BM_DescriptionWithManyKeysInOneSection(benchmark::State& state) {
  std::string text = "[Network]\nDefaults=0\n[Tank]\nID=0x200001\n";
  for (int i = 0; i < state.range(0); ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  Measure(state, text, 1);
}
BENCHMARK(BM_DescriptionWithManyKeysInOneSection)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
