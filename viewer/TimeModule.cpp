// The log's time stamp. The date and time text changes once a second, so it
// is formatted once a second and reused for every line within it.
#include "viewer/TimeModule.h"

#include <QDateTime>
#include <ctime>
#include <limits>

namespace orvian {
namespace {

ClockSource& Source() {
  static ClockSource source;
  return source;
}

qint64 ReadClock() {
  if (const auto& source = Source()) return source();
  // The system clock the platform's GetSystemTime reads, taken whole.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "date time:" for one second under one locale.
struct SecondText {
  qint64 second = std::numeric_limits<qint64>::min();
  QLocale locale;
  QString text;
};

}  // namespace

QString LongTimeFormat(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString out;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (!quoted && c == QLatin1Char('t')) {
      // Drop the whole time-zone field, the brackets some locales put round
      // it ("(t)", "[t]") and the blanks that set it apart.
      while (i + 1 < format.size() && format[i + 1] == QLatin1Char('t')) ++i;
      if (!out.isEmpty() && i + 1 < format.size()) {
        const QChar open = out.back(), close = format[i + 1];
        if ((open == QLatin1Char('(') && close == QLatin1Char(')')) ||
            (open == QLatin1Char('[') && close == QLatin1Char(']'))) {
          out.chop(1);
          ++i;
        }
      }
      while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
      while (i + 1 < format.size() && format[i + 1].isSpace() && out.isEmpty()) ++i;
      continue;
    }
    out += c;
  }
  return out.trimmed();
}

TimeStampParts TimeStampNow() {
  const qint64 now = ReadClock();
  const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
  const auto milliseconds = static_cast<int>(now - second * 1000);
  thread_local SecondText cached;
  const QLocale locale;
  if (second != cached.second || !(locale == cached.locale)) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(second);
    QString time = locale.toString(local.time(), LongTimeFormat(locale));
    // Newer locale data puts a narrow no-break space before AM/PM; the log's
    // code page has no such character, so it becomes a plain blank.
    time.replace(QChar(0x202F), QLatin1Char(' '));
    cached.text = locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ') + time +
                  QLatin1Char(':');
    cached.second = second;
    cached.locale = locale;
  }
  return {cached.text, milliseconds};
}

QString TimeStamp() {
  const TimeStampParts parts = TimeStampNow();
  return parts.second_text + QString::number(parts.milliseconds);
}

ClockSource SetClockSource(ClockSource source) {
  ClockSource previous = std::move(Source());
  Source() = std::move(source);
  return previous;
}

}  // namespace orvian
