// The main window's packet handler and its tag list, each beside a baseline
// measured in the same run:
// - packets of the viewed tag with logging on, against writing the same log
//   lines alone (the part of the work the handler cannot avoid);
// - listing 65,536 new tags through the handler, against adding 65,536
//   entries to a bare list widget.
// Runs on the offscreen platform unless another is chosen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "viewer/FileModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/MainFrm.h"
#include "viewer/Seams.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Packet {
  unsigned char base = 1, status = 0;
  telquin::LONG tag = 0;
  QString value;
  telquin::SHORT rssi = -40, cv = 60;
  bool batt = false, error = false;
};

void Send(MainFrm& frm, Packet& p) {
  frm.DP_PacketArrived(p.base, p.tag, p.value, p.status, p.rssi, p.cv, p.batt, p.error);
}

// A window viewing tag 0x00A1 with 2 places and a log open in `dir`.
std::unique_ptr<MainFrm> LoggingWindow(const QTemporaryDir& dir) {
  orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
  orvian::InitDecimalSeparator();
  auto frm = std::make_unique<MainFrm>();
  Packet first;
  first.tag = 0xA1;
  first.value = QStringLiteral("1");
  Send(*frm, first);
  frm->findChild<QComboBox*>(QStringLiteral("dddPlaces"))->setCurrentIndex(2);
  orvian::SetSaveDialogHandler(
      [&](const orvian::SaveDialogRequest&) { return dir.path() + QStringLiteral("/log.csv"); });
  frm->cbLog_Click();
  orvian::SetSaveDialogHandler({});
  return frm;
}

void BM_ViewedPacketsWithLogging(benchmark::State& state) {
  QTemporaryDir dir;
  std::unique_ptr<MainFrm> frm = LoggingWindow(dir);
  if (!orvian::Logging) {
    state.SkipWithError("the log did not open");
    return;
  }
  const QString values[] = {QStringLiteral("12.5"), QStringLiteral("12.75"),
                            QStringLiteral("-3.125"), QStringLiteral("100")};
  constexpr int kPerRound = 1000;
  Packet p;
  p.tag = 0xA1;
  double handler = 0, baseline = 0;
  std::int64_t packets = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      p.value = values[i & 3];
      Send(*frm, p);
    }
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) orvian::AppendLogLine(values[i & 3]);
    const Clock::time_point t2 = Clock::now();
    handler += Seconds(t1 - t0);
    baseline += Seconds(t2 - t1);
    packets += kPerRound;
    state.SetIterationTime(Seconds(t1 - t0));
  }
  orvian::CloseLog();
  state.counters["packets_per_s"] = benchmark::Counter(double(packets) / handler);
  state.counters["log_lines_per_s"] = benchmark::Counter(double(packets) / baseline);
  state.counters["handler_vs_log_only"] = benchmark::Counter(handler / baseline);
}
BENCHMARK(BM_ViewedPacketsWithLogging)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListingNewTags(benchmark::State& state) {
  QTemporaryDir dir;
  orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
  constexpr int kTags = 65536;
  double window = 0, bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frm = std::make_unique<MainFrm>();
    QListWidget list;
    list.setUniformItemSizes(true);
    Packet p;
    p.value = QStringLiteral("1");
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    for (int tag = kTags - 1; tag >= 0; --tag) {
      p.tag = tag;
      Send(*frm, p);
    }
    const Clock::time_point t1 = Clock::now();
    for (int tag = kTags - 1; tag >= 0; --tag) list.addItem(MainFrm::TagText(tag));
    const Clock::time_point t2 = Clock::now();
    window += Seconds(t1 - t0);
    bare += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
    state.PauseTiming();
    frm.reset();
    state.ResumeTiming();
  }
  const double rounds = double(state.iterations());
  state.counters["seconds_for_65536"] = benchmark::Counter(window / rounds);
  state.counters["bare_list_seconds"] = benchmark::Counter(bare / rounds);
  state.counters["window_vs_bare_list"] = benchmark::Counter(window / bare);
}
BENCHMARK(BM_ListingNewTags)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
