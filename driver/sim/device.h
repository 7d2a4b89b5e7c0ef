#pragma once
// One simulated device: its power state, its pacing and the packets it sends,
// and the parameters a remote read or write reaches. Times are the station
// clock's milliseconds; the station serialises every call.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "driver/sim/network.h"

namespace zebsim {

enum class DeviceState : std::int32_t {
  kTransmitting = 0,
  kPaused = 1,
  kSleeping = 2,
  kConfiguring = 3,  // after PairConfig: neither transmits nor sleeps until woken
  kDisabled = 4,
};

class Device {
 public:
  Device(const DeviceSpec& spec, std::int64_t now);

  const DeviceSpec& Spec() const { return spec_; }
  DeviceState State() const { return state_; }

  // Appends the packets due up to `now`, in order, as the driver delivers
  // them (three bytes in front, the signal strength at index 12 and CV at 13
  // where the value leaves them free). A device that falls behind by more
  // than a few seconds, as when its host stalls, drops the oldest packets
  // instead of piling them up; its schedule stays anchored to its start.
  void Produce(std::int64_t now, std::uint8_t station, std::vector<std::vector<std::uint8_t>>& out);

  // Commands from the base station.
  void Sleep();
  void Pause(std::int64_t now);
  void StayAwake(std::int64_t now);
  void Wake(std::int64_t now);
  void Configure();

  // Offers itself to a listening base station.
  bool Offering() const { return spec_.pairing && state_ == DeviceState::kTransmitting; }
  // Only a paused or configuring device listens to remote reads and writes.
  bool Listening() const { return state_ == DeviceState::kPaused || state_ == DeviceState::kConfiguring; }

  // Response codes: 0 answered, 3 unknown parameter, 4 a value of the wrong type.
  std::int16_t ReadParameter(int number, std::uint8_t* buffer, std::int32_t* length) const;
  std::int16_t WriteParameter(int number, const std::uint8_t* data, std::int32_t length);

 private:
  void StartTransmitting(std::int64_t now);
  std::vector<std::uint8_t> Value(std::int64_t at);
  double Sample(std::int64_t at);

  DeviceSpec spec_;
  std::map<int, TypedValue> parameters_;
  DeviceState state_;
  std::int64_t epoch_;       // when the network started: the phase of periodic shapes
  std::int64_t start_ = 0;   // when the device last started transmitting
  std::int64_t sent_ = 0;    // packets due since start_ that are sent or dropped
  std::int64_t last_stay_awake_ = 0;
  std::int64_t pause_until_ = 0;
  std::uint64_t sequence_ = 0;  // packets made since the network started
  double walk_;
  double signal_;
  std::mt19937 random_;
};

}  // namespace zebsim
