/*
 * Checks the text of time stamps: the locale's long date, its long time without a zone, then a
 * colon and the milliseconds. Most tests pin the default locale and replace the clock for their
 * scope, so whole strings can be compared; the last one runs on the real clock and checks form and
 * range instead. A test must set the replacement clock's `next` before asking for a stamp, because
 * calling an empty std::function throws.
 */
#include <QRegularExpression>
#include <QTest>

#include "viewer/TimeModule.h"
#include "viewer_test_support.h"

using namespace orvian;
using testing_support::ScopedLocale;

namespace {

// Answers every reading of the clock from `next`, which the scope may move on.
class ClockSeam {
 public:
  // Installing the source returns the former one, which is kept for the destructor. `next` is
  // declared before `previous_`, so it is already constructed when the lambda goes in. The lambda
  // holds `this`, so the object must stay where it is while installed.
  ClockSeam() : previous_(SetClockSource([this] { return next(); })) {}
  ~ClockSeam() { SetClockSource(std::move(previous_)); }
  std::function<qint64()> next;

 private:
  ClockSource previous_;
};

// Whole seconds come from the date and time, the rest from the argument: kMonday with 345 reads as
// 10:11:12.345.
qint64 At(const QDateTime& local, int milliseconds) {
  return local.toMSecsSinceEpoch() + milliseconds;
}

// Local time, so the expected texts are the same in whatever zone the machine runs.
const QDateTime kMonday(QDate(2024, 1, 15), QTime(10, 11, 12));

}  // namespace

class TimeModuleTest : public QObject {
  Q_OBJECT

 private slots:
  void localesUseTheirOwnFormatsWithoutTimeZone_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("en_GB") << QLocale(QLocale::English, QLocale::UnitedKingdom)
                           << "Monday, 15 January 2024 10:11:12:345";
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany)
                           << "Montag, 15. Januar 2024 10:11:12:345";
    // The milliseconds follow the complete time text, so here they come after AM and not after the
    // seconds.
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates)
                           << "Monday, January 15, 2024 10:11:12 AM:345";
    // The zone field stands in brackets here; they go with it.
    QTest::newRow("ca_ES") << QLocale(QLocale::Catalan, QLocale::Spain)
                           << "dilluns, 15 de gener de 2024 10:11:12:345";
  }
  // The rows run within one second of the clock: a change of locale alone
  // must give the new locale's text.
  void localesUseTheirOwnFormatsWithoutTimeZone() {
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    ScopedLocale pinned(locale);
    ClockSeam clock;
    clock.next = [] { return At(kMonday, 345); };
    QCOMPARE(TimeStamp(), expected);
    // In Qt's time formats an unquoted t stands for the time zone, so none may be left in the
    // format.
    QVERIFY(!LongTimeFormat(locale).contains(QLatin1Char('t')));
  }

  void millisecondsWithoutLeadingZeros_data() {
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QString>("ending");
    // The leading space and full time in each ending make the match strict: 7 must print as ":7",
    // so ":007" fails.
    QTest::newRow("7") << 7 << " 10:11:12:7";
    QTest::newRow("250") << 250 << " 10:11:12:250";
    QTest::newRow("0") << 0 << " 10:11:12:0";
    QTest::newRow("999") << 999 << " 10:11:12:999";
  }
  void millisecondsWithoutLeadingZeros() {
    QFETCH(int, milliseconds);
    QFETCH(QString, ending);
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    ClockSeam clock;
    clock.next = [milliseconds] { return At(kMonday, milliseconds); };
    // The clock stands still, so a second call for the failure message gives the same text as the
    // one tested.
    QVERIFY2(TimeStamp().endsWith(ending), qPrintable(TimeStamp()));
  }

  // A clock that moves on by a millisecond at every reading, from the last
  // millisecond of a second (and of a day): each stamp is one reading.
  void aStampAtASecondBoundaryIsOneReading_data() {
    QTest::addColumn<QDateTime>("second");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("next");
    QTest::newRow("second") << QDateTime(QDate(2024, 1, 15), QTime(10, 11, 14))
                            << "Monday, 15 January 2024 10:11:14:999"
                            << "Monday, 15 January 2024 10:11:15:0";
    // The date has to turn together with the time: one millisecond after 23:59:59.999 on Monday is
    // 00:00:00.0 on Tuesday.
    QTest::newRow("midnight") << QDateTime(QDate(2024, 1, 15), QTime(23, 59, 59))
                              << "Monday, 15 January 2024 23:59:59:999"
                              << "Tuesday, 16 January 2024 00:00:00:0";
  }
  void aStampAtASecondBoundaryIsOneReading() {
    QFETCH(QDateTime, second);
    QFETCH(QString, first);
    QFETCH(QString, next);
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    ClockSeam clock;
    qint64 reading = At(second, 999);
    int readings = 0;
    // Returns the present value, then moves on: 10:11:14.999 first, 10:11:15.000 next. A stamp
    // that read the clock separately for the time and the milliseconds would join 10:11:14 with 0
    // and fail the first comparison.
    clock.next = [&] {
      ++readings;
      return reading++;
    };
    QCOMPARE(TimeStamp(), first);
    QCOMPARE(TimeStamp(), next);
    // Two stamps, two readings: this also catches an extra reading whose value was not used.
    QCOMPARE(readings, 2);
  }

  // Walks every locale Qt knows, since taking the zone out of a format can leave empty brackets or
  // a stray space at either end.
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

  void theRealClockGivesTheStampOfNow() {
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // The group captures the time for the range check below. The last part accepts 0 or one to
    // three digits without a leading zero, so "45" passes and "045" does not.
    const QRegularExpression form(QStringLiteral(
        "^[A-Z][a-z]+day, \\d{1,2} [A-Z][a-z]+ \\d{4} (\\d\\d:\\d\\d:\\d\\d):(0|[1-9]\\d{0,2})$"));
    // The two readings must enclose the call, so that the stamp has to lie between them.
    const QDateTime before = QDateTime::currentDateTime();
    const QString stamp = TimeStamp();
    const QDateTime after = QDateTime::currentDateTime();
    const auto match = form.match(stamp);
    QVERIFY2(match.hasMatch(), qPrintable(stamp));
    const QTime time = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
    // The captured time has whole seconds only, so the lower bound drops its milliseconds too:
    // with `before` at 10:11:12.345, a stamp of 10:11:12 would otherwise seem too early.
    const QTime lower = before.time().addMSecs(-before.time().msec());
    // If midnight passes between the readings, times of day no longer compare in order, so the
    // range check is waived.
    QVERIFY2((time >= lower && time <= after.time()) || after.date() != before.date(),
             qPrintable(stamp));
  }
};

QTEST_MAIN(TimeModuleTest)
#include "time_module_test.moc"
