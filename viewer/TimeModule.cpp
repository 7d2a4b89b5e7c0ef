#include "viewer/TimeModule.h"

#include "platform/clock.h"

namespace orvian {
namespace {

TimeSource& Source() {
  static TimeSource source;
  return source;
}

int SystemMilliseconds() {
  const auto& source = Source().system_milliseconds;
  return source ? source() : platform::GetSystemTime().milliseconds;
}

QDateTime LocalNow() {
  const auto& source = Source().local_now;
  return source ? source() : QDateTime::currentDateTime();
}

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

QString TimeStamp() {
  const int milliseconds = SystemMilliseconds();
  const QLocale locale;
  const QString date = locale.toString(LocalNow().date(), QLocale::LongFormat);
  QString time = locale.toString(LocalNow().time(), LongTimeFormat(locale));
  // Newer locale data puts a narrow no-break space before AM/PM; the log's
  // code page has no such character, so it becomes a plain blank.
  time.replace(QChar(0x202F), QLatin1Char(' '));
  return date + QLatin1Char(' ') + time + QLatin1Char(':') + QString::number(milliseconds);
}

TimeSource SetTimeSource(TimeSource source) {
  TimeSource previous = std::move(Source());
  Source() = std::move(source);
  return previous;
}

}  // namespace orvian
