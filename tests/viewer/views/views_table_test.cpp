// The table of every tag heard: rows in order of arrival with the value typed
// as the monitor prints it (from a packet's received bytes, or else from its
// value text), link quality and RSSI only where the packet carries them,
// rates, stale marking after three silent intervals, sorting by typed keys,
// check boxes choosing the plotted tags and never a string or binary one;
// and in its window, a double-click views the tag through the main window's
// tag list, the viewed tag leads the plot with the main window's zero offset
// and places.
#include <QComboBox>
#include <QHeaderView>
#include <QListWidget>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "viewer/INIFileModule.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"
#include "viewer_test_support.h"

using namespace orvian::views;
using Model = TagTableModel;

namespace {

// A string or binary packet's value text: the payload padded with zeros to
// 117 characters, one character per byte.
QString Payload(const QByteArray& bytes) {
  QString text = QString::fromLatin1(bytes);
  return text + QString(117 - text.size(), QChar(0));
}

// A Data Provider packet as received: two bytes ahead of the base station,
// the kind (3), the tag high byte first, the status, the data type, the
// value, then four trailing bytes. The signal and CV are read at indices 12
// and 13, where `signal` and `cv` stand after a four-byte value.
QByteArray Received(int tag, int dataType, const QByteArray& value, quint8 signal = 0x10, quint8 cv = 0x40) {
  QByteArray packet("\x00\x00\x01\x03", 4);
  packet += char(tag >> 8);
  packet += char(tag);
  packet += '\0';
  packet += char(dataType);
  packet += value;
  packet += char(signal);
  packet += char(cv);
  packet += QByteArray(2, '\0');
  return packet;
}

packet::PacketBytes Bytes(const QByteArray& packet) {
  return {reinterpret_cast<const std::uint8_t*>(packet.constData()), 0, std::size_t(packet.size())};
}

void Deliver(Model& m, const QByteArray& packet, double now) { m.PacketArrived(Bytes(packet), long(packet.size()), now); }

QString Cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole) {
  return m.index(row, column).data(role).toString();
}

}  // namespace

class ViewsTableTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QLocale::setDefault(QLocale::c()); }

  // Without the packet's own value the kind is read from the value text, as
  // the monitor reads it then.
  void valuesAreTypedAsTheMonitorPrintsThem_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("kind");
    QTest::newRow("uint8") << "200" << "200" << "integer";
    QTest::newRow("int32") << "-70000" << "-70000" << "integer";
    QTest::newRow("int32 with an exponent") << "1.234568E+07" << "12345680" << "integer";
    QTest::newRow("float") << "1.500000" << "1.500000" << "float";
    QTest::newRow("float with a trailing point") << "1234567." << "1234567" << "float";
    QTest::newRow("string") << Payload("hello") << "hello" << "string";
    QTest::newRow("binary") << Payload(QByteArray("\x01\x02\xff\x00\x10", 5)) << "0102FF0010" << "binary";
    QTest::newRow("none") << "" << "" << "none";
  }
  void valuesAreTypedAsTheMonitorPrintsThem() {
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QFETCH(QString, kind);
    Model m;
    m.PacketArrived(0xA1, value, -40, 60, false, false, 100);
    m.Tick(100);
    QCOMPARE(Cell(m, 0, Model::Value), shown);
    QCOMPARE(Cell(m, 0, Model::Type), kind);
  }

  // From its received bytes the table names each packet's data type and
  // prints its value exactly, as the monitor does; the plot takes that very
  // number, and a string or binary value none at all.
  void receivedBytesAreTypedByTheirDataType_data() {
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("plotted");
    const double none = std::nan("");
    QTest::newRow("uint8") << 1 << QByteArray("\xc8", 1) << "200" << "uint8" << 200.0;
    QTest::newRow("uint16") << 2 << QByteArray("\xea\x60", 2) << "60000" << "uint16" << 60000.0;
    QTest::newRow("int32") << 3 << QByteArray("\xff\xfe\xee\x90", 4) << "-70000" << "int32" << -70000.0;
    QTest::newRow("int32 beyond seven digits") << 3 << QByteArray("\x00\xbc\x61\x4e", 4) << "12345678" << "int32"
                                               << 12345678.0;
    QTest::newRow("float") << 4 << QByteArray("\x3f\xc0\x00\x00", 4) << "1.5" << "float" << 1.5;
    QTest::newRow("float NaN") << 4 << QByteArray("\x7f\xc0\x00\x00", 4) << "nan" << "float" << none;
    QTest::newRow("float infinity") << 4 << QByteArray("\x7f\x80\x00\x00", 4) << "inf" << "float" << none;
    QTest::newRow("a numeric type of another size") << 2 << QByteArray("\x01", 1) << "" << "uint16" << none;
    QTest::newRow("binary with trailing zeros") << 6 << QByteArray("\x01\x02\x00\x00", 4) << "01020000" << "binary"
                                                << none;
    QTest::newRow("1-byte string") << 5 << QByteArray("A") << "A" << "string" << none;
    QTest::newRow("string whose bytes read as a number") << 5 << QByteArray("Door") << "Door" << "string" << none;
    QTest::newRow("string in the code page") << 5 << QByteArray("\x80 5") << QStringLiteral("\u20AC 5") << "string"
                                             << none;
    QTest::newRow("none") << 0 << QByteArray() << "" << "none" << none;
    QTest::newRow("a type byte beyond binary") << 9 << QByteArray("\x01", 1) << "" << "none" << none;
  }
  void receivedBytesAreTypedByTheirDataType() {
    QFETCH(int, dataType);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(QString, type);
    QFETCH(double, plotted);
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    QWidget main;
    ViewsWindow views(&main, [] { return 0xA1; });
    views.setClock([] { return 100.0; });
    const QByteArray packet = Received(0xA1, dataType, bytes);
    views.PacketArrived(Bytes(packet), long(packet.size()));
    views.tick();
    QCOMPARE(Cell(*views.model(), 0, Model::Value), shown);
    QCOMPARE(Cell(*views.model(), 0, Model::Type), type);
    const SampleRing& ring = views.model()->state(0xA1)->ring;
    if (std::isnan(plotted)) {
      QCOMPARE(ring.size(), std::size_t(0));
    } else {
      QCOMPARE(ring.size(), std::size_t(1));
      QCOMPARE(ring.older().back().value, plotted);
    }
    // A packet without its bytes is read from its text.
    views.PacketArrived(0xA1, QStringLiteral("7"), -40, 60, false, false);
    views.tick();
    QCOMPARE(Cell(*views.model(), 0, Model::Value), QStringLiteral("7"));
    QCOMPARE(Cell(*views.model(), 0, Model::Type), QStringLiteral("integer"));
    orvian::ConfigFile.clear();
  }

  // The faults: a checked string tag plotted 'Door' as 1,148,153,714
  // and a binary tag its first four bytes, so the shared axis went to 1e9 and
  // every real trace flat. Neither is drawn; the real trace keeps its axis.
  void stringAndBinaryTagsAreNeverPlotted() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    // Checked at the last closing: checked again only if they can be drawn.
    orvian::WriteINIValue(orvian::ConfigFile, ViewsWindow::Section, QStringLiteral("Plotted"),
                          QStringLiteral("00A1,00B1,00B2,00B3"));
    QWidget main;
    qint32 viewed = 0xB1;
    double now = 1000;
    ViewsWindow views(&main, [&] { return viewed; });
    views.setClock([&] { return now; });
    for (int i = 0; i < 20; ++i, now += 0.5) {
      const QByteArray number = Received(0xA1, 3, QByteArray("\x00\x00\x00", 3) + char(10 + i % 5));
      const QByteArray text = Received(0xB1, 5, "Door open");
      const QByteArray binary = Received(0xB2, 6, QByteArray("\x7f\xff\xff\xff\x01", 5));
      for (const QByteArray& packet : {number, text, binary}) views.PacketArrived(Bytes(packet), long(packet.size()));
      // From a provider without the bytes: a payload's 117 characters.
      views.PacketArrived(0xB3, Payload("Door"), 97, 47, false, false);
    }
    views.resize(900, 600);
    views.show();
    QVERIFY(QTest::qWaitForWindowExposed(&views));
    TagTableModel& m = *views.model();
    for (int tag : {0xB1, 0xB2, 0xB3}) {
      const int row = m.rowOfTag(tag);
      const QModelIndex box = m.index(row, Model::Tag);
      QVERIFY2(m.state(tag)->ring.packets() == 0, qPrintable(QString::number(tag, 16)));
      QVERIFY(!(m.flags(box) & Qt::ItemIsUserCheckable));
      QVERIFY(!(m.flags(box) & Qt::ItemIsEnabled));
      QVERIFY(box.data(Qt::ToolTipRole).toString().contains(QStringLiteral("no number to plot")));
      QCOMPARE(box.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
      QVERIFY(!m.setData(box, Qt::Checked, Qt::CheckStateRole));
      m.setPlotted(tag, true);
    }
    QCOMPARE(m.plottedTags(), (std::vector<qint32>{0xA1}));
    QCOMPARE(Cell(m, m.rowOfTag(0xB1), Model::Value), QStringLiteral("Door open"));
    QCOMPARE(Cell(m, m.rowOfTag(0xB3), Model::Value), QStringLiteral("Door"));
    // The viewed string tag leads no trace either.
    views.tick();
    std::vector<TrendPlot::Trace> traces = views.plot()->traces();
    QCOMPARE(traces.size(), std::size_t(1));
    QCOMPARE(traces[0].tag, 0xA1);
    views.plot()->grab();
    QVERIFY2(views.plot()->shownMin() >= 0 && views.plot()->shownMax() <= 20,
             qPrintable(QStringLiteral("axis %1 to %2").arg(views.plot()->shownMin()).arg(views.plot()->shownMax())));
    QVERIFY2(!views.plot()->summary().contains(QStringLiteral("00B")), qPrintable(views.plot()->summary()));
    viewed = 0xA1;
    views.tick();
    QCOMPARE(views.plot()->traces().size(), std::size_t(1));
    QCOMPARE(views.plot()->lastValueText(0), QStringLiteral("14"));
    views.close();
    orvian::ConfigFile.clear();
  }

  // A payload longer than four bytes covers the signal byte, longer than five
  // the CV too: the table leaves out what the packet does not carry, where
  // they used to show payload bytes (+52 dBm, link quality 105).
  void signalAndLinkQualityOnlyWhereThePacketCarriesThem() {
    struct Case {
      const char* name;
      QByteArray packet;
      const char* rssi;
      const char* link;
    } cases[] = {
        {"float", Received(0xA1, 4, QByteArray("\x3f\xc0\x00\x00", 4), 0xF6, 0x05), "-55", "0 %"},
        {"string of four bytes", Received(0xA2, 5, "Door", 0x46, 0x32), "25", "100 %"},
        {"binary of five bytes", Received(0xA3, 6, QByteArray("\x01\x02\x03\x04\x05", 5), 0x46, 0x05), "", ""},
        {"string of nine bytes", Received(0xA4, 5, "Door open"), "", ""},
    };
    Model m;
    for (const Case& c : cases) Deliver(m, c.packet, 100);
    // From a provider without the bytes, a payload's text takes in the
    // signal and CV: the event's figures are left out with it.
    m.PacketArrived(0xA5, Payload("Door open"), 97, 47, false, false, 100);
    m.Tick(100);
    for (int row = 0; row < int(std::size(cases)); ++row) {
      QCOMPARE(Cell(m, row, Model::Rssi), QString::fromLatin1(cases[row].rssi));
      QCOMPARE(Cell(m, row, Model::Link), QString::fromLatin1(cases[row].link));
    }
    QCOMPARE(Cell(m, 4, Model::Rssi), QString());
    QCOMPARE(Cell(m, 4, Model::Link), QString());
    // Empty cells sort after the numbers.
    TagSortModel sorted;
    sorted.setSourceModel(&m);
    for (int column : {int(Model::Rssi), int(Model::Link)}) {
      sorted.sort(column, Qt::AscendingOrder);
      QStringList tags;
      for (int r = 0; r < sorted.rowCount(); ++r) tags << sorted.index(r, Model::Tag).data().toString();
      QCOMPARE(tags, (QStringList{"00A1", "00A2", "00A3", "00A4", "00A5"}));
    }
  }

  // From a provider without the bytes, a number is read from its text with
  // either decimal separator.
  void aValueTextPlotsItsNumber() {
    testing_support::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    Model m;
    m.PacketArrived(0xA1, QStringLiteral("1,5"), -40, 60, false, false, 100);
    m.PacketArrived(0xA2, QStringLiteral("1.234568E+07"), -40, 60, false, false, 100);
    m.PacketArrived(0xA3, QStringLiteral("hello"), -40, 60, false, false, 100);
    QCOMPARE(m.state(0xA1)->ring.older().back().value, 1.5);
    QCOMPARE(m.state(0xA2)->ring.older().back().value, 12345680.0);
    QCOMPARE(m.state(0xA3)->ring.size(), std::size_t(0));
  }

  void rowsInOrderOfArrivalWithTheirFlags() {
    Model m;
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    m.PacketArrived(0x1001, QStringLiteral("1"), -40, 60, false, false, 100);
    m.PacketArrived(0x000A, QStringLiteral("2"), -70, 45, true, true, 100.5);
    m.PacketArrived(0x1001, QStringLiteral("3"), -60, 40, false, false, 101);
    QCOMPARE(m.rowCount(), 0);  // new rows show at the next tick, together
    m.Tick(101);
    QCOMPARE(m.rowCount(), 2);
    QCOMPARE(inserted.size(), 1);
    m.PacketArrived(0x2002, QStringLiteral("4"), -60, 40, false, false, 101);
    m.Tick(101.5);
    QCOMPARE(m.rowCount(), 3);
    QCOMPARE(Cell(m, 2, Model::Tag), QStringLiteral("2002"));
    QCOMPARE(Cell(m, 0, Model::Tag), QStringLiteral("1001"));
    QCOMPARE(Cell(m, 1, Model::Tag), QStringLiteral("000A"));
    QCOMPARE(Cell(m, 0, Model::Value), QStringLiteral("3"));
    QCOMPARE(Cell(m, 0, Model::Rssi), QStringLiteral("-60"));
    // The main window's bar: (RSSI + CV + 39) / 2 * 3.9 per cent.
    QCOMPARE(Cell(m, 0, Model::Link), QStringLiteral("%1 %").arg(std::lround((-60 + 40 + 39) / 2.0 * 3.9)));
    QCOMPARE(Cell(m, 1, Model::Link), QStringLiteral("%1 %").arg(std::lround((-70 + 45 + 39) / 2.0 * 3.9)));
    QCOMPARE(Cell(m, 0, Model::Battery), QStringLiteral("ok"));
    QCOMPARE(Cell(m, 1, Model::Battery), QStringLiteral("low"));
    QCOMPARE(Cell(m, 1, Model::Error), QStringLiteral("error"));
    // The bar's figure held to 0 to 100 per cent.
    m.PacketArrived(0x3003, QStringLiteral("5"), -128, -128, false, false, 102);
    m.PacketArrived(0x4004, QStringLiteral("6"), 127, 127, false, false, 102);
    m.Tick(102);
    QCOMPARE(Cell(m, 3, Model::Link), QStringLiteral("0 %"));
    QCOMPARE(Cell(m, 4, Model::Link), QStringLiteral("100 %"));
  }

  void ratesAndAges() {
    Model m;
    for (int i = 0; i < 10; ++i) m.PacketArrived(0xA1, QStringLiteral("1"), 0, 0, false, false, 100 + i * 0.2);
    m.Tick(102);  // ten packets in two seconds
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("5.0"));
    QCOMPARE(m.index(0, Model::Age).data(Model::SortRole).toDouble(), 102 - 101.8);
    // Silent for longer than three intervals: nine intervals over the time
    // since the first, less and less as the silence goes on.
    m.Tick(102.5);
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("3.6"));
    m.Tick(103.5);
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("2.6"));
    QCOMPARE(Cell(m, 0, Model::Age), QStringLiteral("1.7 s, stale"));
  }

  // A tag every two seconds read 0.0 and 1.0 in turn over one-second
  // windows; every tick now reads its own rate, fast tags and slow.
  void ratesAreSteadyForSlowAndFastTags_data() {
    QTest::addColumn<double>("interval");
    QTest::addColumn<QString>("rate");
    QTest::newRow("every 2 s") << 2.0 << "0.5";
    QTest::newRow("every 5 s") << 5.0 << "0.2";
    QTest::newRow("every minute") << 60.0 << "0.017";
    QTest::newRow("every second") << 1.0 << "1.0";
    QTest::newRow("290 a second") << 1.0 / 290 << "290";
  }
  void ratesAreSteadyForSlowAndFastTags() {
    QFETCH(double, interval);
    QFETCH(QString, rate);
    Model m;
    const double start = 1000.25;
    double next = start;
    // Ticks twice a second for eleven intervals or twenty seconds, whichever is longer.
    const double until = start + std::max(11 * interval, 20.0);
    QStringList seen;
    for (double now = start; now < until; now += 0.5) {
      for (; next <= now; next += interval) m.PacketArrived(0xA0, QStringLiteral("1"), 0, 0, false, false, next);
      m.Tick(now);
      if (now >= start + std::max(10 * interval, 11.0)) seen << Cell(m, 0, Model::Rate);
    }
    QVERIFY(!seen.isEmpty());
    seen.removeDuplicates();
    QCOMPARE(seen, QStringList{rate});
  }

  void staleAfterThreeOfItsOwnIntervals() {
    Model m;
    for (int i = 0; i < 10; ++i) {
      m.PacketArrived(0xA1, QStringLiteral("1"), 0, 0, false, false, 100 + i);        // every second
      m.PacketArrived(0xB2, QStringLiteral("1"), 0, 0, false, false, 100 + 10 * i);   // every ten
    }
    struct Case {
      double now;
      bool a, b;
    } cases[] = {{109 + 2.9, false, false}, {109 + 3.1, true, false}, {190 + 29, true, false}, {190 + 31, true, true}};
    for (const Case& c : cases) {
      m.Tick(c.now);
      QCOMPARE(m.index(0, Model::Age).data(Model::StaleRole).toBool(), c.a);
      QCOMPARE(m.index(1, Model::Age).data(Model::StaleRole).toBool(), c.b);
      QCOMPARE(Cell(m, 0, Model::Age).endsWith(QStringLiteral(", stale")), c.a);
      QCOMPARE(m.index(0, Model::Tag).data(Qt::FontRole).value<QFont>().italic(), c.a);
    }
    // A packet makes it fresh again.
    m.PacketArrived(0xA1, QStringLiteral("1"), 0, 0, false, false, 221);
    m.Tick(221.5);
    QVERIFY(!m.index(0, Model::Age).data(Model::StaleRole).toBool());
  }

  void sortingComparesTypedKeys() {
    Model m;
    const std::pair<int, QString> packets[] = {{0x10, "9"},   {0x11, "10"},          {0x12, "100"},
                                               {0x13, Payload("abc")}, {0x14, "-3.5"}, {0x15, Payload("abd")}};
    double t = 100;
    for (const auto& [tag, value] : packets) m.PacketArrived(tag, value, 0, 0, false, false, t += 1);
    m.Tick(t);
    TagSortModel sorted;
    sorted.setSourceModel(&m);
    const auto column = [&](int c) {
      QStringList out;
      for (int r = 0; r < sorted.rowCount(); ++r) out << sorted.index(r, c).data().toString();
      return out;
    };
    sorted.sort(Model::Value, Qt::AscendingOrder);
    QCOMPARE(column(Model::Value), (QStringList{"-3.5", "9", "10", "100", "abc", "abd"}));
    sorted.sort(Model::Value, Qt::DescendingOrder);
    QCOMPARE(column(Model::Value), (QStringList{"abd", "abc", "100", "10", "9", "-3.5"}));
    sorted.sort(Model::Tag, Qt::DescendingOrder);
    QCOMPARE(column(Model::Tag), (QStringList{"0015", "0014", "0013", "0012", "0011", "0010"}));
    sorted.sort(Model::Age, Qt::AscendingOrder);  // the newest first
    QCOMPARE(column(Model::Tag).first(), QStringLiteral("0015"));
    // Sorted by a live column, the rows stand still as values change (a
    // double-click meant for one row must not open the next), until the
    // user sorts again.
    sorted.sort(Model::Value, Qt::AscendingOrder);
    m.PacketArrived(0x10, QStringLiteral("1000"), 0, 0, false, false, t += 1);
    m.PacketArrived(0x16, QStringLiteral("0"), 0, 0, false, false, t);
    m.Tick(t);
    QCOMPARE(column(Model::Tag), (QStringList{"0014", "0010", "0011", "0012", "0013", "0015", "0016"}));
    sorted.sort(Model::Value, Qt::AscendingOrder);
    QCOMPARE(column(Model::Value), (QStringList{"-3.5", "0", "10", "100", "1000", "abc", "abd"}));
    // Sorted by the tag, a column that never changes, a new tag takes its place at once.
    sorted.sort(Model::Tag, Qt::AscendingOrder);
    m.PacketArrived(0x0F, QStringLiteral("5"), 0, 0, false, false, t += 1);
    m.Tick(t);
    QCOMPARE(column(Model::Tag).first(), QStringLiteral("000F"));
  }

  void checkBoxesChooseThePlottedTags() {
    Model m;
    for (int tag : {0xA1, 0xB2, 0xC3}) m.PacketArrived(tag, QStringLiteral("1"), 0, 0, false, false, 100);
    m.Tick(100);
    QSignalSpy changed(&m, &Model::plottedChanged);
    QVERIFY(m.flags(m.index(0, Model::Tag)) & Qt::ItemIsUserCheckable);
    QVERIFY(!(m.flags(m.index(0, Model::Value)) & Qt::ItemIsUserCheckable));
    QVERIFY(m.setData(m.index(2, Model::Tag), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(m.setData(m.index(0, Model::Tag), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(m.plottedTags(), (std::vector<qint32>{0xA1, 0xC3}));
    QCOMPARE(changed.size(), 2);
    QVERIFY(m.setData(m.index(0, Model::Tag), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(m.plottedTags(), (std::vector<qint32>{0xC3}));
    QCOMPARE(m.index(2, Model::Tag).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  }

  void theWindowViewsADoubleClickedTagThroughTheTagList() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    orvian::WriteINIValue(orvian::ConfigFile, QStringLiteral("Zero"), QStringLiteral("00B2"), QStringLiteral("100"));
    orvian::WriteINIValue(orvian::ConfigFile, QStringLiteral("DecimalPlaces"), QStringLiteral("00C3"), QStringLiteral("1"));
    // A stand-in for the main window: its tag list and places selector.
    QWidget main;
    main.setObjectName(QStringLiteral("MainFrm"));
    auto* list = new QListWidget(&main);
    list->setObjectName(QStringLiteral("cbTagList"));
    list->addItems({QStringLiteral("00A1"), QStringLiteral("00B2")});
    auto* places = new QComboBox(&main);
    places->setObjectName(QStringLiteral("dddPlaces"));
    places->addItems({"0", "1", "2", "3", "4", "5", "6", "7"});
    places->setCurrentIndex(3);
    qint32 viewed = 0xA1;
    connect(list, &QListWidget::itemSelectionChanged, &main, [&] {
      if (!list->selectedItems().isEmpty()) viewed = list->selectedItems().first()->text().toInt(nullptr, 16);
    });
    double now = 1000;
    ViewsWindow views(&main, [&] { return viewed; });
    views.setClock([&] { return now; });
    for (int i = 0; i < 5; ++i) {
      for (int tag : {0xA1, 0xB2, 0xC3}) views.PacketArrived(tag, QStringLiteral("150"), -40, 60, false, false);
      now += 1;
    }
    views.open();
    QVERIFY(QTest::qWaitForWindowExposed(&views));
    QCOMPARE(views.windowTitle(), QStringLiteral("Trend and tags"));
    QTableView* table = views.table();
    QCOMPARE(table->model()->rowCount(), 3);
    const auto rowOf = [&](const QString& tag) {
      for (int r = 0; r < table->model()->rowCount(); ++r) {
        if (table->model()->index(r, Model::Tag).data().toString() == tag) return r;
      }
      return -1;
    };
    const auto doubleClick = [&](const QString& tag) {
      const QRect cell = table->visualRect(table->model()->index(rowOf(tag), Model::Value));
      // As a user's double-click arrives: a click, then the second press.
      QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
      QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    };
    doubleClick(QStringLiteral("00B2"));
    QCOMPARE(viewed, 0xB2);
    QCOMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->selectedItems().first()->text(), QStringLiteral("00B2"));
    // The viewed tag leads the plot, with its offset and the live places.
    std::vector<TrendPlot::Trace> traces = views.plot()->traces();
    QCOMPARE(traces.size(), std::size_t(1));
    QCOMPARE(traces[0].tag, 0xB2);
    QCOMPARE(traces[0].offset, 100.0);
    QCOMPARE(traces[0].places, 3);
    QVERIFY(table->model()->index(rowOf("00B2"), Model::Tag).data(Qt::FontRole).value<QFont>().bold());
    // A checked tag joins it, with its stored places.
    table->model()->setData(table->model()->index(rowOf("00C3"), Model::Tag), Qt::Checked, Qt::CheckStateRole);
    traces = views.plot()->traces();
    QCOMPARE(traces.size(), std::size_t(2));
    QCOMPARE(traces[1].tag, 0xC3);
    QCOMPARE(traces[1].places, 1);
    QCOMPARE(traces[1].offset, 0.0);
    // A tag the list no longer holds (after its refresh) is not viewed; the
    // window says why.
    doubleClick(QStringLiteral("00C3"));
    QCOMPARE(viewed, 0xB2);
    QVERIFY2(views.status().contains(QStringLiteral("00C3")), qPrintable(views.status()));
    orvian::ConfigFile.clear();
  }
};

QTEST_MAIN(ViewsTableTest)
#include "views_table_test.moc"
