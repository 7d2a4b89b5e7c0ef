// One simulated device of the network.
#include "driver/sim/device.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string_view>

namespace zebsim {
namespace {

// A stalled host gets at most this much of a device's past.
constexpr std::int64_t kMaxBacklogMs = 10000;

// Appends the low `bytes` bytes of value, most significant first; higher bits are dropped, so
// 0x12345 with 2 bytes appends 0x23 0x45. Signed numbers are cast to unsigned by the caller and
// travel as two's complement.
void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Rounded into the range; a value that is not a number reads as the low end.
std::int64_t Clamp(double value, double low, double high) {
  // std::clamp passes a NaN through, since its comparisons are all false, and llround gives no
  // dependable result for one.
  if (std::isnan(value)) return static_cast<std::int64_t>(low);
  // Clamped before rounding, because llround cannot represent a value beyond the 64-bit range.
  return static_cast<std::int64_t>(std::llround(std::clamp(value, low, high)));
}

// Splits at each bar and keeps empty items: "a||b" gives three, an empty text gives one empty
// item. The result therefore has at least one item, which the callers' modulo by its size relies
// on. The views point into text, which must outlive them.
std::vector<std::string_view> Items(std::string_view text) {
  std::vector<std::string_view> items;
  for (std::size_t from = 0;;) {
    const std::size_t bar = text.find('|', from);
    items.push_back(text.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) return items;
    from = bar + 1;
  }
}

}  // namespace

// The generator is seeded with the device's ID, so the same description and calls give the same
// walk and signal noise in each run. epoch_ is set here once and not moved by later pauses or
// wakes.
Device::Device(const DeviceSpec& spec, std::int64_t now)
    : spec_(spec),
      state_(spec.enabled ? DeviceState::kTransmitting : DeviceState::kDisabled),
      epoch_(now),
      walk_((spec.min + spec.max) / 2),
      signal_(spec.signal),
      random_(spec.id) {
  // A text that does not parse leaves no entry, and a remote read of that number then answers 3.
  for (const auto& [number, text] : spec_.parameters) {
    if (auto value = ParseParameter(text)) parameters_[number] = std::move(*value);
  }
  if (spec_.enabled) StartTransmitting(now);
}

// Begins a new schedule. start_ and sent_ must change together, since sent_ counts packets from
// start_; the awake time also runs from here. sequence_ and walk_ are kept, so a counter or walk
// continues where it stood before the break.
void Device::StartTransmitting(std::int64_t now) {
  state_ = DeviceState::kTransmitting;
  start_ = now;
  sent_ = 0;
  last_stay_awake_ = now;
}

void Device::Produce(std::int64_t now, std::uint8_t station, std::vector<std::vector<std::uint8_t>>& out) {
  // Restarts at the end of the pause rather than at now, so a late call still makes the packets
  // due in between.
  if (state_ == DeviceState::kPaused && now >= pause_until_) StartTransmitting(pause_until_);
  if (state_ != DeviceState::kTransmitting) return;

  // A device that hears no stay-awake sends up to the moment it falls asleep.
  std::int64_t until = now;
  // With 60 awake seconds and the last stay-awake at 1000 ms, the device falls asleep at 61000.
  const bool falls_asleep = spec_.awake_seconds > 0 &&
                            now >= last_stay_awake_ + static_cast<std::int64_t>(spec_.awake_seconds * 1000);
  // The last millisecond awake, 60999 in that case; a packet due exactly at the moment of sleep is
  // not sent.
  if (falls_asleep) until = last_stay_awake_ + static_cast<std::int64_t>(spec_.awake_seconds * 1000) - 1;

  // Packets due since the start, the first at the start itself; never drifts.
  const double interval = 1000.0 / spec_.rate;
  // The 1 added is the packet at the start itself: at rate 2, 1000 ms after the start, floor(2) +
  // 1 = 3 packets are due, at 0, 500 and 1000 ms. The 1e-9 keeps a product that falls just short
  // of a whole number from losing its packet.
  const std::int64_t due =
      until < start_ ? 0 : static_cast<std::int64_t>(std::floor(static_cast<double>(until - start_) * spec_.rate / 1000 + 1e-9)) + 1;
  // At rate 2 this is 10000 / 500 + 1 = 21 packets. The 1 added lets even a device slower than one
  // packet in ten seconds send its newest.
  const std::int64_t backlog = static_cast<std::int64_t>(kMaxBacklogMs / interval) + 1;
  // Dropped packets count as sent but do not advance sequence_, so a counter shows no gap after a
  // stall.
  if (due - sent_ > backlog) sent_ = due - backlog;
  for (; sent_ < due; ++sent_) {
    // Computed from the count, not from the previous time, so rounding does not add up: rate 3
    // gives 0, 333, 667 and 1000 ms.
    const std::int64_t at = start_ + static_cast<std::int64_t>(std::llround(sent_ * interval));
    std::vector<std::uint8_t> packet = {0, 0, station};
    // A low battery sets 0x40 and an error 0x80; a device with both sends 0xC3.
    packet.push_back(static_cast<std::uint8_t>(3 | (spec_.battery_low ? 0x40 : 0) | (spec_.error ? 0x80 : 0)));
    // The tag fills indexes 4 and 5, status 6 and type 7, so the value starts at 8.
    PutBigEndian(packet, spec_.tag, 2);
    packet.push_back(spec_.status);
    packet.push_back(spec_.type);
    const std::vector<std::uint8_t> value = Value(at);
    packet.insert(packet.end(), value.begin(), value.end());

    // The received strength wanders a few dB around the device's own level.
    signal_ = std::clamp(signal_ + std::uniform_real_distribution<double>(-1.5, 1.5)(random_),
                         spec_.signal - 8.0, spec_.signal + 8.0);
    // Sent as a signed byte offset by 45: a level of -52 becomes -7, stored as 0xF9.
    const auto raw_signal = static_cast<std::uint8_t>(static_cast<std::int8_t>(Clamp(signal_ + 45, -128, 127)));
    const auto cv = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(40, 110)(random_));
    const std::size_t trailer = packet.size();
    packet.resize(trailer + 4, 0);
    // The library reads both at fixed positions. Where a long value covers
    // them the trailer stays zero, so a text reads as sent.
    constexpr auto kSignal = static_cast<std::size_t>(packet::received::kSignal);
    constexpr auto kCV = static_cast<std::size_t>(packet::received::kCV);
    // With the signal at index 12 and CV at 13, a value of 2 to 4 bytes leaves room for both. One
    // byte leaves room for the signal alone, no bytes make the packet too short for either, and
    // from 5 bytes on the value covers index 12.
    if (trailer <= kSignal && packet.size() > kSignal) {
      packet[kSignal] = raw_signal;
      if (packet.size() > kCV) packet[kCV] = cv;
    }
    out.push_back(std::move(packet));
    ++sequence_;
  }
  // Set after the loop, so the packets due before the moment of sleep still go out.
  if (falls_asleep) state_ = DeviceState::kSleeping;
}

// Sine depends on the time alone and a counter on sequence_, but a walk moves with each call, so
// Value must sample at most once per packet.
double Device::Sample(std::int64_t at) {
  switch (spec_.shape) {
    case Shape::kSine:
    case Shape::kLogger: {
      // Measured from epoch_, so a pause does not shift the wave: with Min 15, Max 25 and Period
      // 60 it peaks at 25 fifteen seconds in.
      const double phase = 2 * std::numbers::pi * static_cast<double>(at - epoch_) / (spec_.period * 1000);
      return (spec_.min + spec_.max) / 2 + (spec_.max - spec_.min) / 2 * std::sin(phase);
    }
    case Shape::kWalk:
      // fabs because Step may be negative, and the distribution requires its low bound not to
      // exceed its high one.
      walk_ = std::clamp(walk_ + std::uniform_real_distribution<double>(-std::fabs(spec_.step), std::fabs(spec_.step))(random_),
                         spec_.min, spec_.max);
      return walk_;
    case Shape::kCounter: {
      // Counts from Min by Step and starts again after Max.
      const double span = std::floor((spec_.max - spec_.min) / (spec_.step > 0 ? spec_.step : 1)) + 1;
      // With Min 0, Max 255 and Step 1 the span is 256, so sequence 256 starts again at 0. A Step
      // of zero or below counts as 1.
      return spec_.min + std::fmod(static_cast<double>(sequence_), span) * (spec_.step > 0 ? spec_.step : 1);
    }
    case Shape::kConstant:
    case Shape::kText:
      return spec_.min;
  }
  return 0;
}

// Works in two stages: logger and text shapes first fill value with their bytes, which string and
// binary types send as they are. Numeric types throw those bytes away and encode one number
// instead.
std::vector<std::uint8_t> Device::Value(std::int64_t at) {
  std::vector<std::uint8_t> value;
  if (spec_.shape == Shape::kLogger) {
    // Ten readings of phase-shifted channels, then a time stamp in seconds.
    for (int i = 0; i < 10; ++i) {
      const double phase = 2 * std::numbers::pi * (static_cast<double>(at - epoch_) / (spec_.period * 1000) + i / 10.0);
      // Hundredths, so two decimals survive in the integer: 12.34 is sent as 1234.
      const double reading = ((spec_.min + spec_.max) / 2 + (spec_.max - spec_.min) / 2 * std::sin(phase)) * 100;
      PutBigEndian(value, static_cast<std::uint32_t>(static_cast<std::int32_t>(Clamp(reading, -2147483648.0, 2147483647.0))), 4);
    }
    PutBigEndian(value, static_cast<std::uint32_t>(((at - epoch_) / 1000) % 65536), 2);
  } else if (spec_.shape == Shape::kText) {
    const auto items = Items(spec_.text);
    const std::string_view item = items[sequence_ % items.size()];
    value.assign(item.begin(), item.end());
  }
  if (spec_.type == kString || spec_.type == kBinary) {
    // The shape is tested too, because an empty text item must go out empty and not be replaced by
    // a number.
    if (value.empty() && spec_.shape != Shape::kText && spec_.shape != Shape::kLogger) {
      // A number shown as text, or as four bytes of a binary payload.
      const double number = Sample(at);
      if (spec_.type == kString) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%g", number);
        value.assign(text, text + std::max(n, 0));
      } else {
        PutBigEndian(value, static_cast<std::uint32_t>(static_cast<std::int32_t>(Clamp(number, -2147483648.0, 2147483647.0))), 4);
      }
    }
    if (value.size() > kMaxValueBytes) value.resize(kMaxValueBytes);
    return value;
  }

  // Numeric types: a logger's first reading, a text device's item number.
  double number = 0;
  if (spec_.shape == Shape::kLogger) {
    // Still in hundredths, so a reading of 25 becomes 2500 in a numeric type.
    number = static_cast<double>(static_cast<std::int32_t>(value[0] << 24 | value[1] << 16 | value[2] << 8 | value[3]));
  } else if (spec_.shape == Shape::kText) {
    number = static_cast<double>(sequence_ % Items(spec_.text).size());
  } else {
    number = Sample(at);
  }
  value.clear();
  switch (spec_.type) {
    // Numbers out of range saturate instead of wrapping: for a uint8, 300 becomes 255 and -5
    // becomes 0.
    case kUint8: PutBigEndian(value, static_cast<std::uint32_t>(Clamp(number, 0, 255)), 1); break;
    case kUint16: PutBigEndian(value, static_cast<std::uint32_t>(Clamp(number, 0, 65535)), 2); break;
    case kInt32: PutBigEndian(value, static_cast<std::uint32_t>(static_cast<std::int32_t>(Clamp(number, -2147483648.0, 2147483647.0))), 4); break;
    case kFloat: {
      const double limit = std::numeric_limits<float>::max();
      // Clamped first, since converting a double beyond the float range is undefined.
      const float single = std::isnan(number) ? 0.0f : static_cast<float>(std::clamp(number, -limit, limit));
      PutBigEndian(value, std::bit_cast<std::uint32_t>(single), 4);
      break;
    }
    default: break;  // kNone: no value bytes
  }
  return value;
}

// A configuring device ignores this and waits for Wake; a disabled one stays disabled.
void Device::Sleep() {
  if (state_ == DeviceState::kTransmitting || state_ == DeviceState::kPaused) state_ = DeviceState::kSleeping;
}

// A second pause while paused counts anew from now. Nothing here ends the pause: Produce does so
// at its first call at or after pause_until_.
void Device::Pause(std::int64_t now) {
  if (state_ != DeviceState::kTransmitting && state_ != DeviceState::kPaused) return;
  state_ = DeviceState::kPaused;
  pause_until_ = now + static_cast<std::int64_t>(spec_.pause_seconds * 1000);
}

// Does not wake a sleeper; StartTransmitting overwrites the time recorded here.
void Device::StayAwake(std::int64_t now) { last_stay_awake_ = now; }

// A device already transmitting has its awake time extended and keeps its schedule; restarting
// would send an extra packet at once and shift all later ones.
void Device::Wake(std::int64_t now) {
  if (state_ == DeviceState::kDisabled) return;
  if (state_ == DeviceState::kTransmitting) {
    last_stay_awake_ = now;
    return;
  }
  StartTransmitting(now);
}

// Only Wake leads out of this state, as Sleep and Pause pass over it.
void Device::Configure() {
  if (state_ != DeviceState::kDisabled) state_ = DeviceState::kConfiguring;
}

// Writes the type byte, then the value: uint16:500 gives the type, 0x01 and 0xF4, with length 3.
// The buffer must hold one byte more than the value. For an unknown number neither buffer nor
// length is touched.
std::int16_t Device::ReadParameter(int number, std::uint8_t* buffer, std::int32_t* length) const {
  const auto found = parameters_.find(number);
  if (found == parameters_.end()) return 3;
  buffer[0] = found->second.type;
  std::copy(found->second.bytes.begin(), found->second.bytes.end(), buffer + 1);
  *length = static_cast<std::int32_t>(found->second.bytes.size() + 1);
  return 0;
}

// The first byte of data carries the type in its low four bits and the value follows. The stored
// type does not change; a refused write leaves the old bytes in place.
std::int16_t Device::WriteParameter(int number, const std::uint8_t* data, std::int32_t length) {
  const auto found = parameters_.find(number);
  if (found == parameters_.end()) return 3;
  if (length < 1) return 4;
  const std::uint8_t type = data[0] & 0x0F;
  const std::uint8_t wanted = found->second.type;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (type == kString && wanted != kString) {
    // Values written as text, as the library writes them, in the parameter's own type.
    bytes = ParseTypedValue(wanted, std::string_view(reinterpret_cast<const char*>(data + 1), static_cast<std::size_t>(length - 1)));
  } else if (type == wanted) {
    // Raw bytes must have exactly the size of a numeric type, while string and binary need only
    // stay within the limit.
    bytes.emplace(data + 1, data + length);
    const std::size_t size = bytes->size();
    const bool fits = wanted == kUint8 ? size == 1
                      : wanted == kUint16 ? size == 2
                      : wanted == kInt32 || wanted == kFloat ? size == 4
                                                            : size <= kMaxValueBytes;
    if (!fits) bytes.reset();
  }
  // Empty when the text did not parse, the size did not fit or the types differ.
  if (!bytes) return 4;
  found->second.bytes = std::move(*bytes);
  return 0;
}

}  // namespace zebsim
