// The table of every tag heard: rows in order of arrival with the value typed
// as the monitor prints it, link quality, rates, stale marking after three
// silent intervals, sorting by typed keys, check boxes choosing the plotted
// tags; and in its window, a double-click views the tag through the main
// window's tag list, the viewed tag leads the plot with the main window's
// zero offset and places.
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

  // With the packet's own data type and value bytes the table names the data
  // type and prints the value exactly, whatever its text says; the plot
  // still takes the text's number, which the main window shows.
  void exactValuesAreTypedByTheirDataType_data() {
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");  // what PacketArrived carried
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("plotted");
    const double none = std::nan("");
    QTest::newRow("uint8") << 1 << QByteArray("\xc8", 1) << "200" << "200" << "uint8" << 200.0;
    QTest::newRow("uint16") << 2 << QByteArray("\xea\x60", 2) << "60000" << "60000" << "uint16" << 60000.0;
    QTest::newRow("int32") << 3 << QByteArray("\xff\xfe\xee\x90", 4) << "-70000" << "-70000" << "int32" << -70000.0;
    QTest::newRow("int32 beyond seven digits") << 3 << QByteArray("\x00\xbc\x61\x4e", 4) << "1.234568E+07"
                                               << "12345678" << "int32" << 12345680.0;
    QTest::newRow("float") << 4 << QByteArray("\x3f\xc0\x00\x00", 4) << "1.5000000" << "1.5" << "float" << 1.5;
    QTest::newRow("a numeric type of another size") << 2 << QByteArray("\x01", 1) << "" << "" << "uint16" << none;
    QTest::newRow("binary with trailing zeros")
        << 6 << QByteArray("\x01\x02\x00\x00", 4) << Payload(QByteArray("\x01\x02\x00\x00\xd8\x3c", 6))
        << "01020000" << "binary" << double(0x01020000);
    // A one-byte string's text takes in the signal bytes after it.
    QTest::newRow("1-byte string") << 5 << QByteArray("A") << Payload("A\xd8<\x01") << "A" << "string"
                                   << double(0x41D83C01);
    QTest::newRow("string in the code page") << 5 << QByteArray("\x80 5") << QChar(0x20AC) + Payload(" 5").left(116)
                                             << QStringLiteral("\u20AC 5") << "string" << double(qint32(0x80203500));
    QTest::newRow("none") << 0 << QByteArray() << "" << "" << "none" << none;
  }
  void exactValuesAreTypedByTheirDataType() {
    QFETCH(int, dataType);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QString, type);
    QFETCH(double, plotted);
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    QWidget main;
    ViewsWindow views(&main, [] { return 0xA1; });
    views.setClock([] { return 100.0; });
    const ExactValue exact{dataType, std::string_view(bytes.constData(), std::size_t(bytes.size()))};
    views.PacketArrived(0xA1, text, -40, 60, false, false, &exact);
    views.model()->Tick(100);
    QCOMPARE(Cell(*views.model(), 0, Model::Value), shown);
    QCOMPARE(Cell(*views.model(), 0, Model::Type), type);
    const SampleRing& ring = views.model()->state(0xA1)->ring;
    if (std::isnan(plotted)) {
      QCOMPARE(ring.packets(), std::uint64_t(0));
    } else {
      QCOMPARE(ring.size(), std::size_t(1));
      QCOMPARE(ring.older().back().value, plotted);
    }
    // The next packet without its own value is read from its text again.
    views.PacketArrived(0xA1, QStringLiteral("7"), -40, 60, false, false);
    views.model()->Tick(100);
    QCOMPARE(Cell(*views.model(), 0, Model::Type), QStringLiteral("integer"));
    // A data type beyond binary is none the table can name: the text stands.
    const ExactValue unknown{9, std::string_view("\x01", 1)};
    views.PacketArrived(0xA1, QStringLiteral("8"), -40, 60, false, false, &unknown);
    views.model()->Tick(100);
    QCOMPARE(Cell(*views.model(), 0, Model::Value), QStringLiteral("8"));
    QCOMPARE(Cell(*views.model(), 0, Model::Type), QStringLiteral("integer"));
  }

  void aPayloadPlotsAsTheMainWindowShowsIt() {
    // The first four bytes of a 117-byte payload, as a signed 32-bit number.
    QCOMPARE(PlotValue(Payload(QByteArray("\x00\x00\x01\x00", 4))), 256.0);
    QCOMPARE(PlotValue(Payload(QByteArray("\xff\xff\xff\xff", 4))), -1.0);
    QCOMPARE(PlotValue(QStringLiteral("12.5")), 12.5);
    QVERIFY(std::isnan(PlotValue(QString())));
    QVERIFY(std::isnan(PlotValue(QStringLiteral("binary"))));
    testing_support::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(PlotValue(QStringLiteral("1,5")), 1.5);
  }

  // Numbers as the library writes them are read without the locale's
  // general parser: any text of the characters numbers are made of reads as
  // that parser reads it, under either decimal separator.
  void numbersReadAsTheLocaleReadsThem() {
    const QString alphabet = QStringLiteral("0123456789-+.,eE ");
    std::uint32_t state = 12345;
    const auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
      testing_support::ScopedLocale pinned(locale);
      for (int i = 0; i < 20000; ++i) {
        QString text;
        const int length = 1 + int(next() % 12);
        for (int j = 0; j < length; ++j) text += alphabet[qsizetype(next() % alphabet.size())];
        bool ok = false;
        const double want = QLocale().toDouble(text.trimmed(), &ok);
        const double got = PlotValue(text);
        const bool number = ok && std::isfinite(want);
        QVERIFY2(number ? got == want : std::isnan(got),
                 qPrintable(QStringLiteral("%1 in %2: %3, the locale reads %4")
                                .arg(text, locale.name()).arg(got).arg(number ? want : NAN)));
      }
    }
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
    QCOMPARE(LinkQuality(-128, -128), 0);
    QCOMPARE(LinkQuality(127, 127), 100);
  }

  void ratesAndAges() {
    Model m;
    for (int i = 0; i < 10; ++i) m.PacketArrived(0xA1, QStringLiteral("1"), 0, 0, false, false, 100 + i * 0.2);
    m.Tick(102);  // ten packets in two seconds
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("5.0"));
    QCOMPARE(m.index(0, Model::Age).data(Model::SortRole).toDouble(), 102 - 101.8);
    m.Tick(102.5);  // less than a second later: the rate stands
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("5.0"));
    m.Tick(103.5);
    QCOMPARE(Cell(m, 0, Model::Rate), QStringLiteral("0.0"));
    QCOMPARE(Cell(m, 0, Model::Age), QStringLiteral("1.7 s, stale"));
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
    // New packets keep the order by the same key.
    sorted.sort(Model::Value, Qt::AscendingOrder);
    m.PacketArrived(0x10, QStringLiteral("1000"), 0, 0, false, false, t += 1);
    m.Tick(t);
    QCOMPARE(column(Model::Value), (QStringList{"-3.5", "10", "100", "1000", "abc", "abd"}));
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
