// The history of a tag and its decimation to pixel columns: the ring keeps
// the newest samples in order, a silence becomes a gap, and decimation keeps
// every column's minimum and maximum, breaks the line at gaps, and gives the
// same columns whether worked out afresh or step by step; the columns read
// through the ring's blocks match a walk over every sample, at any zoom and
// across the ring's seam.
#include <QTest>
#include <cmath>
#include <random>
#include <vector>

#include "viewer/views/Decimate.h"
#include "viewer/views/SampleRing.h"

using namespace orvian::views;

namespace {

std::vector<Sample> Held(const SampleRing& ring) {
  std::vector<Sample> all(ring.older().begin(), ring.older().end());
  all.insert(all.end(), ring.newer().begin(), ring.newer().end());
  return all;
}

bool Same(const Column& a, const Column& b) {
  return a.filled == b.filled && (!a.filled || (a.breakBefore == b.breakBefore && a.min == b.min &&
                                                a.max == b.max && a.first == b.first && a.last == b.last));
}

}  // namespace

class ViewsDecimateTest : public QObject {
  Q_OBJECT

 private slots:
  void ringKeepsTheNewestInOrder() {
    SampleRing ring(5);
    for (int i = 0; i < 12; ++i) ring.append(i, i * 10);
    QCOMPARE(ring.size(), std::size_t(5));
    QCOMPARE(ring.appended(), std::uint64_t(12));
    const std::vector<Sample> held = Held(ring);
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(held[std::size_t(i)].time, double(7 + i));
      QCOMPARE(held[std::size_t(i)].value, double(70 + 10 * i));
    }
    // The last n, across the ring's seam.
    std::vector<double> last;
    for (auto run : ring.last(3)) {
      for (const Sample& s : run) last.push_back(s.value);
    }
    QCOMPARE(last, (std::vector<double>{90, 100, 110}));
  }

  void aSilenceBecomesAGapAndStaleness() {
    SampleRing ring;
    for (int i = 0; i < 10; ++i) ring.append(100 + i, 1);  // one a second
    QCOMPARE(ring.interval(), 1.0);
    QVERIFY(!ring.silentAt(109 + 2.9));
    QVERIFY(ring.silentAt(109 + 3.1));
    ring.append(109 + 10, 2);  // after ten seconds of silence
    const std::vector<Sample> held = Held(ring);
    QCOMPARE(held.size(), std::size_t(12));
    QVERIFY(held[10].gap());
    QCOMPARE(held[11].value, 2.0);
    QCOMPARE(ring.packets(), std::uint64_t(11));
    // A jitter below three intervals is no gap.
    ring.append(119 + 2.5, 3);
    QVERIFY(!Held(ring).back().gap() && !Held(ring)[Held(ring).size() - 2].gap());
  }

  void aDeviceThatSlowsDownForGoodStopsMakingGaps() {
    SampleRing ring;
    double t = 0;
    for (int i = 0; i < 20; ++i) ring.append(t += 1, 0);
    int gaps = 0, lastGap = -1;
    for (int i = 0; i < 40; ++i) {
      const std::size_t before = ring.size();
      ring.append(t += 10, 0);
      if (ring.size() - before == 2) {
        ++gaps;
        lastGap = i;
      }
    }
    QVERIFY(gaps >= 1);
    QVERIFY2(lastGap < 15, qPrintable(QString::number(lastGap)));
  }

  void aSpikeSurvivesAMillionPoints() {
    SampleRing ring(std::size_t(1) << 20);
    const int n = 1000000;
    for (int i = 0; i < n; ++i) ring.append(i * 0.001, i == 654321 ? 100.0 : (i == 123456 ? -50.0 : 0.0));
    const Decimation d = Decimate(ring, 0, 1.0, 1000);  // a column a second
    QCOMPARE(int(d.columns.size()), 1000);
    for (int c = 0; c < 1000; ++c) {
      const Column& col = d.columns[std::size_t(c)];
      QVERIFY(col.filled);
      QCOMPARE(col.max, c == 654 ? 100.0 : 0.0);
      QCOMPARE(col.min, c == 123 ? -50.0 : 0.0);
    }
  }

  void columnsHoldMinMaxFirstLastAndBreakAtGaps() {
    // Column width 1 s from t = 10 s.
    const std::vector<Sample> samples = {
        {9.5, 99},                       // before the window
        {10.1, 5}, {10.5, 1}, {10.9, 3},  // column 0
        {11.2, 4},                        // column 1
        {11.5, NAN},                      // the device went quiet
        {13.0, 7}, {13.7, 9},             // column 3, after a gap
        {14.0, 8},                        // column 4
        {15.0, 1000},                     // past the window
    };
    Decimation d = MakeDecimation(10, 1.0, 5);
    DecimateInto(d, samples);
    struct Want {
      bool filled, breakBefore;
      double min, max, first, last;
    };
    const Want want[5] = {{true, false, 1, 5, 5, 3},
                          {true, false, 4, 4, 4, 4},
                          {false, false, 0, 0, 0, 0},
                          {true, true, 7, 9, 7, 9},
                          {true, false, 8, 8, 8, 8}};
    for (int c = 0; c < 5; ++c) {
      const Column& col = d.columns[std::size_t(c)];
      const Want& w = want[c];
      QVERIFY2(col.filled == w.filled, qPrintable(QString("column %1").arg(c)));
      if (!w.filled) continue;
      QCOMPARE(col.breakBefore, w.breakBefore);
      QCOMPARE(col.min, w.min);
      QCOMPARE(col.max, w.max);
      QCOMPARE(col.first, w.first);
      QCOMPARE(col.last, w.last);
    }
  }

  // The oracle is the plain walk over every sample held; the ring is small
  // enough to wrap many times, so blocks straddle its seam, and silences and
  // lost packets put gaps at column edges.
  void columnsReadThroughBlocksMatchAWalkOverEverySample_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("appended");
    QTest::addColumn<double>("step");
    QTest::newRow("not yet full, whole span") << 5000 << 3000 << 0.5;
    QTest::newRow("wrapped, zoomed out") << 4099 << 50000 << 2.0;
    QTest::newRow("wrapped, zoomed in") << 4099 << 50000 << 0.01;
    QTest::newRow("wrapped, a sample a column or fewer") << 70000 << 200000 << 0.001;
    QTest::newRow("capacity a power of the block") << 65536 << 150000 << 0.3;
  }
  void columnsReadThroughBlocksMatchAWalkOverEverySample() {
    QFETCH(int, capacity);
    QFETCH(int, appended);
    QFETCH(double, step);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-5, 5);
    SampleRing ring{std::size_t(capacity)};
    double t = 100;
    for (int i = 0; i < appended; ++i) {
      const unsigned r = random() % 1000;
      t += r == 0 ? 2.0 : 0.01;  // now and then a silence
      if (r == 1) ring.breakLine();  // or packets lost
      ring.append(t, r == 2 ? 1e6 : r == 3 ? -1e6 : noise(random));
    }
    const std::vector<Sample> held = Held(ring);
    const double from = held.front().time, to = held.back().time;
    // Windows across the oldest samples, the middle and past the newest.
    for (double share : {-0.1, 0.0, 0.37, 0.9}) {
      const int columns = 640;
      const auto origin = std::int64_t(std::floor((from + share * (to - from)) / step));
      Decimation walked = MakeDecimation(origin, step, columns);
      DecimateInto(walked, held);
      const Decimation read = Decimate(ring, origin, step, columns);
      QCOMPARE(read.gapPending, walked.gapPending);
      for (int c = 0; c < columns; ++c) {
        QVERIFY2(Same(read.columns[std::size_t(c)], walked.columns[std::size_t(c)]),
                 qPrintable(QString("window at %1, column %2").arg(share).arg(c)));
      }
    }
    // The extremes of stretches of every length, against a plain scan.
    for (int k = 0; k < 300; ++k) {
      std::size_t a = random() % held.size(), b = random() % (held.size() + 1);
      if (k % 3 == 0) b = std::min(held.size(), a + random() % 40);
      if (a > b) std::swap(a, b);
      double lo = INFINITY, hi = -INFINITY;
      for (std::size_t i = a; i < b; ++i) {
        if (held[i].gap()) continue;
        lo = std::min(lo, held[i].value);
        hi = std::max(hi, held[i].value);
      }
      const SampleRing::Extremes e = ring.extremes(a, b);
      QVERIFY2(e.min == lo && e.max == hi, qPrintable(QString("samples %1 to %2").arg(a).arg(b)));
    }
    QCOMPARE(ring.at(0).time, held.front().time);
    QCOMPARE(ring.lowerBound(held[held.size() / 2].time + 1e-9), held.size() / 2 + 1);
  }

  void advancingGivesTheColumnsOfAFreshDecimation_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("shift");  // columns the window moves on
    QTest::addColumn<bool>("incremental");
    QTest::newRow("same window, new samples") << 100000 << 0 << true;
    QTest::newRow("window moved on") << 100000 << 37 << true;
    QTest::newRow("moved past every column") << 100000 << 500 << true;
    QTest::newRow("ring overwrote what was not taken in") << 300 << 10 << false;
  }
  void advancingGivesTheColumnsOfAFreshDecimation() {
    QFETCH(int, capacity);
    QFETCH(int, shift);
    QFETCH(bool, incremental);
    SampleRing ring{std::size_t(capacity)};
    double t = 0;
    const auto feed = [&](int n) {
      for (int i = 0; i < n; ++i) {
        t += (i % 50 == 49) ? 3.0 : 0.05;  // a silence now and then
        ring.append(t, std::sin(t) * 10 + (i % 97 == 0 ? 40 : 0));
      }
    };
    feed(2000);
    const double step = 0.25;
    const int columns = 400;
    const auto origin = std::int64_t(std::floor((t - columns * step) / step)) + 1;
    Decimation d = Decimate(ring, origin, step, columns);
    feed(500);
    QCOMPARE(Advance(d, ring, origin + shift, step, columns), incremental);
    const Decimation fresh = Decimate(ring, origin + shift, step, columns);
    QCOMPARE(d.origin, fresh.origin);
    int filled = 0;
    for (int c = 0; c < columns; ++c) {
      QVERIFY2(Same(d.columns[std::size_t(c)], fresh.columns[std::size_t(c)]),
               qPrintable(QString("column %1").arg(c)));
      filled += fresh.columns[std::size_t(c)].filled;
    }
    QVERIFY(filled > 0 || shift == 500 || !incremental);  // what is left of the small ring lies later
    // A different step always decimates afresh.
    QVERIFY(!Advance(d, ring, origin, step * 2, columns));
  }
};

QTEST_APPLESS_MAIN(ViewsDecimateTest)
#include "views_decimate_test.moc"
