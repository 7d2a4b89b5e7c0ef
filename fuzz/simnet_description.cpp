// The simulated network's description file and the remote parameter values
// written to its devices: the input up to its first zero byte is the file,
// the rest a WRITEREMOTE payload (parameter number first).
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/sim/device.h"
#include "driver/sim/network.h"

namespace {

const std::string& DescriptionPath() {
  static const std::string path = "/tmp/fuzz_simnet_description." + std::to_string(getpid()) + ".ini";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = data;
  while (split < end && *split != 0) ++split;
  if (FILE* file = std::fopen(DescriptionPath().c_str(), "wb")) {
    std::fwrite(data, 1, static_cast<std::size_t>(split - data), file);
    std::fclose(file);
  }
  std::vector<std::string> warnings;
  const zebsim::Network network = zebsim::LoadNetwork(DescriptionPath().c_str(), warnings);
  const std::uint8_t* payload = split < end ? split + 1 : end;
  const int parameter = payload < end ? *payload++ : 0;

  std::vector<std::vector<std::uint8_t>> packets;
  for (const zebsim::DeviceSpec& spec : network.devices) {
    zebsim::Device device(spec, 0);
    packets.clear();
    device.Produce(20, network.station.address, packets);  // at most a few thousand at the top rate
    for (const auto& packet : packets) {
      if (packet.size() < 12 || packet.size() > 129) std::abort();
    }
    device.Pause(20);
    device.WriteParameter(parameter, payload, static_cast<std::int32_t>(end - payload));
    std::array<std::uint8_t, 129> answer{};
    std::int32_t length = 0;
    if (device.ReadParameter(parameter, answer.data(), &length) == 0 && (length < 1 || length > 129)) std::abort();
  }
  return 0;
}
