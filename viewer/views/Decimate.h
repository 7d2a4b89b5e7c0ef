#pragma once
// Decimation of samples to pixel columns: the minimum, maximum, first and
// last value of every column, and where a gap breaks the line, so that a
// million points draw as a few thousand lines and no spike is lost.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "viewer/views/SampleRing.h"

namespace orvian::views {

struct Column {
  bool filled = false;
  // A gap lies between the previous value and this column's first.
  bool breakBefore = false;
  double min = 0, max = 0, first = 0, last = 0;
};

// Columns of `step` seconds; column i covers [(origin + i) * step,
// (origin + i + 1) * step). Columns on whole multiples of the step stay the
// same columns when the window moves on, so a moving window takes in only
// what is new.
struct Decimation {
  std::int64_t origin = 0;
  double step = 1;
  std::vector<Column> columns;
  // A gap came after the last value taken in: it breaks the line before the next.
  bool gapPending = false;
  // Samples of the ring taken in so far (SampleRing::appended).
  std::uint64_t taken = 0;

  double start() const { return double(origin) * step; }
};

// Empty columns.
Decimation MakeDecimation(std::int64_t origin, double step, int columns);

// Takes samples, in the order they arrived, into the columns. Samples outside
// the columns are passed over; a gap just before the first value taken in
// breaks the line there.
void DecimateInto(Decimation& d, std::span<const Sample> samples);

// The columns over all of a ring's samples, as DecimateInto gives them, but
// reading only what lies in the columns: each column's ends by a search on
// time, its extremes from the ring's blocks. Cost grows with the columns,
// not the samples, so any stretch of history draws as fast as a short one.
// Samples later than `until` are left out (and the result is then never
// advanced: Advance starts afresh from it).
Decimation Decimate(const SampleRing& ring, std::int64_t origin, double step, int columns, double until = INFINITY);

// Brings `d` up to date with the ring for columns from `origin`: when only
// the origin moved on (same step and count) and the ring still holds every
// sample appended since `d` was made, the columns shift and take in the new
// samples alone; otherwise the ring is decimated afresh. Returns whether it
// worked incrementally.
bool Advance(Decimation& d, const SampleRing& ring, std::int64_t origin, double step, int columns);

}  // namespace orvian::views
