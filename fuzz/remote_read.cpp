// Remote answers as the driver hands them over: any bytes, any length the
// driver claims. Input: four bytes of length (little-endian), one byte that
// picks the decimal separator, then the answer bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "library/EncodeDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::int32_t length = 0;
  std::memcpy(&length, data, sizeof length);
  const char* separator = data[4] & 1 ? "," : ".";
  data += 5;
  size -= 5;

  // The buffer the provider gives the driver, and one exactly as long as the
  // answer, so a read past what the driver filled is caught.
  std::vector<std::uint8_t> full(telquin::kAnswerBufferSize, 0);
  const std::size_t n = size < full.size() ? size : full.size();
  std::memcpy(full.data(), data, n);
  std::vector<std::uint8_t> exact(data, data + n);

  std::u16string a = u"kept", b = u"kept";
  const bool set_a = telquin::DecodeTypedValue(full, length, a, separator);
  const bool set_b = telquin::DecodeTypedValue(exact, length, b, separator);
  if (!set_a && a != u"kept") __builtin_trap();
  if (!set_b && b != u"kept") __builtin_trap();
  // A value text is never longer than a full buffer's worth of hex.
  if (a.size() > 2 * telquin::kAnswerBufferSize) __builtin_trap();
  return 0;
}
