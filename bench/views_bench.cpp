// The views' history and plot, each beside a baseline measured in the same run:
// - appending to a tag's ring of samples (the aim: 10 million points a
//   second), against storing the same samples into a plain array, and the
//   table's whole packet intake (record read from the received bytes or the
//   value text, row updated, ring appended) against ring appends alone;
// - repainting a plot 1,000 pixels wide that holds 1,000,000 points (an hour
//   at 278 a second), cold (decimated afresh) and live (a quarter second of
//   new points, the window moved on, as the window's refresh does), against
//   the same plot holding 2,000 points, and against drawing a 2,000-point
//   polyline alone (the aim: the live repaint at most twice the polyline);
// - the window's packet intake with a 10,000-tag catalogue and alarms on,
//   against the same without a catalogue (the aim: at most 1.2 times);
// - a recording of 10,000,000 packets opened (indexed, read into rings and
//   its whole span drawn), against reading the file's bytes alone (the aim:
//   the whole in at most 2 s, the counter open_s), and a zoom or pan step
//   over it repainted, against the 2,000-point polyline (the aim: at most
//   twice).
// Runs on the offscreen platform unless another is chosen.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "driver/replay/recording.h"
#include "viewer/views/RecordingSource.h"

#include "bench/measure.h"
#include "library/TelquinCatalogue.h"
#include "packet/alarms.h"
#include "packet/catalogue.h"
#include "packet/layout.h"
#include "packet/record.h"
#include "viewer/views/SampleRing.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"

namespace {

using orvian::views::Sample;
using orvian::views::SampleRing;
using orvian::views::TagTableModel;
using orvian::views::TrendPlot;
using telquin::bench::Clock;
using telquin::bench::Seconds;

constexpr double kNow = 1'700'000'000;

void BM_RingAppend(benchmark::State& state) {
  constexpr int kPoints = 10'000'000;
  SampleRing ring;  // a million and more: it wraps ten times
  std::vector<Sample> plain(SampleRing::DefaultCapacity);
  double ringTime = 0, plainTime = 0;
  double t = kNow;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kPoints; ++i) ring.append(t + i * 1e-4, double(i & 1023));
    const Clock::time_point t1 = Clock::now();
    std::size_t at = 0;
    for (int i = 0; i < kPoints; ++i) {
      plain[at] = {t + i * 1e-4, double(i & 1023)};
      if (++at == plain.size()) at = 0;
    }
    benchmark::DoNotOptimize(plain.data());
    const Clock::time_point t2 = Clock::now();
    t += kPoints * 1e-4;
    ringTime += Seconds(t1 - t0);
    plainTime += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  const double points = double(kPoints) * double(state.iterations());
  state.counters["points_per_s"] = benchmark::Counter(points / ringTime);
  state.counters["plain_store_per_s"] = benchmark::Counter(points / plainTime);
  state.counters["ring_vs_plain_store"] = benchmark::Counter(ringTime / plainTime);
}
BENCHMARK(BM_RingAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Packets of 16 tags, as the library delivers them (received bytes, the
// signal and CV after a four-byte value): a float, two int32 and a uint8.
struct Received {
  std::uint8_t bytes[16];
  long length;
};
std::vector<Received> ReceivedPackets() {
  const std::vector<std::uint8_t> values[] = {{0x41, 0x48, 0x00, 0x00},  // float 12.5
                                              {0xFF, 0xFF, 0xFF, 0xFD},  // int32 -3
                                              {0x00, 0xBC, 0x61, 0x4E},  // int32 12345678
                                              {0x64}};                   // uint8 100
  std::vector<Received> packets;
  for (int i = 0; i < 16; ++i) {
    for (int v = 0; v < 4; ++v) {
      Received r{{0, 0, 1, 3, 0, std::uint8_t(0xA0 + i), 0, std::uint8_t(v == 0 ? 4 : v == 3 ? 1 : 3)}, 0};
      std::size_t at = 8;
      for (std::uint8_t b : values[v]) r.bytes[at++] = b;
      r.bytes[at++] = 0xEB;  // -40 dBm
      r.bytes[at++] = 60;
      r.length = long(at + 2);
      packets.push_back(r);
    }
  }
  return packets;
}

// The table's whole packet intake (record read, row updated, ring appended)
// against ring appends alone. `feed` hands packet i to the model at `now`.
template <typename Feed>
void MeasureIntake(benchmark::State& state, Feed feed) {
  constexpr int kPackets = 1'000'000;
  SampleRing ring;
  double intake = 0, append = 0, t = kNow;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kPackets; ++i) feed(i, t + i * 2e-5);
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kPackets; ++i) ring.append(t + i * 2e-5, double(i & 3));
    const Clock::time_point t2 = Clock::now();
    t += kPackets * 2e-5;
    intake += Seconds(t1 - t0);
    append += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  const double packets = double(kPackets) * double(state.iterations());
  state.counters["packets_per_s"] = benchmark::Counter(packets / intake);
  state.counters["intake_vs_ring_append"] = benchmark::Counter(intake / append);
}

// As the main window feeds the table from the library: each packet's bytes.
void BM_TablePacketIntake(benchmark::State& state) {
  TagTableModel model;
  const std::vector<Received> packets = ReceivedPackets();
  MeasureIntake(state, [&](int i, double now) {
    const Received& r = packets[std::size_t(i) % packets.size()];
    model.PacketArrived(packet::PacketBytes{r.bytes, 0, std::size_t(r.length)}, r.length, now);
  });
}
BENCHMARK(BM_TablePacketIntake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// From a provider without the bytes: the same values as their value texts.
void BM_TablePacketIntakeText(benchmark::State& state) {
  TagTableModel model;
  const QString values[] = {QStringLiteral("12.50000"), QStringLiteral("-3"), QStringLiteral("1.234568E+07"),
                            QStringLiteral("100")};
  MeasureIntake(state, [&](int i, double now) {
    model.PacketArrived(0xA0 + (i & 15), values[i & 3], -40, 60, false, false, now);
  });
}
BENCHMARK(BM_TablePacketIntakeText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A provider's catalogue for the views, as the provider answers it: the
// meaning of each tag from a catalogue, and with each packet the packet
// core's alarm engine run on it (the provider's own work for every packet,
// counted in the views' intake here so the figure is the whole path).
class CatalogueProvider final : public telquin::ITelquinCatalogue {
 public:
  explicit CatalogueProvider(packet::Catalogue catalogue) : catalogue_(std::move(catalogue)) { alarms_.Use(catalogue_); }
  void Observe(const packet::PacketBytes& bytes, long length, double now) {
    packet::ReadRecord(bytes, length, packet::TextEncodingSetting(), record_);
    record_.time = Time(now);
    alarms_.Observe(record_, waiting_);
  }
  telquin::HRESULT QueryInterface(const telquin::GUID&, void** out) override {
    *out = nullptr;
    return telquin::E_NOINTERFACE;
  }
  telquin::ULONG AddRef() override { return 2; }
  telquin::ULONG Release() override { return 1; }
  telquin::HRESULT CatalogueVersion(telquin::ULONG* version) override {
    *version = 1;
    return telquin::S_OK;
  }
  telquin::HRESULT CatalogueText(telquin::BYTE*, telquin::LONG, telquin::LONG* length) override {
    *length = telquin::LONG(catalogue_.Size());  // only whether it names tags is asked
    return telquin::S_FALSE;
  }
  telquin::HRESULT TagMeaning(telquin::LONG tag, telquin::TelquinMeaning* out) override {
    *out = {};
    out->scale = 1;
    const packet::Meaning* m = catalogue_.Find(std::uint16_t(tag));
    if (!m) return telquin::S_FALSE;
    out->present = telquin::TELQUIN_MEANING_SCALE | telquin::TELQUIN_MEANING_LOW | telquin::TELQUIN_MEANING_HIGH;
    out->scale = m->scale.value_or(1);
    out->low = m->low.value_or(0);
    out->high = m->high.value_or(0);
    return telquin::S_OK;
  }
  telquin::HRESULT TakeAlarmChanges(telquin::TelquinAlarm*, telquin::LONG, telquin::LONG* count) override {
    *count = 0;
    taken_ += waiting_.size();
    waiting_.clear();
    return telquin::S_OK;
  }
  telquin::HRESULT ActiveAlarms(telquin::TelquinAlarm*, telquin::LONG, telquin::LONG* count) override {
    *count = 0;
    return telquin::S_OK;
  }

 private:
  static packet::Time Time(double seconds) {
    return packet::Time(std::chrono::duration_cast<packet::Time::duration>(std::chrono::duration<double>(seconds)));
  }
  packet::Catalogue catalogue_;
  packet::Alarms alarms_;
  packet::Record record_;
  std::vector<packet::AlarmChange> waiting_;
  std::size_t taken_ = 0;
};

// 10,000 tags from 0x0100 on, and the 16 the packets carry, each scaled,
// named, with a unit and limits the values stay within.
packet::Catalogue TenThousandTags() {
  // Piece by piece: GCC 12 warns falsely of an overlap on "x" + string&&.
  std::string text;
  const auto section = [&](int tag, const char* keys) {
    text += '[';
    text += packet::TagText(std::uint16_t(tag));
    text += "]\n";
    text += keys;
  };
  for (int tag = 0x0100; tag < 0x0100 + 10'000 - 16; ++tag) {
    section(tag, "Name=Tag\nUnit=m\nScale=0.01\nPlaces=2\nLow=-1e9\nHigh=1e9\n");
  }
  for (int tag = 0xA0; tag < 0xB0; ++tag) {
    section(tag, "Name=Level\nUnit=m\nScale=0.01\nPlaces=2\nLow=-1e9\nHigh=1e9\nHysteresis=0.05\nStaleSeconds=30\n");
  }
  std::vector<std::string> problems;
  return packet::Catalogue::Parse(text, "bench", problems);
}

// The window's intake of a packet with a 10,000-tag catalogue and alarms on
// (meanings read from it, the alarm changes taken after each packet) against
// the same window without a catalogue, in one run: with_vs_without, the
// aim at most 1.2. The provider's own work per packet, its alarm engine run
// on the packet (here by the stand-in, as the provider does), is measured
// apart and added in engine_with_vs_without: the whole client path.
void BM_ViewsIntakeWithCatalogue(benchmark::State& state) {
  constexpr int kPackets = 500'000;
  const std::vector<Received> packets = ReceivedPackets();
  CatalogueProvider provider(TenThousandTags());
  double t = kNow;
  orvian::views::ViewsWindow with(nullptr, [] { return 0xA0; }), without(nullptr, [] { return 0xA0; });
  with.setClock([&] { return t; });
  without.setClock([&] { return t; });
  with.setCatalogue(&provider);
  double withTime = 0, withoutTime = 0, engineTime = 0;
  const auto bytesOf = [&](int i) {
    const Received& r = packets[std::size_t(i) % packets.size()];
    return packet::PacketBytes{r.bytes, 0, std::size_t(r.length)};
  };
  const auto lengthOf = [&](int i) { return packets[std::size_t(i) % packets.size()].length; };
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      provider.Observe(bytesOf(i), lengthOf(i), t += 2e-5);
    }
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      t += 2e-5;
      with.PacketArrived(bytesOf(i), lengthOf(i));
    }
    const Clock::time_point t2 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      t += 2e-5;
      without.PacketArrived(bytesOf(i), lengthOf(i));
    }
    const Clock::time_point t3 = Clock::now();
    engineTime += Seconds(t1 - t0);
    withTime += Seconds(t2 - t1);
    withoutTime += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t2 - t1));
  }
  const double done = double(kPackets) * double(state.iterations());
  state.counters["packets_per_s"] = benchmark::Counter(done / withTime);
  state.counters["with_vs_without"] = benchmark::Counter(withTime / withoutTime);
  state.counters["engine_with_vs_without"] = benchmark::Counter((withTime + engineTime) / withoutTime);
}
BENCHMARK(BM_ViewsIntakeWithCatalogue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A plot whose drawing area is 1,000 pixels wide.
void Size(TrendPlot& plot) {
  plot.resize(1100, 320);
  QImage probe(plot.size(), QImage::Format_RGB32);
  plot.render(&probe);
  plot.resize(plot.width() + (1000 - plot.plotArea().width()), plot.height());
  plot.render(&probe);
}

void Fill(SampleRing& ring, int points, double span, double end) {
  const double step = span / points;
  for (int i = 0; i < points; ++i) {
    const double t = end - span + i * step;
    ring.append(t, 50 + 30 * std::sin(t / 60) + (i % 7919 == 0 ? 40 : 0) + (i % 13) * 0.5);
  }
}

void BM_PlotRepaint(benchmark::State& state) {
  constexpr double kSpan = 3600;
  double now = kNow;
  SampleRing big(std::size_t(1) << 21), small;
  Fill(big, 1'000'000, kSpan, now);
  Fill(small, 2000, kSpan, now);
  TrendPlot plot, plotSmall;
  for (TrendPlot* p : {&plot, &plotSmall}) {
    p->setClock([&] { return now; });
    p->setSpan(kSpan);
    Size(*p);
  }
  plot.setTraces({{0xA1, &big, 0, 2}});
  plotSmall.setTraces({{0xA1, &small, 0, 2}});
  QImage target(plot.size(), QImage::Format_RGB32);
  if (plot.plotArea().width() != 1000) {
    state.SkipWithError("the plot is not 1,000 pixels wide");
    return;
  }
  // The polyline the decimation leaves: two points a column.
  std::vector<QPointF> line(2000);
  for (int i = 0; i < 2000; ++i) line[std::size_t(i)] = QPointF(60 + i / 2, 20 + (i % 2 ? 200 : 100) + 50 * std::sin(i / 60.0));
  const QPen pen(QColor(0, 128, 0), 1);

  double cold = 0, live = 0, small2000 = 0, polyline = 0;
  const int perSecond = 1'000'000 / 3600;
  for (auto _ : state) {
    // Cold: decimated afresh.
    plot.setTraces({});
    plot.setTraces({{0xA1, &big, 0, 2}});
    Clock::time_point t0 = Clock::now();
    plot.render(&target);
    Clock::time_point t1 = Clock::now();
    cold += Seconds(t1 - t0);
    // Live: a quarter second later, with its new points.
    for (int i = 0; i < perSecond / 4; ++i) big.append(now + i * (0.25 / (perSecond / 4)), 50);
    now += 0.25;
    plot.refresh();
    t0 = Clock::now();
    plot.render(&target);
    t1 = Clock::now();
    live += Seconds(t1 - t0);
    state.SetIterationTime(Seconds(t1 - t0));
    // The same plot holding 2,000 points.
    plotSmall.setTraces({});
    plotSmall.setTraces({{0xA1, &small, 0, 2}});
    t0 = Clock::now();
    plotSmall.render(&target);
    t1 = Clock::now();
    small2000 += Seconds(t1 - t0);
    // A 2,000-point polyline alone, on a cleared picture of the same size.
    t0 = Clock::now();
    {
      target.fill(QColor(0xE1, 0xF1, 0xC6));
      QPainter p(&target);
      p.setPen(pen);
      p.drawPolyline(line.data(), int(line.size()));
    }
    t1 = Clock::now();
    polyline += Seconds(t1 - t0);
  }
  const double n = double(state.iterations());
  state.counters["cold_ms"] = benchmark::Counter(cold / n * 1e3);
  state.counters["live_ms"] = benchmark::Counter(live / n * 1e3);
  state.counters["plot_2000_points_ms"] = benchmark::Counter(small2000 / n * 1e3);
  state.counters["polyline_2000_ms"] = benchmark::Counter(polyline / n * 1e3);
  state.counters["live_vs_polyline"] = benchmark::Counter(live / polyline);
  state.counters["cold_vs_polyline"] = benchmark::Counter(cold / polyline);
  state.counters["live_vs_plot_2000"] = benchmark::Counter(live / small2000);
  state.counters["cold_vs_plot_2000"] = benchmark::Counter(cold / small2000);
}
BENCHMARK(BM_PlotRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The polyline baseline: 2,000 points on a cleared picture of `size`.
double PolylineSeconds(QImage& target, int times) {
  std::vector<QPointF> line(2000);
  for (int i = 0; i < 2000; ++i) line[std::size_t(i)] = QPointF(60 + i / 2, 20 + (i % 2 ? 200 : 100) + 50 * std::sin(i / 60.0));
  const QPen pen(QColor(0, 128, 0), 1);
  const Clock::time_point t0 = Clock::now();
  for (int k = 0; k < times; ++k) {
    target.fill(QColor(0xE1, 0xF1, 0xC6));
    QPainter p(&target);
    p.setPen(pen);
    p.drawPolyline(line.data(), int(line.size()));
  }
  return Seconds(Clock::now() - t0) / times;
}

// 10,000,000 packets, 1 ms apart: a float sine (00A1) and a uint16 counter
// (00A3) in turn, written into the temporary folder.
std::string TenMillionPacketRecording() {
  std::string path = (QDir::tempPath() + QStringLiteral("/views_bench_%1.tqrec").arg(QCoreApplication::applicationPid())).toStdString();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return {};
  std::vector<std::uint8_t> out;
  zebreplay::Header header;
  header.start_us = std::int64_t(kNow) * 1'000'000;
  zebreplay::AppendHeader(header, out);
  std::uint8_t packet[16] = {0, 0, 1, 3, 0, 0xA1, 0, 4};
  for (int i = 0; i < 10'000'000; ++i) {
    std::size_t length;
    if (i % 2 == 0) {
      const float v = float(20 + 5 * std::sin(i * 1e-5) + (i % 99991 == 0 ? 30 : 0));
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      packet[5] = 0xA1;
      packet[7] = 4;
      for (int b = 0; b < 4; ++b) packet[8 + b] = std::uint8_t(bits >> (24 - 8 * b));
      length = 16;
    } else {
      packet[5] = 0xA3;
      packet[7] = 2;
      packet[8] = std::uint8_t(i >> 8);
      packet[9] = std::uint8_t(i);
      length = 14;
    }
    zebreplay::AppendRecord(zebreplay::Kind::kPacket, std::uint64_t(i) * 1000, std::span(packet, length), out);
    if (out.size() > (1 << 24)) {
      std::fwrite(out.data(), 1, out.size(), file);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
  return path;
}

void BM_RecordingOpenAndScrub(benchmark::State& state) {
  const std::string path = TenMillionPacketRecording();
  if (path.empty()) {
    state.SkipWithError("cannot write the recording");
    return;
  }
  double open = 0, read = 0, steps = 0, polyline = 0;
  int stepCount = 0;
  for (auto _ : state) {
    // The file's bytes alone, in big reads: the floor of any opening.
    Clock::time_point t0 = Clock::now();
    {
      std::FILE* file = std::fopen(path.c_str(), "rb");
      std::vector<char> buffer(1 << 20);
      std::size_t sum = 0;
      while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file)) sum += got + std::size_t(buffer[0]);
      benchmark::DoNotOptimize(sum);
      std::fclose(file);
    }
    read += Seconds(Clock::now() - t0);
    // Opened and its whole span drawn.
    t0 = Clock::now();
    orvian::views::RecordingSource source;
    if (!source.open(QString::fromStdString(path))) {
      state.SkipWithError("the recording did not open");
      return;
    }
    TrendPlot plot;
    const double last = source.lastTime();
    plot.setClock([last] { return last; });
    std::vector<TrendPlot::Trace> traces;
    for (const auto& tag : source.tags()) traces.push_back({tag.tag, tag.ring.get(), 0, 2});
    plot.setTraces(traces);
    plot.setSpan((source.lastTime() - source.firstTime()) * 1.02);
    Size(plot);
    QImage target(plot.size(), QImage::Format_RGB32);
    plot.render(&target);
    open += Seconds(Clock::now() - t0);
    state.SetIterationTime(Seconds(Clock::now() - t0));
    // Zoom and pan steps as a user's hand makes them: a notch of the wheel
    // in or out around a point, a drag of a tenth of the width.
    std::mt19937 random(5);
    for (int k = 0; k < 60; ++k) {
      const double span = plot.span(), end = plot.viewEnd();
      const double at = end - span * std::uniform_real_distribution<double>(0, 1)(random);
      t0 = Clock::now();
      switch (k % 3) {
        case 0: plot.zoom(k % 2 ? 1.25 : 0.8, at); break;
        case 1: plot.pan(-span / 10); break;
        default: plot.zoom(0.8, at); break;
      }
      plot.render(&target);
      steps += Seconds(Clock::now() - t0);
      ++stepCount;
    }
    polyline += PolylineSeconds(target, 60);
  }
  const double n = double(state.iterations());
  state.counters["open_s"] = benchmark::Counter(open / n);
  state.counters["open_vs_reading_the_file"] = benchmark::Counter(open / read);
  state.counters["step_ms"] = benchmark::Counter(steps / stepCount * 1e3);
  state.counters["step_vs_polyline"] = benchmark::Counter((steps / stepCount) / (polyline / n));
  std::remove(path.c_str());
}
BENCHMARK(BM_RecordingOpenAndScrub)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
