// One table of packets of every type, shared by every reader of packets
// (PACKET_CASES): each fed to the views as the main window feeds them, its
// received bytes and their count, under either text encoding. The table's
// Value, Type, RSSI, link quality, battery and error cells and the legend
// print what the monitor prints for the same packet; a string or binary
// packet leaves nothing on the plot.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "packet/record.h"
#include "viewer/INIFileModule.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"

using namespace orvian::views;
using Model = TagTableModel;

// Runs each packet of the shared table through a fresh ViewsWindow, then compares the table's
// cells, the plot's traces and the stored samples with the values the case lists.
class ViewsCasesTest : public QObject {
  Q_OBJECT

 private slots:
  // QTest calls this once, before the data function builds its rows from cases_. A failed check
  // here keeps the tests from running at all.
  void initTestCase() {
    // The C locale keeps number texts the same on every machine.
    QLocale::setDefault(QLocale::c());
    QFile file(QStringLiteral(PACKET_CASES));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName() + QStringLiteral(": ") + file.errorString()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    QVERIFY2(!document.isNull(), qPrintable(error.errorString()));
    cases_ = document.object().value(QStringLiteral("cases")).toArray();
    // An empty list would give no rows, and so would check no packet.
    QVERIFY(!cases_.isEmpty());
  }
  // Runs after every row. The encoding and the config path are global, and the path names a
  // temporary folder that is gone by now, so both are reset before the next row.
  void cleanup() {
    packet::SetTextEncoding(packet::TextEncoding::kCodePage);
    orvian::ConfigFile.clear();
  }

  void everyPacketPrintsAsTheMonitorPrintsIt_data() {
    QTest::addColumn<QJsonObject>("packet");
    QTest::addColumn<bool>("utf8");
    // Each case gives two rows, one per encoding; the ", utf-8" suffix tells their names apart.
    for (bool utf8 : {false, true}) {
      for (const QJsonValue& each : cases_) {
        const QJsonObject c = each.toObject();
        const QString name = c.value(QStringLiteral("name")).toString() + (utf8 ? QStringLiteral(", utf-8") : QString());
        QTest::newRow(qPrintable(name)) << c << utf8;
      }
    }
  }
  void everyPacketPrintsAsTheMonitorPrintsIt() {
    QFETCH(QJsonObject, packet);
    QFETCH(bool, utf8);
    // A key the case lacks reads as undefined, for which isNull() is false. Cases without an RSSI,
    // link quality or number must therefore say null outright.
    const auto field = [&](const char* key) { return packet.value(QLatin1String(key)); };
    packet::SetTextEncoding(utf8 ? packet::TextEncoding::kUtf8 : packet::TextEncoding::kCodePage);
    const QByteArray bytes = QByteArray::fromHex(field("packet").toString().toLatin1());
    const qint32 tag = field("tag").toInt();
    QTemporaryDir dir;
    // A config file in a new folder keeps settings from other rows or a real set-up out of this
    // one.
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    QWidget main;
    // The callback gives this packet's own tag as the current one.
    ViewsWindow views(&main, [tag] { return tag; });
    views.setClock([] { return 100.0; });
    // The packet is passed as a pointer into `bytes`, a start offset of 0 and a length, so `bytes`
    // has to stay alive and unchanged during the call.
    views.PacketArrived(packet::PacketBytes{reinterpret_cast<const std::uint8_t*>(bytes.constData()), 0,
                                            std::size_t(bytes.size())},
                        long(bytes.size()));
    views.tick();
    const Model& m = *views.model();
    QCOMPARE(m.rowCount(), 1);
    const auto cell = [&](Model::Column column) { return m.index(0, column).data().toString(); };

    // The UTF-8 text is used only when that encoding is on and the case has one; otherwise both
    // rows expect the same value.
    const QString value = (utf8 && packet.contains(QStringLiteral("value_utf8")) ? field("value_utf8") : field("value")).toString();
    const QString type = field("data_type").toString();
    // Four hex digits, zero-padded and in capitals: tag 26 shows as 001A.
    QCOMPARE(cell(Model::Tag), QStringLiteral("%1").arg(tag, 4, 16, QLatin1Char('0')).toUpper());
    QCOMPARE(cell(Model::Value), value);
    QCOMPARE(cell(Model::Type), type);
    const QJsonValue rssi = field("rssi"), cv = field("link_quality");
    QCOMPARE(cell(Model::Rssi), rssi.isNull() ? QString() : QString::number(rssi.toInt()));
    // The main window's bar: (RSSI + CV + 39) / 2 x 3.9 per cent, held to 0-100.
    const QString link = rssi.isNull() || cv.isNull()
                             ? QString()
                             : QStringLiteral("%1 %").arg(std::lround(std::clamp((rssi.toInt() + cv.toInt() + 39) / 2.0 * 3.9, 0.0, 100.0)));
    // For example, RSSI 0 and link quality 0 give 39 / 2 x 3.9 = 76.05, shown as "76 %"; 40 and 40
    // give about 232, held to "100 %". If either is null the cell stays empty.
    QCOMPARE(cell(Model::Link), link);
    QCOMPARE(cell(Model::Battery), field("battery_low").toBool() ? QStringLiteral("low") : QStringLiteral("ok"));
    QCOMPARE(cell(Model::Error), field("error").toBool() ? QStringLiteral("error") : QStringLiteral("none"));

    const SampleRing& ring = m.state(tag)->ring;
    const std::vector<TrendPlot::Trace>& traces = views.plot()->traces();
    // Text and bytes have nothing to plot, so the test ends here; the checks below need a trace to
    // exist.
    if (type == u"string" || type == u"binary") {
      QCOMPARE(ring.size(), std::size_t(0));
      QVERIFY(traces.empty());
      return;
    }
    QCOMPARE(traces.size(), std::size_t(1));
    QCOMPARE(views.plot()->lastValueText(0), value);
    // A packet of a numeric type without a usable number still gets its trace and legend text, but
    // adds no sample to the ring.
    if (field("number").isNull()) {
      QCOMPARE(ring.size(), std::size_t(0));
    } else {
      QCOMPARE(ring.size(), std::size_t(1));
      // With a single sample the ring has not wrapped, so the sample is the last of the older
      // part.
      QCOMPARE(ring.older().back().value, field("number").toDouble());
    }
  }

 private:
  // Filled once by initTestCase and only read afterwards.
  QJsonArray cases_;
};

QTEST_MAIN(ViewsCasesTest)
#include "views_cases_test.moc"
