// Decimation of samples to pixel columns (min, max, first, last per column).
#include "viewer/views/Decimate.h"

#include <algorithm>

namespace orvian::views {

Decimation MakeDecimation(std::int64_t origin, double step, int columns) {
  Decimation d;
  d.origin = origin;
  d.step = step > 0 ? step : 1;
  d.columns.assign(std::size_t(std::max(columns, 0)), Column{});
  return d;
}

void DecimateInto(Decimation& d, std::span<const Sample> samples) {
  Column* const columns = d.columns.data();
  const double count = double(d.columns.size());
  const double inverse = 1.0 / d.step;
  const double start = d.start();
  bool gap = d.gapPending;
  for (const Sample& s : samples) {
    const double v = s.value;
    if (v != v) {
      gap = true;
      continue;
    }
    const double at = (s.time - start) * inverse;
    if (!(at >= 0 && at < count)) {
      gap = false;  // a gap before this value lies outside the columns
      continue;
    }
    Column& c = columns[std::size_t(at)];
    if (!c.filled) {
      c.filled = true;
      c.breakBefore = gap;
      c.min = c.max = c.first = c.last = v;
    } else {
      c.min = std::min(c.min, v);
      c.max = std::max(c.max, v);
      c.last = v;
    }
    gap = false;
  }
  d.gapPending = gap;
}

Decimation Decimate(const SampleRing& ring, std::int64_t origin, double step, int columns, double until) {
  Decimation d = MakeDecimation(origin, step, columns);
  std::size_t n = ring.size();
  d.taken = ring.appended();
  if (until < INFINITY) {
    n = ring.lowerBound(until);
    while (n < ring.size() && ring.at(n).time <= until) ++n;
    if (n < ring.size()) d.taken = 0;
  }
  d.gapPending = n > 0 && ring.at(n - 1).gap();
  const double start = d.start();
  const double inverse = 1.0 / d.step;
  // The first sample at or after `column`'s start, from `from` on; the same
  // arithmetic as DecimateInto's, so a sample lands in the same column.
  const auto firstAt = [&](std::size_t from, double column) {
    std::size_t lo = from, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if ((ring.at(mid).time - start) * inverse < column) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  std::size_t i = firstAt(0, 0);
  for (std::size_t c = 0; c < d.columns.size() && i < n; ++c) {
    const std::size_t end = firstAt(i, double(c + 1));
    std::size_t first = i;
    while (first < end && ring.at(first).gap()) ++first;
    if (first < end) {
      std::size_t last = end - 1;
      while (ring.at(last).gap()) --last;
      const SampleRing::Extremes e = ring.extremes(first, last + 1);
      Column& col = d.columns[c];
      col.filled = true;
      // The sample before a column's first value is a gap only where the
      // line breaks: any value, shown or not, joins the line again.
      col.breakBefore = first > 0 && ring.at(first - 1).gap();
      col.first = ring.at(first).value;
      col.last = ring.at(last).value;
      col.min = e.min;
      col.max = e.max;
    }
    i = end;
  }
  return d;
}

bool Advance(Decimation& d, const SampleRing& ring, std::int64_t origin, double step, int columns) {
  const std::uint64_t fresh = ring.appended() - d.taken;
  const bool incremental = step == d.step && columns == int(d.columns.size()) && d.taken > 0 &&
                           fresh <= ring.size() && origin >= d.origin;
  if (!incremental) {
    d = Decimate(ring, origin, step, columns);
    return false;
  }
  if (origin > d.origin) {
    const std::size_t drop = std::size_t(std::min<std::int64_t>(origin - d.origin, columns));
    d.columns.erase(d.columns.begin(), d.columns.begin() + std::ptrdiff_t(drop));
    d.columns.resize(std::size_t(columns), Column{});
    d.origin = origin;
  }
  for (std::span<const Sample> run : ring.last(std::size_t(fresh))) DecimateInto(d, run);
  d.taken = ring.appended();
  return true;
}

}  // namespace orvian::views
