// The base station behind the packet fuzzer: takes every packet the reply
// windows send and touches each of its bytes, so that a wrong address or
// length is caught; answers nothing else.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int16_t WRITEPACKET(uint8_t, const uint8_t* packet,
                                                           int32_t length) {
  if (length < 0 || (length > 0 && !packet)) __builtin_trap();
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + packet[i]);
  return 0;
}

__attribute__((visibility("default"))) int16_t CLOSEPORT(void) { return 0; }

}  // extern "C"
