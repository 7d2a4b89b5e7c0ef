// Listing the sections of a large registration store and unregistering from
// it, each against plainly reading the same file in the same round. Both
// ratios stay flat as the store grows when the work is linear in its size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "platform/com/registry.h"
#include "platform/profile.h"

namespace {

using telquin::bench::Clock;
using telquin::bench::ReadAll;
using telquin::bench::Seconds;

void BM_StoreWithManySections(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/profile-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string path = folder + "/com-registry.ini";
  std::string content;
  for (int i = 0; i < sections; ++i) {
    content += "[CLSID\\{" + std::to_string(i) + "}\\InprocServer32]\r\n@=/usr/lib/x" + std::to_string(i) +
               ".so\r\nThreadingModel=Apartment\r\n";
  }
  const std::vector<std::string> keys = {"CLSID\\{7}", "CLSID\\{77}", "Missing.ProgID", "TypeLib\\{X}"};
  const com::RegistryStore store(path);

  double read_s = 0, list_s = 0, unregister_s = 0;
  for (auto _ : state) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ReadAll(path));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(platform::ProfileSectionNames(path));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(store.DeleteKeys(keys));
    const auto t3 = Clock::now();
    read_s += Seconds(t1 - t0);
    list_s += Seconds(t2 - t1);
    unregister_s += Seconds(t3 - t2);
  }
  state.counters["list_vs_read"] = list_s / read_s;
  state.counters["unregister_vs_read"] = unregister_s / read_s;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StoreWithManySections)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
