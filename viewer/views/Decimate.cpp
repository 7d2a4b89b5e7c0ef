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

Decimation Decimate(const SampleRing& ring, std::int64_t origin, double step, int columns) {
  Decimation d = MakeDecimation(origin, step, columns);
  DecimateInto(d, ring.older());
  DecimateInto(d, ring.newer());
  d.taken = ring.appended();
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
