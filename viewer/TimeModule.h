#pragma once
// The time stamp written on every line of the CSV log: the user's long date,
// a blank, the long time (without a time-zone name), ':' and the milliseconds
// of the system clock without leading zeros, e.g. in an English locale
// "Monday, 15 January 2024 10:11:12:345". Formats come from the default
// QLocale, which is the user's locale unless a program or test sets another.
#include <QLocale>
#include <QString>
#include <functional>

namespace orvian {

// Every field comes from one reading of the clock, so a stamp taken at a
// second boundary never mixes the seconds of one reading with the
// milliseconds of another.
QString TimeStamp();

// A stamp in its two parts: the text up to and with the ':' (the same QString
// for a whole second, so a caller may keep what it derives from it) and the
// milliseconds. TimeStamp() is the one followed by the other.
struct TimeStampParts {
  QString second_text;
  int milliseconds;
};
TimeStampParts TimeStampNow();

// The locale's long time format with its time-zone fields removed.
QString LongTimeFormat(const QLocale& locale);

// Where TimeStamp reads the clock: milliseconds since 1970-01-01 UTC (the
// system clock; the local date and time follow from it). Empty: the real one.
using ClockSource = std::function<qint64()>;
ClockSource SetClockSource(ClockSource source);  // returns the previous source

}  // namespace orvian
