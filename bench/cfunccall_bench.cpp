// A dynamic call (export looked up by name, call through a stub of its own)
// against a direct call through a function pointer, measured side by side in
// each round so that both see the same machine state.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "library/cFuncCall.h"
#include "platform/callstub.h"

namespace {

constexpr const char* kLibrary = "libc.so.6";
using Labs = long (*)(long);
using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_DynamicVsDirect(benchmark::State& state) {
  void* libc = dlopen(kLibrary, RTLD_NOW);
  Labs direct = reinterpret_cast<Labs>(dlsym(libc, "labs"));
  const void* address = reinterpret_cast<const void*>(direct);
  telquin::cFuncCall caller;
  caller.LibraryName(kLibrary);

  // Direct calls take nanoseconds: many per round, so that reading the clock
  // does not swamp them.
  constexpr int kDirectPerRound = 1000;
  double direct_ns = 0, stub_ns = 0, dynamic_ns = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kDirectPerRound; ++i) {
      benchmark::DoNotOptimize(direct);
      benchmark::DoNotOptimize(direct(-i));
    }
    const Clock::time_point t1 = Clock::now();
    const std::uintptr_t word = static_cast<std::uintptr_t>(-5L);
    benchmark::DoNotOptimize(platform::CallNative(address, {&word, 1}));
    const Clock::time_point t2 = Clock::now();
    caller.FunctionName("labs");
    benchmark::DoNotOptimize(caller.CallFunction({-5}));
    const Clock::time_point t3 = Clock::now();
    direct_ns += Nanoseconds(t1 - t0);
    stub_ns += Nanoseconds(t2 - t1);
    dynamic_ns += Nanoseconds(t3 - t2);
  }
  const double rounds = static_cast<double>(state.iterations());
  const double per_direct = direct_ns / (rounds * kDirectPerRound);
  state.counters["direct_ns"] = per_direct;
  state.counters["stub_ns"] = stub_ns / rounds;
  state.counters["dynamic_ns"] = dynamic_ns / rounds;
  state.counters["stub_over_direct"] = stub_ns / rounds / per_direct;
  state.counters["dynamic_over_direct"] = dynamic_ns / rounds / per_direct;
  dlclose(libc);
}
BENCHMARK(BM_DynamicVsDirect);

}  // namespace

BENCHMARK_MAIN();
