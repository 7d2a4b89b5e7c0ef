#pragma once
// Commands to a device that arrive over MQTT on telquin/<station>/<TAG>/set,
// one JSON object with one member each:
//   {"sleep":true}              sleep the device of TAG (its next packet is answered)
//   {"pause":true}              pause whichever device speaks next
//   {"wake":ID}                 wake device ID (16777215: every device)
//   {"read":[ID,PARAM]}         read a device parameter
//   {"write":[ID,PARAM,VALUE]}  write one; VALUE a number or a text
// IDs are 0 to 16777215, parameters 0 to 255. The payload is outside input:
// anything else is refused with a sentence, never a crash.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

struct DeviceCommand {
  enum class Kind { kSleep, kPause, kWake, kRead, kWrite };
  Kind kind = Kind::kSleep;
  std::int32_t id = 0;    // kWake, kRead, kWrite
  std::int32_t param = 0; // kRead, kWrite
  std::string value{};    // kWrite: the text RemoteWrite takes (numbers in decimal, "." as separator)

  bool operator==(const DeviceCommand&) const = default;
};

inline constexpr std::size_t kMaxCommandPayload = 4096;

// The command in `payload`, or nullopt with the reason in `error`.
std::optional<DeviceCommand> DecodeCommand(std::string_view payload, std::string& error);

// The command as its canonical JSON payload (what DecodeCommand reads back
// as the same command).
std::string EncodeCommand(const DeviceCommand& command);

// "sleep", "pause", "wake", "read", "write".
std::string_view CommandName(DeviceCommand::Kind kind);

}  // namespace monitor
