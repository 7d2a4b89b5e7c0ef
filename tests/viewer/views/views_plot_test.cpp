// The trend plot rendered offscreen and read by its pixels: a known ramp lands
// where its values say, a silence leaves a gap, the value axis fits the
// values, a one-sample spike among a million points is drawn, the zero offset
// and places apply, the legend prints each value as the table does, a paused
// plot stands still, and a screen reader hears the legend.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QImage>
#include <QLocale>
#include <QTest>
#include <cmath>

#include "packet/record.h"
#include "viewer/views/SampleRing.h"
#include "viewer/views/TrendPlot.h"
#include "viewer_test_support.h"

using namespace orvian::views;

namespace {

// Renders a TrendPlot without showing it and looks for each trace by its exact colour in the
// grabbed image. The tests fill SampleRings, give the plot a fixed clock so that the time axis
// ends at a known moment, set span and traces, then call Paint. RowOf and the shownMin and
// shownMax checks describe the last painted axis, so they come after Paint. Traces hold pointers
// to their rings, so each ring is declared before its plot and outlives it. Text checks on the
// legend and summary need no painting.
constexpr double kNow = 1'700'000'000;  // seconds since the epoch

// Rows of column x inside the plot area that carry the colour.
std::vector<int> Rows(const QImage& image, const QRect& area, int x, QColor color) {
  std::vector<int> rows;
  for (int y = area.top() + 1; y < area.bottom(); ++y) {
    if (image.pixelColor(x, y).rgb() == color.rgb()) rows.push_back(y);
  }
  return rows;
}

// The row a value belongs on, as last painted.
double RowOf(const TrendPlot& plot, double value) {
  const QRect area = plot.plotArea();
  // shownMax falls on the top row and shownMin on the last, hence height - 1. With top 10, height
  // 201 and an axis of 0 to 80, the value 60 gives 10 + 20 / 80 * 200 = row 60. The two limits
  // must differ.
  return area.top() + (plot.shownMax() - value) / (plot.shownMax() - plot.shownMin()) * (area.height() - 1);
}

struct Plotted {
  QImage image;
  QRect area;
};

Plotted Paint(TrendPlot& plot, QSize size = {800, 300}) {
  plot.resize(size);
  // Braces evaluate from left to right, so grab() paints at the new size before plotArea() is
  // read. Image pixels are later addressed in widget coordinates, which agree at a device pixel
  // ratio of 1.
  return {plot.grab().toImage(), plot.plotArea()};
}

}  // namespace

class ViewsPlotTest : public QObject {
  Q_OBJECT

 private slots:
  // Keeps number text independent of the machine's locale; the tests of locale switch to German
  // themselves.
  void initTestCase() { QLocale::setDefault(QLocale::c()); }

  void aRampLandsWhereItsValuesSay() {
    SampleRing ring;
    for (double t = kNow - 60; t <= kNow; t += 0.05) ring.append(t, t - (kNow - 60));  // 0 .. 60
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(60);
    // Tag, ring, zero offset and decimal places, in that order.
    plot.setTraces({{0xA1, &ring, 0, 2}});
    const Plotted p = Paint(plot);
    QVERIFY(p.area.width() > 600 && p.area.height() > 200);
    QVERIFY(plot.shownMin() <= 0 && plot.shownMin() > -20);
    QVERIFY(plot.shownMax() >= 60 && plot.shownMax() < 80);
    const QColor ink = plot.traceColor(0);
    int previous = INT_MAX;
    // A share s of the width is the time kNow - 60 + 60 s, where the ramp's value is 60 s: the
    // middle column must show 30. The closest two shares differ by 4.8 in value, over nine rows on
    // an axis of less than 100 across more than 200 rows, so the tolerance of 3 cannot hide a
    // wrong order.
    for (double share : {0.35, 0.5, 0.7, 0.9, 0.98}) {
      const int x = p.area.left() + int(share * p.area.width());
      const std::vector<int> rows = Rows(p.image, p.area, x, ink);
      QVERIFY2(!rows.empty(), qPrintable(QString("no trace at %1").arg(share)));
      // The value at this column, and the row it belongs on.
      const double value = share * 60;
      const double want = RowOf(plot, value);
      QVERIFY2(std::abs(rows.front() - want) <= 3, qPrintable(QString("at %1: row %2, want %3").arg(share).arg(rows.front()).arg(want)));
      QVERIFY(rows.front() < previous);
      previous = rows.front();
    }
  }

  void aSilenceLeavesAGap() {
    SampleRing ring;
    for (double t = kNow - 60; t <= kNow; t += 0.1) {
      if (t > kNow - 40 && t < kNow - 20) continue;  // the device was silent
      ring.append(t, 50 + 10 * std::sin(t));
    }
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(60);
    plot.setTraces({{0xA1, &ring, 0, 1}});
    const Plotted p = Paint(plot);
    const QColor ink = plot.traceColor(0);
    const auto xAt = [&](double t) { return p.area.left() + int((t - (kNow - 60)) / 60 * p.area.width()); };
    // Starts and ends one second inside the silence, so that line width and column rounding at its
    // edges do not count.
    for (double t = kNow - 39; t < kNow - 21; t += 0.5) {
      QVERIFY2(Rows(p.image, p.area, xAt(t), ink).empty(), qPrintable(QString("trace inside the gap, %1 s before now").arg(kNow - t)));
    }
    // Both sides must carry the trace, or a plot that drew nothing would pass the gap check.
    QVERIFY(!Rows(p.image, p.area, xAt(kNow - 45), ink).empty());
    QVERIFY(!Rows(p.image, p.area, xAt(kNow - 15), ink).empty());
  }

  void theValueAxisFitsTheValues() {
    SampleRing ring;
    // Thirty seconds hold more than four periods of the sine, so the values reach close to both
    // 995 and 1005.
    for (double t = kNow - 30; t <= kNow; t += 0.02) ring.append(t, 1000 + 5 * std::sin(t));
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(30);
    plot.setTraces({{0xA1, &ring, 0, 3}});
    const Plotted p = Paint(plot);
    QVERIFY2(plot.shownMin() >= 990 && plot.shownMin() <= 995, qPrintable(QString::number(plot.shownMin())));
    QVERIFY2(plot.shownMax() >= 1005 && plot.shownMax() <= 1010, qPrintable(QString::number(plot.shownMax())));
    // If no column carries the colour, bottom - top stays hugely negative and the check below
    // fails.
    int top = INT_MAX, bottom = 0;
    for (int x = p.area.left() + p.area.width() / 3; x < p.area.right() - 2; ++x) {
      for (int y : Rows(p.image, p.area, x, plot.traceColor(0))) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    QVERIFY2(bottom - top > p.area.height() / 2, qPrintable(QString("the trace spans %1 of %2 rows").arg(bottom - top).arg(p.area.height())));
  }

  // Up or down: a column draws from its minimum to its maximum.
  void aSpikeAmongAMillionPointsIsDrawn_data() {
    QTest::addColumn<double>("spike");
    QTest::newRow("up") << 100.0;
    QTest::newRow("down") << -100.0;
  }
  void aSpikeAmongAMillionPointsIsDrawn() {
    QFETCH(double, spike);
    // 2^20 is 1,048,576, just above the million points appended.
    SampleRing ring(std::size_t(1) << 20);
    const int n = 1000000;
    const double step = 3600.0 / n;
    // Point 700000 lies 700000 * 0.0036 = 2520 s into the hour, a share of 0.7. At 1200 pixels
    // wide a column stands for over 800 points, so drawing one point per column would almost
    // surely miss it.
    for (int i = 0; i < n; ++i) ring.append(kNow - 3600 + i * step, i == 700000 ? spike : 0.0);
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(3600);
    plot.setTraces({{0xA1, &ring, 0, 0}});
    const Plotted p = Paint(plot, {1200, 300});
    QVERIFY(p.area.width() >= 1000);
    const int x = p.area.left() + int(0.7 * p.area.width());
    bool reached = false;
    // The spike may round into a neighbouring column, so two on either side are searched as well.
    for (int dx = -2; dx <= 2; ++dx) {
      for (int y : Rows(p.image, p.area, x + dx, plot.traceColor(0))) reached = reached || std::abs(y - RowOf(plot, spike)) <= 2;
    }
    QVERIFY2(reached, qPrintable(QString("the spike to %1 is not drawn").arg(spike)));
    // Elsewhere the line stays at 0.
    const std::vector<int> flat = Rows(p.image, p.area, p.area.left() + int(0.85 * p.area.width()), plot.traceColor(0));
    QVERIFY(!flat.empty() && std::abs(flat.front() - RowOf(plot, 0)) <= 2);
  }

  // The offset moves the values and the places the axis labels; the legend
  // prints the number after the offset in the digits that read back, not in
  // the tag's places, and with "." as the table does in any locale.
  void zeroOffsetAndPlacesApply() {
    SampleRing ring;
    // Steps of 0.5 are exact in a double, so the last sample is 120 at kNow itself and 120 - 99.75
    // is exactly 20.25.
    for (double t = kNow - 10; t <= kNow + 1e-9; t += 0.5) ring.append(t, 110 + (t - (kNow - 10)));  // 110 .. 120
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(10);
    plot.setTraces({{0x00A1, &ring, 99.75, 2}});
    Paint(plot);
    QVERIFY2(plot.shownMin() <= 10.25 && plot.shownMin() >= 5, qPrintable(QString::number(plot.shownMin())));
    QVERIFY2(plot.shownMax() >= 20.25 && plot.shownMax() <= 25, qPrintable(QString::number(plot.shownMax())));
    QCOMPARE(plot.lastValueText(0), QStringLiteral("20.25"));
    QVERIFY2(plot.summary().startsWith(QStringLiteral("00A1 20.25")), qPrintable(plot.summary()));
    {
      // German writes a decimal comma, so text formatted by the default locale would read 20,25
      // here.
      testing_support::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
      QCOMPARE(plot.lastValueText(0), QStringLiteral("20.25"));
    }
  }

  // The legend printed 17.7300400 where the table printed 17.730047,
  // and 470,135,800.0000000 for the int32 470135764.
  void theLegendPrintsEachValueAsTheTableDoes_data() {
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("offset");
    QTest::addColumn<QString>("legend");
    QTest::newRow("float") << 4 << QByteArray("\x41\x8d\xd7\x23", 4) << 0.0 << "17.730047";
    // Bytes come high byte first: 0x1C05B3D4 is 470135764, which a single's 24 bits of precision
    // cannot hold exactly.
    QTest::newRow("int32 beyond seven digits") << 3 << QByteArray("\x1c\x05\xb3\xd4", 4) << 0.0 << "470135764";
    QTest::newRow("uint16") << 2 << QByteArray("\x9c\x40", 2) << 0.0 << "40000";
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    QTest::newRow("float NaN") << 4 << QByteArray("\x7f\xc0\x00\x00", 4) << 0.0 << "nan";
    QTest::newRow("int32 after an offset") << 3 << QByteArray("\x1c\x05\xb3\xd4", 4) << 100.0 << "470135664";
    // The single's own double, less the offset.
    QTest::newRow("float after an offset") << 4 << QByteArray("\x41\x8d\xd7\x23", 4) << 0.5 << "17.23004722595215";
    // One byte is too short for a uint16, so nothing is decoded: the legend is empty and the
    // summary says "no value".
    QTest::newRow("no value") << 2 << QByteArray("\x01", 1) << 0.0 << "";
  }
  void theLegendPrintsEachValueAsTheTableDoes() {
    QFETCH(int, dataType);
    QFETCH(QByteArray, bytes);
    QFETCH(double, offset);
    QFETCH(QString, legend);
    testing_support::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    const packet::Value value = packet::DecodeValue(dataType, std::string_view(bytes.constData(), std::size_t(bytes.size())));
    SampleRing ring;
    // A NaN is unequal to itself, so its row puts 0 into the ring. The legend must still read
    // "nan", which shows that it prints trace.value and not the ring's last sample.
    ring.append(kNow - 1, packet::NumberOf(value) == packet::NumberOf(value) ? packet::NumberOf(value) : 0);
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    // Seven places would pad 40000 with zeros if the legend used them.
    TrendPlot::Trace trace(0x00A1, &ring, offset, 7);
    trace.value = value;
    plot.setTraces({trace});
    QCOMPARE(plot.lastValueText(0), legend);
    const QString summary = plot.summary();
    // The closing semicolon makes the match exact; without it "17.7300470" would pass as a prefix
    // match.
    QVERIFY2(summary.startsWith(QStringLiteral("00A1 ") + (legend.isEmpty() ? QStringLiteral("no value") : legend) +
                                QStringLiteral(";")),
             qPrintable(summary));
  }

  void aPausedPlotStandsStill() {
    SampleRing ring;
    // The clock reads this variable by reference, so adding to it moves the plot's time.
    double now = kNow;
    for (double t = now - 20; t <= now; t += 0.1) ring.append(t, std::fmod(t, 7));
    TrendPlot plot;
    plot.setClock([&] { return now; });
    plot.setSpan(10);
    plot.setTraces({{0xA1, &ring, 0, 1}});
    Paint(plot);
    plot.setPaused(true);
    // Taken after pausing, so anything that pausing itself changes in the picture is in both
    // images.
    const QImage paused = Paint(plot).image;
    const int drawn = plot.freshDecimations() + plot.incrementalDecimations();
    // Each append also moves the clock by 0.1 s: three seconds of new data, enough to shift a 10 s
    // span visibly.
    for (int i = 0; i < 30; ++i) ring.append(now += 0.1, 3.5 + (i % 2));
    plot.refresh();
    const QImage still = Paint(plot).image;
    // An equal count shows that the paused plot did no decimation at all, beyond merely looking
    // the same.
    QCOMPARE(plot.freshDecimations() + plot.incrementalDecimations(), drawn);
    QCOMPARE(still, paused);
    plot.setPaused(false);
    // Once resumed the picture must differ, which proves that the new data would have shown.
    QVERIFY(Paint(plot).image != paused);
  }

  void severalTagsHaveTheirColoursAndALegend() {
    SampleRing a, b;
    for (double t = kNow - 10; t <= kNow; t += 0.1) {
      a.append(t, 1);
      b.append(t, 2);
    }
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(10);
    // One unit: one axis, on which 2 lies above 1.
    std::vector<TrendPlot::Trace> traces{{0x00A1, &a, 0, 0}, {0x00B2, &b, 0, 0}};
    for (TrendPlot::Trace& t : traces) t.unit = QStringLiteral("V");
    plot.setTraces(traces);
    const Plotted p = Paint(plot);
    QCOMPARE(int(plot.axes().size()), 1);
    // Rows tells the traces apart by colour alone, so the checks below depend on this.
    QVERIFY(plot.traceColor(0) != plot.traceColor(1));
    const int x = p.area.left() + int(0.8 * p.area.width());
    const std::vector<int> first = Rows(p.image, p.area, x, plot.traceColor(0));
    const std::vector<int> second = Rows(p.image, p.area, x, plot.traceColor(1));
    QVERIFY(!first.empty() && !second.empty());
    QVERIFY(second.front() < first.front());  // 2 above 1
    QVERIFY2(plot.summary().startsWith(QStringLiteral("00A1 1 V, 00B2 2 V")), qPrintable(plot.summary()));
  }

  void aScreenReaderHearsTheLegend() {
    SampleRing ring;
    ring.append(kNow - 1, 12.345);
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    // Two places are given, yet the value is read out as 12.345, unrounded.
    plot.setTraces({{0x00A1, &ring, 0, 2}});
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&plot);
    // A failed QVERIFY returns from the test, so face is not used when null. Qt owns the
    // interface, and it must not be deleted here.
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Chart);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Trend plot"));
    QVERIFY2(face->text(QAccessible::Value).startsWith(QStringLiteral("00A1 12.345")), qPrintable(face->text(QAccessible::Value)));
  }

  void sizeIsNegotiated() {
    // No clock, span or traces are set, so this also paints an empty plot.
    TrendPlot plot;
    QVERIFY(plot.minimumSizeHint().width() < plot.sizeHint().width());
    QVERIFY(plot.minimumSizeHint().height() > 0);
    // Drawn small it still paints, without a plot area to speak of.
    plot.resize(plot.minimumSizeHint());
    QVERIFY(!plot.grab().isNull());
  }
};

// The Q_OBJECT class stands in a .cpp, so moc's output is included after it; the test runner finds
// the slots through that meta-object.
QTEST_MAIN(ViewsPlotTest)
#include "views_plot_test.moc"
