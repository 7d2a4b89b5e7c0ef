// The simulated network's description file and the remote parameter values
// written to its devices: the input up to its first zero byte is the file,
// the rest a WRITEREMOTE payload (parameter number first).
//
// A first line ";repeat=N" (a comment to the reader) makes the file N copies
// of the rest, up to about 2 MB, the section names of copy k prefixed with k:
// large descriptions of many devices (and IDs taken twice) from small inputs.
// A first line ";size=N" extends the file to N bytes (up to 32 MB) with a
// hole, which reads as zeros: files around the size the reader refuses,
// without writing megabytes for every run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sim/device.h"
#include "driver/sim/network.h"

namespace {

char folder[] = "/tmp/fuzz_simnet_description.XXXXXX";
std::string path;

constexpr std::size_t kLargest = std::size_t{2} << 20;

std::string Expanded(std::string_view text) {
  constexpr std::string_view kRepeat = ";repeat=";
  if (!text.starts_with(kRepeat)) return std::string(text);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  unsigned copies = 0;
  std::from_chars(text.data() + kRepeat.size(), text.data() + nl, copies);
  const std::string_view body = text.substr(nl + 1);
  if (body.empty()) return std::string(text);
  std::string out(text.substr(0, nl + 1));
  for (unsigned k = 0; k < copies && out.size() < kLargest; ++k) {
    const std::string prefix = std::to_string(k);
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      end = end == std::string_view::npos ? body.size() : end + 1;
      const std::string_view line = body.substr(at, end - at);
      if (k > 0 && line.starts_with('[')) {
        out += '[';
        out += prefix;
        out += line.substr(1);
      } else {
        out += line;
      }
      at = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(folder)) std::abort();
  path = std::string(folder) + "/network.ini";
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = data;
  while (split < end && *split != 0) ++split;
  const std::string text =
      Expanded(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(split - data)));
  std::size_t file_size = text.size();
  if (text.starts_with(";size=")) {
    std::size_t wanted = 0;
    std::from_chars(text.data() + 6, text.data() + text.size(), wanted);
    file_size = std::max(file_size, std::min(wanted, std::size_t{32} << 20));
  }
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    if (ftruncate(fileno(file), static_cast<off_t>(file_size)) != 0) file_size = text.size();
    std::fclose(file);
  }
  std::vector<std::string> warnings;
  const zebsim::Network network = zebsim::LoadNetwork(path.c_str(), warnings);
  std::remove(path.c_str());  // nothing left behind, even if a later step fails
  // A file past the limit is refused as a whole.
  if (file_size > (std::size_t{16} << 20) && (warnings.size() != 1 || network.devices.empty())) __builtin_trap();
  const std::uint8_t* payload = split < end ? split + 1 : end;
  const int parameter = payload < end ? *payload++ : 0;

  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t produced = 0;
  for (const zebsim::DeviceSpec& spec : network.devices) {
    if (++produced > 64) break;  // a large network's first devices show the rest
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
