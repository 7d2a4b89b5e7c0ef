// The main window's packet handler and its tag list, each beside a baseline
// measured in the same run:
// - packets of the viewed tag with logging on, against writing the same log
//   lines alone (the part of the work the handler cannot avoid);
// - the whole road from the simulated network's flood device through the
//   library and COM to the window with logging on, against the same flood
//   with logging off, with how late a 50 ms UI timer fires meanwhile;
// - the same flood with the trend and tags window open (its plot and table
//   refreshed twice a second), against the flood with it closed;
// - listing 65,536 new tags through the handler, against adding 65,536
//   entries to a bare list widget.
// Runs on the offscreen platform unless another is chosen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <dlfcn.h>
#include <QListWidget>
#include <QTemporaryDir>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <memory>

#include "viewer/FileModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/MainFrm.h"
#include "viewer/Seams.h"
#include "viewer/views/ViewsWindow.h"

namespace {

using Clock = std::chrono::steady_clock;
// A double-based duration counts in whole seconds by default and keeps the fraction, so 1500 ms
// becomes 1.5.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The arguments of one handler call, with defaults so that a caller sets only the tag and the
// value.
struct Packet {
  unsigned char base = 1, status = 0;
  telquin::LONG tag = 0;
  QString value;
  telquin::SHORT rssi = -40, cv = 60;
  bool batt = false, error = false;
};

// Calls the handler directly, so neither the library, COM nor the event loop has a share in times
// taken around it.
void Send(MainFrm& frm, Packet& p) {
  frm.DP_PacketArrived(p.base, p.tag, p.value, p.status, p.rssi, p.cv, p.batt, p.error);
}

// A window viewing tag 0x00A1 with 2 places and a log open in `dir`.
std::unique_ptr<MainFrm> LoggingWindow(const QTemporaryDir& dir) {
  // This path is shared by the whole process, so it is pointed into the caller's directory before
  // the window exists. The directory must outlive the window and the log.
  orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
  orvian::InitDecimalSeparator();
  auto frm = std::make_unique<MainFrm>();
  Packet first;
  first.tag = 0xA1;
  first.value = QStringLiteral("1");
  Send(*frm, first);
  frm->findChild<QComboBox*>(QStringLiteral("dddPlaces"))->setCurrentIndex(2);
  // Answers the save dialog in place of a user. The handler holds a reference to `dir`, so it is
  // taken out again straight after the click that needs it.
  orvian::SetSaveDialogHandler(
      [&](const orvian::SaveDialogRequest&) { return dir.path() + QStringLiteral("/log.csv"); });
  frm->cbLog_Click();
  orvian::SetSaveDialogHandler({});
  return frm;
}

void BM_ViewedPacketsWithLogging(benchmark::State& state) {
  QTemporaryDir dir;
  std::unique_ptr<MainFrm> frm = LoggingWindow(dir);
  // Without an open log the comparison would mean nothing, so the run is reported as failed
  // instead.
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
    // Handler and baseline run back to back in each iteration, so a slow spell of the machine or
    // disk tends to touch both and disturb their ratio less.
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
    // Only the handler's share is reported as the benchmark's time; the baseline appears in the
    // counters alone.
    state.SetIterationTime(Seconds(t1 - t0));
  }
  orvian::CloseLog();
  state.counters["packets_per_s"] = benchmark::Counter(double(packets) / handler);
  state.counters["log_lines_per_s"] = benchmark::Counter(double(packets) / baseline);
  // A ratio of summed times: 0.30 s in the handler against 0.20 s of bare log lines gives 1.5.
  state.counters["handler_vs_log_only"] = benchmark::Counter(handler / baseline);
}
BENCHMARK(BM_ViewedPacketsWithLogging)->UseManualTime()->Unit(benchmark::kMillisecond);

// A default-constructed value means failure: `ok` turns true only after a complete run, and
// callers check it before using the rates.
struct FloodRun {
  double handled_per_s = 0;
  double worst_timer_late_ms = 0;
  bool ok = false;
};

// One window on the real library and the simulated network, whose only
// device is the flood device at `rate` a second, run for `seconds`.
FloodRun Flood(int rate, double seconds, bool logging, bool views = false) {
  QTemporaryDir dir;
  const QString network = dir.path() + QStringLiteral("/network.ini");
  QFile file(network);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write(QStringLiteral("[Network]\nDefaults=0\n[Flood]\nTag=0xF100\nID=0x10F100\n"
                            "Type=int32\nShape=counter\nMin=0\nMax=2147483647\nStep=1\n"
                            "Enabled=1\nRate=%1\n").arg(rate).toUtf8());
  // Closing flushes the description to disk before the driver reads it, which happens when the
  // station is opened.
  file.close();
  QDir(dir.path()).mkpath(QStringLiteral("tmp"));
  // The environment must be in place before Form_Load below brings up the station.
  qputenv("ZEBDRV_NETWORK", network.toUtf8());
  qputenv("TMP", (dir.path() + QStringLiteral("/tmp")).toUtf8());
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  // The hooks belong to the class, not to one window, so they are reset for each run before the
  // closing wait is replaced by one that returns at once.
  MainFrm::ResetHooks();
  MainFrm::hooks().closingWait = [] {};
  FloodRun run;
  {
    MainFrm frm;
    if (frm.Form_Load() != MainFrm::LoadResult::Ready) return {};
    QElapsedTimer wait;
    wait.start();
    // Packets reach the window through the event loop, so it is pumped by hand, at most about 10
    // ms a turn, until the flood's tag is the viewed one or 3 s have passed.
    while (frm.currentTag() != 0xF100 && wait.elapsed() < 3000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (frm.currentTag() != 0xF100) return {};
    if (logging) {
      orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest&) {
        return dir.path() + QStringLiteral("/flood.csv");
      });
      frm.cbLog_Click();
      orvian::SetSaveDialogHandler({});
      if (!orvian::Logging) return {};
    }
    if (views) frm.views()->open();
    // A UI timer alongside: how late does it fire while the flood runs?
    QTimer probe;
    // Qt's default coarse timer may stray by 5 percent, 2.5 ms here, which would pass for lateness
    // caused by the flood.
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(50);
    QElapsedTimer since;
    qint64 last = 0, worst = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = since.elapsed();
      // Lateness is taken from the previous firing: firings at 100 and 163 ms give 163 - 100 - 50
      // = 13 ms. An early firing gives a negative figure, which the maximum ignores.
      worst = std::max(worst, now - last - 50);
      last = now;
    });
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    // The count already includes packets from the waiting phase, so only the difference from here
    // on is used.
    const long long before = frm.viewedPackets();
    since.start();
    probe.start();
    loop.exec();
    // The quitting timer runs in the same busy loop and can itself be late, so the rate uses the
    // time really spent: 60,000 packets in 3.2 s make 18,750 a second, not 20,000.
    const double elapsed = since.elapsed() / 1000.0;
    run.handled_per_s = double(frm.viewedPackets() - before) / elapsed;
    run.worst_timer_late_ms = double(worst);
    run.ok = true;
    frm.close();
  }
  qunsetenv("ZEBDRV_NETWORK");
  return run;
}

// Registers Telquin in a private store, as the run command does.
bool RegisterTelquin(QTemporaryDir& store) {
  // The variable stays set after the return because the floods need the registration; the caller
  // keeps `store` alive and unsets it when done.
  qputenv("COM_REGISTRY", (store.path() + QStringLiteral("/registry.ini")).toUtf8());
  qunsetenv("SystemRoot");
  const QByteArray server = (QCoreApplication::applicationDirPath() + "/libTelquin.so").toUtf8();
  void* library = dlopen(server.constData(), RTLD_NOW);
  // A library that does not load and a missing entry point both leave `reg` null, which the return
  // below turns into false. The entry point answers 0 on success.
  auto reg = library ? reinterpret_cast<int (*)()>(dlsym(library, "DllRegisterServer")) : nullptr;
  return reg && reg() == 0;
}

void BM_FloodThroughTheLibrary(benchmark::State& state) {
  QTemporaryDir store;
  if (!RegisterTelquin(store)) {
    state.SkipWithError("Telquin could not be registered");
    return;
  }
  const int rate = int(state.range(0));
  FloodRun with_log, without_log;
  for (auto _ : state) {
    with_log = Flood(rate, 3.0, true);
    without_log = Flood(rate, 3.0, false);
    // Leaves the loop rather than the function, so COM_REGISTRY is still unset at the end.
    if (!with_log.ok || !without_log.ok) {
      state.SkipWithError("the flood did not reach the window");
      break;
    }
    // The nominal length of one flood, not a measurement; the results are in the counters.
    state.SetIterationTime(3.0);
  }
  state.counters["offered_per_s"] = benchmark::Counter(rate);
  state.counters["handled_per_s_logging"] = benchmark::Counter(with_log.handled_per_s);
  state.counters["handled_per_s_no_log"] = benchmark::Counter(without_log.handled_per_s);
  state.counters["logging_vs_no_log"] =
      benchmark::Counter(without_log.handled_per_s > 0
                             ? with_log.handled_per_s / without_log.handled_per_s
                             : 0);
  state.counters["timer_late_ms_logging"] = benchmark::Counter(with_log.worst_timer_late_ms);
  state.counters["timer_late_ms_no_log"] = benchmark::Counter(without_log.worst_timer_late_ms);
  qunsetenv("COM_REGISTRY");
}
// Logging is off in both floods, so the open views are the only setting that differs.
void BM_FloodWithViewsOpen(benchmark::State& state) {
  QTemporaryDir store;
  if (!RegisterTelquin(store)) {
    state.SkipWithError("Telquin could not be registered");
    return;
  }
  const int rate = int(state.range(0));
  FloodRun open, closed;
  for (auto _ : state) {
    open = Flood(rate, 3.0, false, true);
    closed = Flood(rate, 3.0, false, false);
    if (!open.ok || !closed.ok) {
      state.SkipWithError("the flood did not reach the window");
      break;
    }
    state.SetIterationTime(3.0);
  }
  state.counters["offered_per_s"] = benchmark::Counter(rate);
  state.counters["handled_per_s_views_open"] = benchmark::Counter(open.handled_per_s);
  state.counters["handled_per_s_views_closed"] = benchmark::Counter(closed.handled_per_s);
  state.counters["views_open_vs_closed"] =
      benchmark::Counter(closed.handled_per_s > 0 ? open.handled_per_s / closed.handled_per_s : 0);
  state.counters["timer_late_ms_views_open"] = benchmark::Counter(open.worst_timer_late_ms);
  state.counters["timer_late_ms_views_closed"] = benchmark::Counter(closed.worst_timer_late_ms);
  qunsetenv("COM_REGISTRY");
}
BENCHMARK(BM_FloodWithViewsOpen)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One iteration already takes two floods of 3 s each, so the count is fixed at one for each rate.
BENCHMARK(BM_FloodThroughTheLibrary)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ListingNewTags(benchmark::State& state) {
  QTemporaryDir dir;
  orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
  constexpr int kTags = 65536;
  double window = 0, bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frm = std::make_unique<MainFrm>();
    QListWidget list;
    // Spares the bare list from working out a size for each row, which keeps the baseline low.
    list.setUniformItemSizes(true);
    Packet p;
    p.value = QStringLiteral("1");
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    // Runs from 65535 down to 0 without repeats, so each packet brings a tag this window has not
    // yet been sent.
    for (int tag = kTags - 1; tag >= 0; --tag) {
      p.tag = tag;
      Send(*frm, p);
    }
    const Clock::time_point t1 = Clock::now();
    // Making the tag's text is part of the baseline too.
    for (int tag = kTags - 1; tag >= 0; --tag) list.addItem(MainFrm::TagText(tag));
    const Clock::time_point t2 = Clock::now();
    window += Seconds(t1 - t0);
    bare += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
    state.PauseTiming();
    // The filled window is destroyed while the timer is paused; the manual time was already set
    // above.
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
  // Must come before QApplication, which loads the platform plugin as it is constructed. A
  // platform already named in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt takes its own options out of argc and argv first, and the benchmark library then parses
  // what is left.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
