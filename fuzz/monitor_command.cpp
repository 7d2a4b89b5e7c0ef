// Fuzzes the payload decoder of the monitor's MQTT commands (outside input
// from any client of the broker). Oracle: a decoded command is within its
// bounds and its canonical form decodes to the same command; a refusal
// gives a reason with no raw control character (it is logged and sent on).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/monitor/command.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto command = monitor::DecodeCommand(payload, error);
  if (!command) {
    Check(!error.empty(), "a refusal has a reason");
    for (unsigned char c : error) Check(c >= 0x20, "the reason holds no control character");
    return 0;
  }
  using Kind = monitor::DeviceCommand::Kind;
  Check(command->id >= 0 && command->id <= 0xFFFFFF, "ID within 0..16777215");
  Check(command->param >= 0 && command->param <= 255, "parameter within 0..255");
  if (command->kind != Kind::kWrite) Check(command->value.empty(), "only a write has a value");
  if (command->kind == Kind::kSleep || command->kind == Kind::kPause) {
    Check(command->id == 0 && command->param == 0, "sleep and pause take nothing");
  }
  std::string again;
  const auto round_trip = monitor::DecodeCommand(monitor::EncodeCommand(*command), again);
  Check(round_trip && *round_trip == *command, "the canonical form reads back as the same command");
  return 0;
}
