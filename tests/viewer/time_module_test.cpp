#include <QRegularExpression>
#include <QTest>

#include "viewer/TimeModule.h"
#include "viewer_test_support.h"

using namespace orvian;
using testing_support::ScopedLocale;

namespace {

// Pins both clocks for the scope.
class FixedClock {
 public:
  FixedClock(const QDateTime& now, int milliseconds)
      : previous_(SetTimeSource({[milliseconds] { return milliseconds; }, [now] { return now; }})) {}
  ~FixedClock() { SetTimeSource(std::move(previous_)); }

 private:
  TimeSource previous_;
};

const QDateTime kMonday(QDate(2024, 1, 15), QTime(10, 11, 12));

}  // namespace

class TimeModuleTest : public QObject {
  Q_OBJECT

 private slots:
  void englishLongDateAndTime() {
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    FixedClock clock(kMonday, 345);
    QCOMPARE(TimeStamp(), QStringLiteral("Monday, 15 January 2024 10:11:12:345"));
  }

  void millisecondsWithoutLeadingZeros_data() {
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QString>("ending");
    QTest::newRow("7") << 7 << ":12:7";
    QTest::newRow("250") << 250 << ":12:250";
    QTest::newRow("0") << 0 << ":12:0";
    QTest::newRow("999") << 999 << ":12:999";
  }
  void millisecondsWithoutLeadingZeros() {
    QFETCH(int, milliseconds);
    QFETCH(QString, ending);
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    FixedClock clock(kMonday, milliseconds);
    QVERIFY2(TimeStamp().endsWith(ending), qPrintable(TimeStamp()));
  }

  void otherLocalesUseTheirOwnFormatsWithoutTimeZone_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany)
                           << "Montag, 15. Januar 2024 10:11:12:345";
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates)
                           << "Monday, January 15, 2024 10:11:12 AM:345";
    // The zone field stands in brackets here; they go with it.
    QTest::newRow("ca_ES") << QLocale(QLocale::Catalan, QLocale::Spain)
                           << "dilluns, 15 de gener de 2024 10:11:12:345";
  }
  void otherLocalesUseTheirOwnFormatsWithoutTimeZone() {
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    ScopedLocale pinned(locale);
    FixedClock clock(kMonday, 345);
    QCOMPARE(TimeStamp(), expected);
    QVERIFY(!LongTimeFormat(locale).contains(QLatin1Char('t')));
  }

  void noLocaleLeavesTracesOfTheTimeZone() {
    const QTime time(10, 11, 12);
    for (const QLocale& locale :
         QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory)) {
      const QString text = locale.toString(time, LongTimeFormat(locale));
      QVERIFY2(!text.contains(QLatin1String("()")) && !text.contains(QLatin1String("[]")) &&
                   text == text.trimmed(),
               qPrintable(locale.name() + ": " + text));
    }
  }

  void realClocksGiveAWellFormedStamp() {
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    const QRegularExpression form(
        QStringLiteral("^[A-Z][a-z]+day, \\d{1,2} [A-Z][a-z]+ \\d{4} \\d\\d:\\d\\d:\\d\\d:(0|[1-9]\\d{0,2})$"));
    const QString stamp = TimeStamp();
    QVERIFY2(form.match(stamp).hasMatch(), qPrintable(stamp));
  }
};

QTEST_MAIN(TimeModuleTest)
#include "time_module_test.moc"
