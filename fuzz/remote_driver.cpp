// The base station behind the remote-answer fuzzer: READREMOTE answers what
// the fuzzer scripted through FuzzScriptAnswer, writing either the whole
// 129-byte buffer (the answer, then filler) or exactly the answer's bytes.
// Its soname is ZebDrv.dll, so that once the fuzzer has loaded it the
// provider's import of ZebDrv.dll is answered with this file.
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> answer;
std::int32_t claimed = 0;
std::int16_t result = 0;
bool whole_buffer = false;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FuzzScriptAnswer(const std::uint8_t* bytes, std::int32_t size,
                                                              std::int32_t length, std::int16_t code, bool whole) {
  answer.assign(bytes, bytes + size);
  claimed = length;
  result = code;
  whole_buffer = whole;
}

__attribute__((visibility("default"))) int16_t READREMOTE(uint8_t, int32_t, uint8_t, uint8_t* buffer,
                                                          int32_t* length, int16_t*, int16_t*, int16_t*) {
  if (!buffer || !length) __builtin_trap();
  if (whole_buffer) std::memset(buffer, 0xA5, 129);
  std::memcpy(buffer, answer.data(), answer.size());
  *length = claimed;
  return result;
}

}  // extern "C"
