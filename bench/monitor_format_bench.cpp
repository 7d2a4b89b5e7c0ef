// The monitor's cost of a record against the system call that writes it:
// formatting one record (CSV, JSON lines, line protocol) against one write(2)
// of the same bytes to a file, side by side in each round so that both see
// the same machine state. Records cycle through the value kinds the network
// sends (float, integer, string, binary). A second figure adds reading the
// value text into a typed value, the monitor's work per packet with a server
// that gives only the text; a third adds decoding the packet's value bytes,
// its work with the packet info.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tools/monitor/format.h"
#include "packet/record.h"

namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// Value texts as the library writes them; payloads padded to 117 characters.
std::vector<std::u16string> ValueTexts() {
  std::u16string text = u"Door open, \"north\" side";
  text.resize(117, u'\0');
  std::u16string binary;
  for (int i = 0; i < 42; ++i) binary += static_cast<char16_t>(i * 37 % 256);
  binary.resize(117, u'\0');
  return {u"21.53125", u"40000", text, u"-1.234568E+07", binary, u"0.0012340"};
}

// The same values as the packet sends them: (data type, value bytes).
std::vector<std::pair<int, std::string>> ValueBytes() {
  const auto big_endian = [](std::uint32_t bits, int size) {
    std::string bytes;
    for (int i = size - 1; i >= 0; --i) bytes += static_cast<char>(bits >> (8 * i) & 0xFF);
    return bytes;
  };
  std::string binary;
  for (int i = 0; i < 42; ++i) binary += static_cast<char>(i * 37 % 256);
  return {{4, big_endian(std::bit_cast<std::uint32_t>(21.53125f), 4)},
          {2, big_endian(40000, 2)},
          {5, "Door open, \"north\" side"},
          {3, big_endian(static_cast<std::uint32_t>(-12345678), 4)},
          {6, binary},
          {4, big_endian(std::bit_cast<std::uint32_t>(0.001234f), 4)}};
}

void BM_FormatVsWrite(benchmark::State& state, const char* name) {
  const auto texts = ValueTexts();
  const auto value_bytes = ValueBytes();
  std::vector<monitor::Record> records;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    monitor::Record r;
    r.time = std::chrono::system_clock::now();
    r.station = 1;
    r.tag = static_cast<std::uint16_t>(0x00A1 + i);
    r.value = monitor::ReadValue(texts[i]);
    r.status = 0;
    r.rssi = -61;
    r.link_quality = 87;
    records.push_back(r);
  }
  auto format = monitor::MakeFormat(name);
  // The bytes of each record, for the write(2) side.
  std::vector<std::string> lines;
  for (const auto& r : records) {
    std::string out;
    format->Packet(r, out);
    lines.push_back(out);
  }
  char path[] = "/tmp/monitor_format_bench.XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);

  constexpr int kRecordsPerRound = 600;
  std::string out;
  out.reserve(1024);
  double format_ns = 0, read_format_ns = 0, decode_format_ns = 0, write_ns = 0;
  auto format_records = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRecordsPerRound; ++i) {
      monitor::Record& r = records[static_cast<std::size_t>(i) % records.size()];
      r.time += std::chrono::microseconds(50);  // a new time stamp, a new second now and then
      out.clear();
      format->Packet(r, out);
      benchmark::DoNotOptimize(out.data());
    }
    format_ns += Nanoseconds(Clock::now() - start);
  };
  auto read_and_format_records = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRecordsPerRound; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) % records.size();
      monitor::Record& r = records[k];
      r.value = monitor::ReadValue(texts[k]);
      out.clear();
      format->Packet(r, out);
      benchmark::DoNotOptimize(out.data());
    }
    read_format_ns += Nanoseconds(Clock::now() - start);
  };
  auto decode_and_format_records = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRecordsPerRound; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) % records.size();
      monitor::Record& r = records[k];
      r.value = monitor::DecodeValue(value_bytes[k].first, value_bytes[k].second);
      out.clear();
      format->Packet(r, out);
      benchmark::DoNotOptimize(out.data());
    }
    decode_format_ns += Nanoseconds(Clock::now() - start);
  };
  auto write_records = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRecordsPerRound; ++i) {
      const std::string& line = lines[static_cast<std::size_t>(i) % lines.size()];
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    write_ns += Nanoseconds(Clock::now() - start);
  };
  int turn = 0;  // taking turns, so that none always runs after another
  for (auto _ : state) {
    switch (turn++ % 4) {
      case 0: format_records(); write_records(); read_and_format_records(); decode_and_format_records(); break;
      case 1: write_records(); read_and_format_records(); decode_and_format_records(); format_records(); break;
      case 2: read_and_format_records(); decode_and_format_records(); format_records(); write_records(); break;
      default: decode_and_format_records(); format_records(); write_records(); read_and_format_records(); break;
    }
    // The file stays small, as a pipe would.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) state.SkipWithError("truncate");
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations()) * kRecordsPerRound;
  state.counters["format_ns"] = format_ns / n;
  state.counters["read_format_ns"] = read_format_ns / n;
  state.counters["decode_format_ns"] = decode_format_ns / n;
  state.counters["write_ns"] = write_ns / n;
  // Formatting a record against writing its bytes: aim <= 2.
  state.counters["format_over_write"] = format_ns / write_ns;
  state.counters["read_format_over_write"] = read_format_ns / write_ns;
  state.counters["decode_format_over_write"] = decode_format_ns / write_ns;
}
BENCHMARK_CAPTURE(BM_FormatVsWrite, csv, "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatVsWrite, json, "json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatVsWrite, influx, "influx")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
