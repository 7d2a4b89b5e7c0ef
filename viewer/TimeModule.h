#pragma once
// The time stamp written on every line of the CSV log: the user's long date,
// a blank, the long time (without a time-zone name), ':' and the milliseconds
// of the system clock without leading zeros, e.g. in an English locale
// "Monday, 15 January 2024 10:11:12:345". Formats come from the default
// QLocale, which is the user's locale unless a program or test sets another.
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <functional>

namespace orvian {

QString TimeStamp();

// The locale's long time format with its time-zone fields removed.
QString LongTimeFormat(const QLocale& locale);

// Where TimeStamp reads its clocks; members left empty use the real ones
// (the platform's system clock and the local date and time).
struct TimeSource {
  std::function<int()> system_milliseconds;
  std::function<QDateTime()> local_now;
};
TimeSource SetTimeSource(TimeSource source);  // returns the previous source

}  // namespace orvian
