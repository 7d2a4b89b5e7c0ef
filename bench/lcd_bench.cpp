// The seven-segment display against Qt's QLCDNumber: a new caption and the
// paint that shows it, 8 digits at the same size (545 by 98 pixels), measured
// side by side in each round so that all three see the same machine state.
// QLCDNumber is drawn Flat and Filled; the ratios eLCD / QLCDNumber are the
// figures to watch (the aim: no slower than Flat).
//
// Two kinds of change: the viewer's value counting up in its right-aligned
// nine characters (a few digits change), and every digit changing at once.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLCDNumber>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "viewer/lcd/eLCD.h"

// Allocations, counted for the whole program; read around one step.
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr int kWidth = 545, kHeight = 98;  // 8175 by 1468 twips

std::vector<QString> Captions(bool everyDigit) {
  std::vector<QString> out;
  if (everyDigit) {
    // Each caption differs from the one before in all eight places.
    const QString digits = QStringLiteral("0123456789");
    for (int i = 0; i < 10; ++i) {
      QString s;
      for (int d = 0; d < 8; ++d) s += digits.at((i + d) % 10);
      out.push_back(s);
    }
  } else {
    for (int i = 0; i < 1000; ++i) out.push_back(QString::asprintf("%9.3f", 12.345 + i * 0.001));
  }
  return out;
}

QLCDNumber* MakeNumber(QLCDNumber::SegmentStyle style) {
  auto* n = new QLCDNumber(8);
  n->setSegmentStyle(style);
  n->setSmallDecimalPoint(true);  // the point between digits, as eLCD has it
  n->resize(kWidth, kHeight);
  n->show();
  return n;
}

void BM_CaptionAndPaint(benchmark::State& state) {
  const std::vector<QString> captions = Captions(state.range(0) != 0);
  eLCD display;
  display.setBackColor(0xC6F1E1);
  display.setOnColor(0x008000);
  display.setOffColor(0xB2ECD6);
  display.setTwipsGeometry(0, 0, 8175, 1470);
  display.show();
  QLCDNumber* flat = MakeNumber(QLCDNumber::Flat);
  QLCDNumber* filled = MakeNumber(QLCDNumber::Filled);
  QApplication::processEvents();
  if (display.size() != QSize(kWidth, kHeight)) state.SkipWithError("the display is not at the reference size");

  double elcd_us = 0, flat_us = 0, filled_us = 0;
  long elcd_allocs = 0, flat_allocs = 0, filled_allocs = 0;
  size_t i = 0;
  for (auto _ : state) {
    const QString& text = captions[i++ % captions.size()];
    const long a0 = allocations.load();
    const Clock::time_point t0 = Clock::now();
    display.setCaption(text);
    display.repaint();
    const Clock::time_point t1 = Clock::now();
    const long a1 = allocations.load();
    flat->display(text);
    flat->repaint();
    const Clock::time_point t2 = Clock::now();
    const long a2 = allocations.load();
    filled->display(text);
    filled->repaint();
    const Clock::time_point t3 = Clock::now();
    const long a3 = allocations.load();
    elcd_us += Microseconds(t1 - t0);
    flat_us += Microseconds(t2 - t1);
    filled_us += Microseconds(t3 - t2);
    elcd_allocs += a1 - a0;
    flat_allocs += a2 - a1;
    filled_allocs += a3 - a2;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["eLCD_us"] = elcd_us / rounds;
  state.counters["QLCD_flat_us"] = flat_us / rounds;
  state.counters["QLCD_filled_us"] = filled_us / rounds;
  state.counters["eLCD_over_flat"] = elcd_us / flat_us;
  state.counters["eLCD_over_filled"] = elcd_us / filled_us;
  state.counters["eLCD_allocs"] = static_cast<double>(elcd_allocs) / rounds;
  state.counters["QLCD_flat_allocs"] = static_cast<double>(flat_allocs) / rounds;
  state.counters["QLCD_filled_allocs"] = static_cast<double>(filled_allocs) / rounds;
  delete flat;
  delete filled;
}
BENCHMARK(BM_CaptionAndPaint)->ArgName("every_digit")->Arg(0)->Arg(1);

}  // namespace
