// Packets through the whole reception path (driver callback, decode, per-tag
// store, PacketArrived to a connected sink that does nothing) against a bare
// decode of the same packets, measured side by side in each round so that
// both see the same machine state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/event_sink.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/EncodeDecode.h"
#include "library/Module.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;
// The thread's own processor time: one core's work, whatever else the
// machine is doing meanwhile.
double ThreadNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Answers every event and does nothing with it.
class IdleSink : public bench::StaticSink {
 public:
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    benchmark::DoNotOptimize(params);
    return S_OK;
  }
};

// A network's traffic: numeric devices of every width on 256 tags, and one
// packet in sixteen a text.
std::vector<std::vector<std::uint8_t>> Traffic() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 4096; ++i) {
    const auto tag = static_cast<std::uint8_t>(i % 256);
    const auto v = static_cast<std::uint8_t>(i * 37);
    std::vector<std::uint8_t> p{0, 0, 1, 3, 0x01, tag, 0, 0};
    if (i % 16 == 15) {
      p[7] = DT_STRING;
      for (int k = 0; k < 20; ++k) p.push_back(static_cast<std::uint8_t>('A' + (i + k) % 26));
    } else {
      switch (i % 4) {
        case 0: p[7] = DT_FLOAT, p.insert(p.end(), {0x42, 0xF6, v, 0x79}); break;
        case 1: p[7] = DT_INT32, p.insert(p.end(), {0x00, 0x01, v, 0x4E}); break;
        case 2: p[7] = DT_UINT16, p.insert(p.end(), {v, 0x40}); break;
        case 3: p[7] = DT_UINT8, p.push_back(v); break;
      }
    }
    p.insert(p.end(), {static_cast<std::uint8_t>(0xF0 + i % 8), 0x23, 0, 0});
    packets.push_back(std::move(p));
  }
  return packets;
}

void BM_ReceptionVsBareDecode(benchmark::State& state) {
  // The provider's creation copies the driver from the build tree's system
  // folder into a private temporary one.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("telquin-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  setenv("TMP", tmp.c_str(), 1);
  unsetenv("SystemRoot");
  IClassFactory* factory = nullptr;
  DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  _DataProvider* created = nullptr;
  if (!factory || FAILED(factory->CreateInstance(nullptr, IID__DataProvider,
                                                 reinterpret_cast<void**>(&created)))) {
    state.SkipWithError("no provider: is ZebDrv.dll in the build's bin folder?");
    return;
  }
  factory->Release();
  auto* dp = static_cast<DataProvider*>(created);
  // Registered as number 1 without opening a base station: only the packets
  // given here arrive.
  LONG number = 0;
  RegisterProvider(dp, &number);
  IdleSink sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  dp->FindConnectionPoint(DIID___DataProvider, &point);
  point->Advise(&sink, &cookie);

  const auto packets = Traffic();
  std::vector<std::uint8_t*> addresses;
  std::vector<std::int32_t> counts;
  for (const auto& p : packets) {
    addresses.push_back(const_cast<std::uint8_t*>(p.data()));
    counts.push_back(static_cast<std::int32_t>(p.size()));
  }
  std::u16string text;
  double sink_ns = 0, decode_ns = 0;
  for (auto _ : state) {
    const double t0 = ThreadNanoseconds();
    for (std::size_t i = 0; i < packets.size(); ++i) PacketCallback(&addresses[i], &counts[i], &number);
    const double t1 = ThreadNanoseconds();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::uint8_t buffer[kReceptionBufferSize] = {};
      std::memcpy(buffer, addresses[i], static_cast<std::size_t>(counts[i]));
      const PacketBytes bytes{buffer, 0, sizeof buffer};
      benchmark::DoNotOptimize(DecodePacketFields(bytes));
      benchmark::DoNotOptimize(DecodePacketValue(bytes, counts[i], text));
      benchmark::DoNotOptimize(text.data());
    }
    const double t2 = ThreadNanoseconds();
    sink_ns += t1 - t0;
    decode_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(packets.size());
  state.counters["sink_packets_per_s"] = n / sink_ns * 1e9;
  state.counters["decode_packets_per_s"] = n / decode_ns * 1e9;
  state.counters["sink_over_decode"] = sink_ns / decode_ns;

  point->Unadvise(cookie);
  point->Release();
  UnregisterProvider(number, dp);
  dp->Release();
  unsetenv("TMP");
  std::filesystem::remove_all(tmp);
}
BENCHMARK(BM_ReceptionVsBareDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
