// The trend plot as an instrument, driven by the mouse and the keyboard as a
// user drives it: the cursor's readout gives the ring's own sample at or
// before its time, arrows step sample by sample, a screen reader hears the
// readout; the wheel zooms around the mouse, a drag pans, a Shift+drag zooms
// into its range, Home and a double-click come back to live; axis labels are
// never cut and past six digits read in engineering notation; pause freezes
// the legend; export writes the picture and exactly the samples in view; the
// window stays on the screen; a recording opens whole and scrubs, and a
// replay says what it is and when it ended.
#include <sys/stat.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCursor>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>
#include <ctime>

#include "driver/replay/recording.h"
#include "library/TelquinPacketInfo.h"
#include "viewer/INIFileModule.h"
#include "viewer/Seams.h"
#include "viewer/views/RecordingSource.h"
#include "viewer/views/SampleRing.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"
#include "viewer_test_support.h"

using namespace orvian::views;

namespace {

constexpr double kNow = 1'700'000'000;  // seconds since the epoch

// 00A1: a sample every 0.1 s over the last two minutes, each value its own.
void Fill(SampleRing& ring) {
  for (int i = 0; i <= 1200; ++i) ring.append(kNow - 120 + i * 0.1, 100 + i * 0.25);
}

// The x of time `t` in the plot as last painted.
int XOf(const TrendPlot& plot, double t) {
  const QRect area = plot.plotArea();
  return int(std::ceil(area.left() + (t - (plot.viewEnd() - plot.span())) / plot.span() * area.width()));
}

// The index of the ring's sample at or before `t`, gaps left out (-1: none).
int AtOrBefore(const SampleRing& ring, double t) {
  int found = -1;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (ring.at(i).time <= t && !ring.at(i).gap()) found = int(i);
  }
  return found;
}

// The pointer over the widget, as a user's hand puts it there: on a real
// display the pointer's own place decides which window has it.
void Hover(QWidget* w) {
  QCursor::setPos(w->mapToGlobal(w->rect().center()));
  QTest::qWait(50);
}

// Mouse events through the widget's window, as the window system delivers
// them: a drag carries its button on a real display as offscreen.
QWindow* WindowOf(QWidget* w) { return w->window()->windowHandle(); }
QPoint InWindow(QWidget* w, QPoint at) { return w->mapTo(w->window(), at); }
void Move(QWidget* w, QPoint at) { QTest::mouseMove(WindowOf(w), InWindow(w, at)); }
void Press(QWidget* w, QPoint at, Qt::KeyboardModifiers m = {}) { QTest::mousePress(WindowOf(w), Qt::LeftButton, m, InWindow(w, at)); }
void Release(QWidget* w, QPoint at, Qt::KeyboardModifiers m = {}) {
  QTest::mouseRelease(WindowOf(w), Qt::LeftButton, m, InWindow(w, at));
}
void DoubleClick(QWidget* w, QPoint at) { QTest::mouseDClick(WindowOf(w), Qt::LeftButton, {}, InWindow(w, at)); }

void Wheel(QWidget* w, QPoint at, int angle, Qt::KeyboardModifiers modifiers = {}) {
  QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &event);
}

struct Shown {
  Shown(SampleRing& ring, double span = 30) {
    plot.setClock([] { return kNow; });
    plot.setSpan(span);
    TrendPlot::Trace t(0x00A1, &ring, 0, 2);
    t.unit = QStringLiteral("°C");
    t.name = QStringLiteral("Supply");
    plot.setTraces({t});
    plot.resize(800, 300);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    plot.repaint();
    Hover(&plot);
  }
  TrendPlot plot;
};

// A Data Provider packet as the driver delivers it: two bytes, the base
// station, the kind (3), the tag high byte first, the status, the data type,
// the value (big-endian), then four trailing bytes.
std::vector<std::uint8_t> Packet(int tag, int dataType, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> p(8 + value.size() + 4, 0);
  p[2] = 1;
  p[3] = 3;
  p[4] = std::uint8_t(tag >> 8);
  p[5] = std::uint8_t(tag);
  p[7] = std::uint8_t(dataType);
  for (std::size_t i = 0; i < value.size(); ++i) p[8 + i] = value[i];
  p[8 + value.size()] = 0x10;
  p[9 + value.size()] = 0x40;
  return p;
}

// A recording of `packets` packets 0.1 s apart from 2023-11-14 22:13:20 UTC:
// 00A3 (uint16, the packet's number modulo 1000) and 00A1 (int32, minus the
// number) in turn, a call now and then.
QString WriteRecording(const QString& folder, int packets) {
  std::vector<std::uint8_t> bytes;
  zebreplay::Header header;
  header.start_us = std::int64_t(kNow) * 1'000'000;
  header.station = "usb";
  zebreplay::AppendHeader(header, bytes);
  for (int i = 0; i < packets; ++i) {
    const std::uint64_t time = std::uint64_t(i) * 100'000;
    if (i % 500 == 7) zebreplay::AppendRecord(zebreplay::Kind::kCall, time, zebreplay::EncodeCall({}), bytes);
    const int n = i % 1000;
    const std::int32_t m = -i;
    const std::vector<std::uint8_t> p =
        i % 2 == 0 ? Packet(0x00A3, 2, {std::uint8_t(n >> 8), std::uint8_t(n)})
                   : Packet(0x00A1, 3, {std::uint8_t(m >> 24), std::uint8_t(m >> 16), std::uint8_t(m >> 8), std::uint8_t(m)});
    zebreplay::AppendRecord(zebreplay::Kind::kPacket, time, p, bytes);
  }
  const QString path = folder + QStringLiteral("/plant.tqrec");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
  return path;
}

// The provider's packet info as a replay gives it: the station time of the
// packet being raised.
class StationTime final : public telquin::ITelquinPacketInfo2 {
 public:
  telquin::LONGLONG ns = 0;
  telquin::HRESULT QueryInterface(telquin::REFIID riid, void** ppv) override {
    if (com::IsEqualGUID(riid, telquin::IID_ITelquinPacketInfo2) || com::IsEqualGUID(riid, telquin::IID_ITelquinPacketInfo)) {
      *ppv = this;
      return telquin::S_OK;
    }
    *ppv = nullptr;
    return telquin::E_NOINTERFACE;
  }
  telquin::ULONG AddRef() override { return 2; }
  telquin::ULONG Release() override { return 1; }
  telquin::HRESULT CurrentPacket(telquin::BYTE*, telquin::LONG, telquin::LONG*) override { return telquin::E_UNEXPECTED; }
  telquin::HRESULT CurrentValue(telquin::BYTE*, telquin::BYTE*, telquin::LONG, telquin::LONG*) override {
    return telquin::E_UNEXPECTED;
  }
  telquin::HRESULT CurrentStationTime(telquin::LONGLONG* time) override {
    *time = ns;
    return telquin::S_OK;
  }
};

}  // namespace

class ViewsInstrumentTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QLocale::setDefault(QLocale::c());
    qputenv("TZ", "UTC");
    tzset();
  }

  void theReadoutGivesTheRingsSampleAtOrBeforeTheCursor() {
    SampleRing ring;
    Fill(ring);
    Shown s(ring);
    TrendPlot& plot = s.plot;
    for (int k : {950, 1000, 1111, 1199}) {
      const double sampleTime = ring.at(std::size_t(k)).time;
      Move(&plot, QPoint(XOf(plot, sampleTime), plot.plotArea().center().y()));
      QVERIFY(plot.cursorTime());
      const double cursor = *plot.cursorTime();
      QVERIFY2(cursor >= sampleTime && cursor < sampleTime + 0.1, qPrintable(QString::number(cursor - sampleTime)));
      const int want = AtOrBefore(ring, cursor);
      QCOMPARE(want, k);
      const TrendPlot::Reading r = plot.readingAt(0, cursor);
      QVERIFY(r.found);
      QCOMPARE(r.time, ring.at(std::size_t(want)).time);
      QCOMPARE(r.value, ring.at(std::size_t(want)).value);
      // The time with milliseconds at a short span, the value with the tag's two places and unit.
      const QString time = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(cursor * 1000))).toString("HH:mm:ss.zzz");
      const QString value = QString::number(100 + k * 0.25, 'f', 2) + QStringLiteral(" °C");
      QCOMPARE(plot.readoutText(), time + QStringLiteral("; 00A1 Supply ") + value);
    }
    // What a screen reader hears is the readout.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&plot);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Value), plot.readoutText());
    // Arrow keys: sample by sample, to the ring's own times.
    const int at = AtOrBefore(ring, *plot.cursorTime());
    QTest::keyClick(&plot, Qt::Key_Right);
    QCOMPARE(*plot.cursorTime(), ring.at(std::size_t(at + 1)).time);
    QTest::keyClick(&plot, Qt::Key_Left);
    QTest::keyClick(&plot, Qt::Key_Left);
    QCOMPARE(*plot.cursorTime(), ring.at(std::size_t(at - 1)).time);
    // Before the view's start, the view follows the cursor back.
    for (int i = 0; i < 400; ++i) QTest::keyClick(&plot, Qt::Key_Left);
    QVERIFY(!plot.live());
    QCOMPARE(*plot.cursorTime(), ring.at(std::size_t(at - 401)).time);
    QVERIFY(*plot.cursorTime() >= plot.viewEnd() - plot.span() && *plot.cursorTime() < plot.viewEnd());
    // Off the plot, no cursor; the screen reader hears the legend again.
    Move(&plot, QPoint(2, 2));
    QVERIFY(!plot.cursorTime());
    QCOMPARE(face->text(QAccessible::Value), plot.summary());
  }

  // A silence or a gap after a value reads as no value, not the last one.
  void aGapReadsAsNoValue() {
    SampleRing ring;
    for (int i = 0; i < 100; ++i) ring.append(kNow - 30 + i * 0.1, 5);
    ring.append(kNow - 5, 7);  // after a silence of 15 s
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setTraces({{0x00A1, &ring, 0, 1}});
    QVERIFY(plot.readingAt(0, kNow - 25).found);
    QVERIFY(!plot.readingAt(0, kNow - 12).found);
    QCOMPARE(plot.readingAt(0, kNow - 12).text, QStringLiteral("-"));
    QCOMPARE(plot.readingAt(0, kNow - 1).text, QStringLiteral("7.0"));
    QVERIFY(!plot.readingAt(0, kNow - 31).found);
  }

  void theWheelZoomsAroundTheMouseADragPansABandZoomsIntoItsRange() {
    SampleRing ring;
    Fill(ring);
    Shown s(ring);
    TrendPlot& plot = s.plot;
    const double pixel = plot.span() / plot.plotArea().width();
    const QPoint at(plot.plotArea().left() + plot.plotArea().width() / 3, plot.plotArea().center().y());
    Move(&plot, at);
    const double under = *plot.cursorTime();
    Wheel(&plot, at, 120);  // a notch in
    plot.repaint();
    QVERIFY(!plot.live());
    QCOMPARE(plot.span(), 30 * 0.8);
    Move(&plot, at + QPoint(0, 1));
    QVERIFY2(std::fabs(*plot.cursorTime() - under) <= pixel, qPrintable(QString::number(*plot.cursorTime() - under)));
    Wheel(&plot, at, -240);  // two notches out
    plot.repaint();
    QVERIFY(std::fabs(plot.span() - 30 * 0.8 / 0.64) < 1e-9);

    // A drag of 100 pixels to the right shows what was 100 pixels earlier.
    const double end = plot.viewEnd(), span = plot.span();
    const int width = plot.plotArea().width();
    Press(&plot, at);
    Move(&plot, at + QPoint(50, 0));
    Move(&plot, at + QPoint(100, 0));
    Release(&plot, at + QPoint(100, 0));
    QVERIFY2(std::fabs(plot.viewEnd() - (end - 100.0 / width * span)) < 1e-6,
             qPrintable(QString::number(plot.viewEnd() - end)));
    QCOMPARE(plot.span(), span);
    plot.repaint();

    // Shift+drag from one third to two thirds: exactly that range.
    const QPoint a(plot.plotArea().left() + width / 3, at.y()), b(plot.plotArea().left() + 2 * width / 3, at.y());
    const double from = plot.viewEnd() - span + double(a.x() - plot.plotArea().left()) / width * span;
    const double to = plot.viewEnd() - span + double(b.x() - plot.plotArea().left()) / width * span;
    Press(&plot, a, Qt::ShiftModifier);
    Move(&plot, b);
    Release(&plot, b, Qt::ShiftModifier);
    QVERIFY(std::fabs(plot.viewEnd() - to) < 1e-6);
    QVERIFY(std::fabs(plot.span() - (to - from)) < 1e-6);

    // Home, and a double-click, come back to live at the chosen span.
    QTest::keyClick(&plot, Qt::Key_Home);
    QVERIFY(plot.live());
    QCOMPARE(plot.span(), 30.0);
    QCOMPARE(plot.viewEnd(), kNow);
    plot.pan(-50);
    QVERIFY(!plot.live());
    QCOMPARE(plot.behind(), 50.0);
    DoubleClick(&plot, at);
    QVERIFY(plot.live());
    // Dragged into the future, the plot is live again.
    plot.pan(-10);
    plot.repaint();
    Press(&plot, at);
    Move(&plot, at - QPoint(width / 2, 0));
    Release(&plot, at - QPoint(width / 2, 0));
    QVERIFY(plot.live());
  }

  // At every zoom, the one spike among a million samples is drawn.
  void aSpikeIsDrawnAtEveryZoom() {
    SampleRing ring(std::size_t(1) << 20);
    const int n = 1000000;
    for (int i = 0; i < n; ++i) ring.append(kNow - 3600 + i * 0.0036, i == 777777 ? 50.0 : 0.0);
    const double spikeAt = kNow - 3600 + 777777 * 0.0036;
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setTraces({{0x00A1, &ring, 0, 0}});
    plot.resize(900, 300);
    for (double span : {3600.0, 900.0, 60.0, 2.0}) {
      plot.setView(spikeAt + span * 0.3, span);
      const QImage image = plot.grab().toImage();
      const QRect area = plot.plotArea();
      const int x = XOf(plot, spikeAt);
      const int top = int(std::floor(plot.yOf(0, 50)));
      bool drawn = false;
      for (int dx = -2; dx <= 2; ++dx) {
        for (int y = top - 1; y <= top + 1; ++y) drawn |= image.pixelColor(x + dx, y) == plot.traceColor(0);
      }
      QVERIFY2(drawn && area.contains(x, top), qPrintable(QString("span %1 at %2,%3").arg(span).arg(x).arg(top)));
    }
  }

  void axisLabelsPastSixDigitsReadInEngineeringNotation_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("tick");
    QTest::addColumn<int>("places");
    QTest::addColumn<double>("largest");
    QTest::addColumn<QString>("label");
    QTest::newRow("six digits stay plain") << 999000.0 << 1000.0 << 2 << 999999.0 << "999000";
    QTest::newRow("seven digits") << 12500000.0 << 500000.0 << 0 << 2e7 << "12.5e6";
    QTest::newRow("a narrow range high up keeps its digits") << 1234567.89 << 0.01 << 2 << 1234568.0 << "1.23456789e6";
    QTest::newRow("billions") << -3e9 << 1e9 << 0 << 4e9 << "-3e9";
    QTest::newRow("small values keep their places") << -3.25 << 0.05 << 2 << 10.0 << "-3.25";
    QTest::newRow("no more places than the tag has") << 0.125 << 0.005 << 1 << 1.0 << "0.1";
  }
  void axisLabelsPastSixDigitsReadInEngineeringNotation() {
    QFETCH(double, value);
    QFETCH(double, tick);
    QFETCH(int, places);
    QFETCH(double, largest);
    QFETCH(QString, label);
    QCOMPARE(TrendPlot::axisLabel(value, tick, places, largest), label);
  }

  // The y-axis labels were cut from about 1e6 up: no label may touch
  // the widget's edge, on the left axis or the right.
  void axisLabelsAreNeverCut_data() {
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::newRow("tens of millions") << -40000000.0 << 90000000.0;
    QTest::newRow("around a million, finely") << 1234000.0 << 1234000.5;
    QTest::newRow("five digits and decimals") << -99999.0 << 99999.0;
  }
  void axisLabelsAreNeverCut() {
    QFETCH(double, low);
    QFETCH(double, high);
    SampleRing a, b;
    for (int i = 0; i <= 100; ++i) {
      a.append(kNow - 10 + i * 0.1, low + (high - low) * i / 100);
      b.append(kNow - 10 + i * 0.1, high - (high - low) * i / 100);
    }
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(10);
    std::vector<TrendPlot::Trace> traces{{0x00A1, &a, 0, 3}, {0x00B1, &b, 0, 3}};
    traces[0].unit = QStringLiteral("V");
    traces[1].unit = QStringLiteral("counts");
    plot.setTraces(traces);
    plot.resize(700, 300);
    const QImage image = plot.grab().toImage();
    QCOMPARE(int(plot.axes().size()), 2);  // one per unit, left and right
    const QColor back = image.pixelColor(image.width() / 2, 1);
    for (int x : {0, 1, image.width() - 2, image.width() - 1}) {
      for (int y = plot.plotArea().top(); y <= plot.plotArea().bottom(); ++y) {
        QVERIFY2(image.pixelColor(x, y) == back, qPrintable(QString("ink at %1,%2").arg(x).arg(y)));
      }
    }
  }

  void pauseFreezesTheLegendWithThePicture() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    double now = kNow;
    ViewsWindow views(nullptr, [] { return 0xA1; });
    views.setClock([&] { return now; });
    for (int i = 0; i < 20; ++i) {
      views.PacketArrived(0xA1, QStringLiteral("750"), -40, 60, false, false);
      now += 0.5;
    }
    views.open();
    QVERIFY(QTest::qWaitForWindowExposed(&views));
    views.tick();
    QVERIFY2(views.plot()->legendText(0).contains(QStringLiteral("750")), qPrintable(views.plot()->legendText(0)));
    auto* pause = views.findChild<QPushButton*>(QStringLiteral("pauseButton"));
    QTest::mouseClick(pause, Qt::LeftButton);
    QVERIFY(views.plot()->paused());
    const QImage paused = views.plot()->grab().toImage();
    for (int i = 0; i < 6; ++i) {
      now += 0.5;
      views.PacketArrived(0xA1, QStringLiteral("790"), -40, 60, false, false);
      views.tick();
    }
    QVERIFY2(views.plot()->legendText(0).contains(QStringLiteral("750")), qPrintable(views.plot()->legendText(0)));
    QVERIFY(!views.plot()->summary().contains(QStringLiteral("790")));
    QCOMPARE(views.plot()->grab().toImage(), paused);
    QTest::mouseClick(pause, Qt::LeftButton);
    views.tick();
    QVERIFY2(views.plot()->legendText(0).contains(QStringLiteral("790")), qPrintable(views.plot()->legendText(0)));
    // Away from live, the legend gives the value at the right edge, and the
    // Live button says how far behind now that is.
    views.plot()->setView(now - 5, 2);
    QVERIFY(views.plot()->legendText(0).contains(QStringLiteral("750")));
    const QString edge = QDateTime::fromMSecsSinceEpoch(qint64(std::llround((now - 5) * 1000))).toString("HH:mm:ss.zzz");
    QCOMPARE(views.plot()->summary(), QStringLiteral("00A1 750; 2 s up to ") + edge);
    QVERIFY(views.liveButton()->isVisible());
    QCOMPARE(views.liveButton()->text(), QStringLiteral("&Live (5.0 s behind)"));
    QTest::mouseClick(views.liveButton(), Qt::LeftButton);
    QVERIFY(views.plot()->live());
    QVERIFY(!views.liveButton()->isVisible());
  }

  void exportWritesThePictureAndExactlyTheSamplesInView() {
    SampleRing ring;
    Fill(ring);
    SampleRing other;
    for (int i = 0; i < 40; ++i) other.append(kNow - 60 + i * 1.5, -i);
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    TrendPlot::Trace a(0x00A1, &ring, 0, 2), b(0x00B2, &other, 0, 0);
    a.name = QStringLiteral("Supply, north");  // a comma: quoted
    a.unit = QStringLiteral("°C");
    b.value = packet::DecodeValue(2, std::string_view("\x00\x05", 2));
    plot.setTraces({a, b});
    plot.resize(640, 280);
    plot.setView(kNow - 31.03, 12.5);  // a stretch of the past, on no sample's edge
    plot.grab();
    QTemporaryDir dir;
    QVERIFY(plot.exportPicture(dir.filePath("trend.png")));
    QVERIFY(plot.exportPicture(dir.filePath("trend.svg")));
    QVERIFY(plot.exportCsv(dir.filePath("trend.csv")));
    const QImage png(dir.filePath("trend.png"));
    QCOMPARE(png.size(), plot.size() * plot.devicePixelRatio());
    QFile svg(dir.filePath("trend.svg"));
    QVERIFY(svg.open(QIODevice::ReadOnly));
    const QByteArray svgText = svg.readAll();
    QVERIFY(svgText.contains("<svg"));
    QVERIFY(svgText.contains("00A1 Supply, north"));  // the legend, as text
    QFile csv(dir.filePath("trend.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.front(), QStringLiteral("time,station,tag,tag_number,data_type,value,status,rssi,link_quality,"
                                           "battery_low,error,arrival,name,unit,scaled"));
    // The samples in [end - span, end), both tags, in order of time.
    struct Want {
      double time;
      QString tag;
      double value;
    };
    std::vector<Want> want;
    const double from = kNow - 31.03 - 12.5, to = kNow - 31.03;
    for (auto [r, tag] : {std::pair{&ring, QStringLiteral("0x00A1")}, std::pair{&other, QStringLiteral("0x00B2")}}) {
      for (std::size_t i = 0; i < r->size(); ++i) {
        if (r->at(i).time >= from && r->at(i).time < to) want.push_back({r->at(i).time, tag, r->at(i).value});
      }
    }
    std::stable_sort(want.begin(), want.end(), [](const Want& x, const Want& y) { return x.time < y.time; });
    QCOMPARE(lines.size() - 1, qsizetype(want.size()));
    QVERIFY(want.size() > 100);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const QString& line = lines[qsizetype(i) + 1];
      const QStringList cells = line.split(u',');
      const QDateTime time = QDateTime::fromString(cells[0], Qt::ISODateWithMs);
      QVERIFY2(time.isValid(), qPrintable(line));
      QCOMPARE(time.toMSecsSinceEpoch(), qint64(std::llround(want[i].time * 1000)));
      QCOMPARE(cells[2], want[i].tag);
      QCOMPARE(cells[5].toDouble(), want[i].value);
      if (want[i].tag == QStringLiteral("0x00B2")) {
        QCOMPARE(line.section(u',', 1), QStringLiteral(",0x00B2,178,uint16,%1,,,,,,,,,").arg(cells[5]));
      } else {
        QVERIFY2(line.endsWith(QStringLiteral(",\"Supply, north\",°C,") + cells[5]), qPrintable(line));
      }
    }
  }

  // Ctrl+E and Ctrl+Shift+E ask where through the save dialog, with the
  // picture's or the samples' type chosen, and write there.
  void theShortcutsExportThroughTheSaveDialog() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    double now = kNow;
    ViewsWindow views(nullptr, [] { return 0xA1; });
    views.setClock([&] { return now; });
    for (int i = 0; i < 20; ++i) {
      views.PacketArrived(0xA1, QString::number(i), -40, 60, false, false);
      now += 0.5;
    }
    views.open();
    QVERIFY(QTest::qWaitForWindowActive(&views));
    views.tick();
    std::vector<orvian::SaveDialogRequest> asked;
    QString answer;
    const auto previous = orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest& r) {
      asked.push_back(r);
      return answer;
    });
    answer = dir.filePath(QStringLiteral("view.png"));
    QTest::keyClick(&views, Qt::Key_E, Qt::ControlModifier);
    answer = dir.filePath(QStringLiteral("view.csv"));
    QTest::keyClick(&views, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    orvian::SetSaveDialogHandler(previous);
    QCOMPARE(int(asked.size()), 2);
    QCOMPARE(asked[0].filter_index, 0);
    QCOMPARE(asked[1].filter_index, 2);
    QVERIFY(!QImage(dir.filePath(QStringLiteral("view.png"))).isNull());
    QFile csv(dir.filePath(QStringLiteral("view.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QCOMPARE(csv.readAll().count("\r\n"), 1 + 20);  // the header and every sample of the last minute
    QVERIFY2(views.status().endsWith(QStringLiteral("view.csv written")), qPrintable(views.status()));
  }

  // The window opened 243 px off a 1366 px screen; one stored on a
  // bigger screen must come back inside this one.
  void theWindowOpensInsideTheScreen_data() {
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("larger than the screen") << 10 << 10 << 4000 << 3000;
    QTest::newRow("right of the screen") << 5000 << 40 << 900 << 500;
    QTest::newRow("partly off the right edge") << 700 << 20 << 900 << 400;
    QTest::newRow("above and left") << -2000 << -900 << 600 << 400;
  }
  void theWindowOpensInsideTheScreen() {
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    const auto twips = [](int pixels) { return QString::number(pixels * 15); };
    for (auto [key, value] : {std::pair{"Left", left}, {"Top", top}, {"Width", width}, {"Height", height}}) {
      orvian::WriteINIValue(orvian::ConfigFile, QStringLiteral("Views"), QString::fromLatin1(key), twips(value));
    }
    ViewsWindow views(nullptr, [] { return 0xA1; });
    views.open();
    QVERIFY(QTest::qWaitForWindowExposed(&views));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(area.contains(views.frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4 in %5x%6").arg(views.frameGeometry().x()).arg(views.frameGeometry().y())
                            .arg(views.frameGeometry().width()).arg(views.frameGeometry().height())
                            .arg(area.width()).arg(area.height())));
  }

  void aRecordingOpensWholeAndScrubs() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    const QString path = WriteRecording(dir.path(), 20000);  // 2000 s
    ViewsWindow views(nullptr, [] { return 0xA1; });
    views.open();
    QVERIFY(QTest::qWaitForWindowExposed(&views));
    QVERIFY(views.openRecording(path));
    QCOMPARE(views.replayText(), QStringLiteral("Recording of plant.tqrec recorded 2023-11-14 22:13:20 UTC: "
                                                "20000 packets from 22:13:20 to 22:46:39"));
    TrendPlot* plot = views.plot();
    QCOMPARE(int(plot->traces().size()), 2);
    QCOMPARE(plot->traces()[0].tag, 0x00A3);
    // The whole span at once, ending with the last packet.
    QCOMPARE(plot->viewEnd(), kNow + 1999.9);
    QVERIFY(plot->span() >= 1999.9);
    plot->repaint();
    // Each tag on an axis of its own, over all its values.
    QCOMPARE(int(plot->axes().size()), 2);
    QVERIFY(plot->axes()[0].min <= 0 && plot->axes()[0].max >= 999);
    QVERIFY(plot->axes()[1].min <= -19999 && plot->axes()[1].max >= -1);
    // Zoomed in on packets 12340 to 12400 by a band, the readout reads them.
    const double from = kNow + 1234.0, to = kNow + 1240.0;
    plot->setView(to, to - from);
    plot->repaint();
    Hover(plot);
    Move(plot, QPoint(XOf(*plot, kNow + 1236.3), plot->plotArea().center().y()));
    QVERIFY(plot->cursorTime());
    // Packet 12363 (00A1, -12363) at 1236.3 s; 12362 (00A3, 362) just before it.
    const TrendPlot::Reading a3 = plot->readingAt(0, *plot->cursorTime());
    const TrendPlot::Reading a1 = plot->readingAt(1, *plot->cursorTime());
    QCOMPARE(a3.value, 362.0);
    QCOMPARE(a1.value, -12363.0);
    QVERIFY(std::fabs(a1.time - (kNow + 1236.3)) < 1e-6);
    // Home shows the whole recording again; closing it returns to live data.
    QTest::keyClick(plot, Qt::Key_Home);
    QVERIFY(plot->span() >= 1999.9);
    views.closeRecording();
    QVERIFY(views.replayText().isEmpty());
    QVERIFY(plot->traces().empty());
    // Not a recording: told, nothing changed.
    QFile foreign(dir.filePath("notes.txt"));
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    foreign.write("some notes");
    foreign.close();
    QVERIFY(!views.openRecording(dir.filePath("notes.txt")));
    QVERIFY2(views.status().contains(QStringLiteral("not a recording")), qPrintable(views.status()));
    // Closed zoomed in on a recording, the window keeps the span chosen in its box.
    QVERIFY(views.openRecording(path));
    plot->zoom(0.01, kNow + 100);
    views.close();
    QCOMPARE(orvian::ReadINIValue(orvian::ConfigFile, QStringLiteral("Views"), QStringLiteral("Span"), QString()),
             QStringLiteral("60"));
  }

  void aReplaySaysSoShowsItsRecordedTimesAndWhenItEnded() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    const QString path = WriteRecording(dir.path(), 30);
    testing_support::ScopedEnv replay("ZEBDRV_REPLAY", path.toUtf8());
    double wall = kNow + 86400;  // a day after it was recorded
    ViewsWindow views(nullptr, [] { return 0xA3; });
    views.setClock([&] { return wall; });
    QCOMPARE(views.replayText(), QStringLiteral("Replay of plant.tqrec recorded 2023-11-14 22:13:20 UTC"));
    StationTime info;
    const std::vector<std::uint8_t> bytes = Packet(0x00A3, 2, {0x01, 0x2C});  // 300
    const auto deliver = [&](double recorded) {
      info.ns = telquin::LONGLONG(std::llround(recorded * 1e9));
      views.PacketArrived(packet::PacketBytes{bytes.data(), 0, bytes.size()}, long(bytes.size()), &info);
      wall += 0.1;
    };
    deliver(kNow + 1.0);
    deliver(kNow + 1.5);
    const TagState* state = views.model()->state(0x00A3);
    QVERIFY(state);
    QCOMPARE(state->ring.at(1).time, kNow + 1.5);  // the recorded time, not this machine's
    QVERIFY(!views.replayText().endsWith(QStringLiteral("ended")));
    deliver(kNow + 2.9);  // the last packet of the file
    QCOMPARE(views.replayText(), QStringLiteral("Replay of plant.tqrec recorded 2023-11-14 22:13:20 UTC, ended"));
    QCOMPARE(views.now(), kNow + 2.9);
  }
};

QTEST_MAIN(ViewsInstrumentTest)
#include "views_instrument_test.moc"
