// Appending a line to the CSV log against a plain write(2) of a line of the
// same length to a file of its own, measured side by side in each round so
// that both see the same machine state. Both make one system call per line;
// the difference is the cost of the line itself (elapsed time, value, time
// stamp, code page).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <string>

#include "viewer/FileModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/Seams.h"

namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_LogLineVsPlainWrite(benchmark::State& state) {
  QTemporaryDir dir;
  orvian::ConfigFile = dir.filePath(QStringLiteral("config.ini"));
  const QString log_path = dir.filePath(QStringLiteral("log.csv"));
  orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest&) { return log_path; });
  orvian::InitDecimalSeparator();
  orvian::ToggleLog(QStringLiteral("log.csv"));
  if (!orvian::Logging) {
    state.SkipWithError("the log could not be started");
    return;
  }
  const std::string plain_path = dir.filePath(QStringLiteral("plain.csv")).toStdString();
  const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A line as long as the log's: "1234,12.5,<a long date and time>:345\r\n".
  const std::string line = "1234,12.5,Wednesday, 16 December 2026 12:44:26:345\r\n";

  constexpr int kLinesPerRound = 200;
  const QString value = QStringLiteral("12.5");
  double log_ns = 0, write_ns = 0;
  auto log_lines = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLinesPerRound; ++i) orvian::AppendLogLine(value);
    log_ns += Nanoseconds(Clock::now() - start);
  };
  auto plain_lines = [&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLinesPerRound; ++i)
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    write_ns += Nanoseconds(Clock::now() - start);
  };
  bool log_first = true;  // taking turns, so that neither always runs second
  for (auto _ : state) {
    if (log_first) {
      log_lines();
      plain_lines();
    } else {
      plain_lines();
      log_lines();
    }
    log_first = !log_first;
  }
  ::close(fd);
  orvian::CloseLog();
  const double lines = static_cast<double>(state.iterations()) * kLinesPerRound;
  state.counters["log_lines_per_s"] = lines / (log_ns / 1e9);
  state.counters["write_lines_per_s"] = lines / (write_ns / 1e9);
  // Lines per second of the log as a share of the plain loop's: aim >= 0.8.
  state.counters["log_over_write"] = write_ns / log_ns;
  orvian::SetSaveDialogHandler({});
}
BENCHMARK(BM_LogLineVsPlainWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the log's default folder is the program's
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
