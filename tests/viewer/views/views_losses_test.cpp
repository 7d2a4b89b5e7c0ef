// What was lost, in the trend and tags window: a line above the plot with the
// packets lost by cause and the last gap's time, hidden while nothing was
// lost; every trace breaks where a gap was told, and the plot marks it. The
// provider tells both through its packet info while a packet's event is
// raised: a stand-in here answers what each case scripts.
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "library/TelquinPacketInfo.h"
#include "viewer/INIFileModule.h"
#include "viewer/views/SampleRing.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"
#include "viewer_test_support.h"

using namespace orvian::views;
using namespace telquin;

namespace {

constexpr double kNow = 1'700'000'000;  // seconds since the epoch

using Counts = ViewsWindow::LossCounts;

// A uint16 packet of `value` from `tag`, as received.
QByteArray Received(int tag, int value) {
  QByteArray packet("\x00\x00\x01\x03", 4);
  packet += char(tag >> 8);
  packet += char(tag);
  packet += '\0';
  packet += char(2);
  packet += char(value >> 8);
  packet += char(value);
  packet += QByteArray(4, '\0');
  return packet;
}

// The provider's packet info as the window reaches it: the losses before the
// packet being raised and the totals are whatever the test sets.
class FakeInfo final : public ITelquinPacketInfo3 {
 public:
  Counts before{}, totals{};
  bool answersLosses = true;  // false: an older provider, without the losses

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    for (const GUID* iid : {&IID_IUnknown, &IID_ITelquinPacketInfo, &IID_ITelquinPacketInfo2, &IID_ITelquinPacketInfo3}) {
      if (std::memcmp(&riid, iid, sizeof(GUID)) == 0 && (answersLosses || iid != &IID_ITelquinPacketInfo3)) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CurrentPacket(BYTE*, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT CurrentValue(BYTE*, BYTE*, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT CurrentStationTime(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT CurrentLosses(ULONGLONG* counts, LONG size, LONG* causes) override { return Fill(before, counts, size, causes); }
  HRESULT Losses(ULONGLONG* counts, LONG size, LONG* causes) override {
    Fill(totals, counts, size, causes);
    return S_OK;
  }

  ULONG refs = 1;

 private:
  static HRESULT Fill(const Counts& from, ULONGLONG* counts, LONG size, LONG* causes) {
    bool any = false;
    for (LONG i = 0; i < size; ++i) {
      counts[i] = i < LONG(from.size()) ? from[std::size_t(i)] : 0;
      any = any || counts[i];
    }
    *causes = LONG(from.size());
    return any ? S_OK : S_FALSE;
  }
};

QString Clock(double seconds) {
  return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)).toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace

class ViewsLossesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QLocale::setDefault(QLocale::c()); }

  void aToldGapShowsTheLineAndBreaksEveryTrace_data() {
    QTest::addColumn<Counts>("before");  // the losses told with the packet at kNow + 5
    QTest::addColumn<Counts>("totals");  // the provider's totals then
    QTest::addColumn<QString>("line");   // "" : hidden
    QTest::addColumn<bool>("broken");
    const Counts none{};
    QTest::newRow("an unbroken run tells nothing") << none << none << QString() << false;
    QTest::newRow("a gap by cause, with its time")
        << Counts{3, 0, 17, 0, 0, 0} << Counts{3, 0, 17, 0, 0, 0}
        << QStringLiteral("Lost 20 packets: 3 as this viewer fell behind, 17 missing by sequence number. Last gap at %1.")
               .arg(Clock(kNow + 5))
        << true;
    QTest::newRow("totals beyond the gaps: after the last packet, refused messages")
        << Counts{0, 1, 0, 0, 0, 0} << Counts{0, 1, 0, 0, 2, 4}
        << QStringLiteral("Lost 5 packets: 1 missed in an outage, older than the station keeps, 4 lost at the remote "
                          "station; 2 forged messages ignored. Last gap at %1.")
               .arg(Clock(kNow + 5))
        << true;
    QTest::newRow("refused messages alone break nothing")
        << none << Counts{0, 0, 0, 1, 0, 0} << QStringLiteral("1 malformed messages dropped.") << false;
  }

  void aToldGapShowsTheLineAndBreaksEveryTrace() {
    QFETCH(Counts, before);
    QFETCH(Counts, totals);
    QFETCH(QString, line);
    QFETCH(bool, broken);
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    QWidget main;
    ViewsWindow views(&main, [] { return 0xA1; });
    double now = kNow;
    views.setClock([&] { return now; });
    FakeInfo info;
    const auto deliver = [&](int tag, int value) {
      const QByteArray packet = Received(tag, value);
      views.PacketArrived({reinterpret_cast<const std::uint8_t*>(packet.constData()), 0, std::size_t(packet.size())},
                          long(packet.size()), &info);
    };
    for (; now < kNow + 5; now += 1) {
      deliver(0xA1, 1);
      deliver(0xA2, 2);
    }
    views.tick();
    QVERIFY(views.lossesLine()->isHidden());
    QCOMPARE(views.lossesText(), QString());

    info.before = before;
    info.totals = totals;
    deliver(0xA1, 3);  // at kNow + 5
    info.before = {};
    now += 0.5;
    deliver(0xA2, 4);
    views.tick();
    QCOMPARE(views.lossesText(), line);
    QCOMPARE(views.lossesLine()->isHidden(), line.isEmpty());
    QCOMPARE(info.refs, ULONG(1));  // asked and let go

    // Both lines break after their packet before the gap, not one only.
    for (qint32 tag : {0xA1, 0xA2}) {
      const SampleRing& ring = views.model()->state(tag)->ring;
      int gaps = 0;
      for (const auto& run : {ring.older(), ring.newer()}) {
        for (const Sample& s : run) gaps += s.gap();
      }
      QCOMPARE(gaps, broken ? 1 : 0);
    }
    QCOMPARE(views.plot()->lossMarks(), broken ? std::vector<double>{kNow + 5} : std::vector<double>{});
    orvian::ConfigFile.clear();
  }

  // An older provider has no losses to tell: the window reads its packets as
  // before and shows no line.
  void aProviderWithoutLossesShowsNoLine() {
    QWidget main;
    ViewsWindow views(&main, [] { return 0xA1; });
    views.setClock([] { return kNow; });
    FakeInfo info;
    info.answersLosses = false;
    info.before = info.totals = {1, 0, 0, 0, 0, 0};
    const QByteArray packet = Received(0xA1, 1);
    views.PacketArrived({reinterpret_cast<const std::uint8_t*>(packet.constData()), 0, std::size_t(packet.size())},
                        long(packet.size()), &info);
    views.tick();
    QVERIFY(views.lossesLine()->isHidden());
    QCOMPARE(views.model()->state(0xA1)->ring.packets(), std::uint64_t(1));
  }

  // Drawn: the line stops at the loss and starts again after it, where
  // without it the two samples are joined; a tick at the top marks the loss.
  void thePlotBreaksAndMarksWhereALossWasTold_data() {
    QTest::addColumn<bool>("lost");
    QTest::newRow("joined") << false;
    QTest::newRow("lost between") << true;
  }

  void thePlotBreaksAndMarksWhereALossWasTold() {
    QFETCH(bool, lost);
    SampleRing ring;
    for (double t = kNow - 50; t <= kNow; t += 10) {
      if (lost && t == kNow - 20) ring.breakLine();
      ring.append(t, t < kNow - 25 ? 10 : 90);  // a step between -30 and -20
    }
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(60);
    plot.setTraces({{0xA1, &ring, 0, 0}});
    if (lost) plot.setLossMarks({kNow - 25});
    plot.resize(800, 300);
    const QImage image = plot.grab().toImage();
    const QRect area = plot.plotArea();
    const QColor ink = plot.traceColor(0);
    const auto x = [&](double t) { return area.left() + int(std::lround((t - (kNow - 60)) / 60 * area.width())); };
    const auto count = [&](int column, QColor color) {
      int n = 0;
      for (int y = area.top() + 1; y < area.bottom(); ++y) n += image.pixelColor(column, y).rgb() == color.rgb();
      return n;
    };
    int joined = 0;
    for (double t = kNow - 28; t <= kNow - 22; t += 1) joined += count(x(t), ink) > 0;
    QCOMPARE(joined > 0, !lost);
    int marked = 0;  // within a pixel of where the loss was
    for (int column = x(kNow - 25) - 1; column <= x(kNow - 25) + 1; ++column) marked += count(column, TrendPlot::lossColor());
    QCOMPARE(marked > 0, lost);
    QVERIFY(count(x(kNow - 10), ink) > 0);  // the line goes on after the loss
  }
};

QTEST_MAIN(ViewsLossesTest)
#include "views_losses_test.moc"
