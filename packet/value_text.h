#pragma once
// The value text of a received packet as PacketArrived carries it: decimal
// digits for the unsigned types, an int32 as single precision writes it, a
// float cut by the display rule, a string or binary payload as the
// reception buffer's characters in the code page. The library keeps this
// text exactly; typed records (record.h) are what everything else reads.
#include <cstdint>
#include <string>

#include "packet/layout.h"

namespace packet {

// The value text of a received packet of `length` bytes into `text`, by its
// data type; false for data types 7 to 15, whose packets carry nothing to
// store. A numeric value of the wrong length is empty text. Reuses the
// string's storage.
bool DecodePacketValue(const PacketBytes& bytes, long length, std::u16string& text);

// The buffer text: the characters of indices 8 to four before the end, zero
// bytes included (117 characters for the reception buffer); empty unless
// length is more than 11.
void DecodeBufferText(const PacketBytes& bytes, long length, std::u16string& text);

// A 32-bit integer as a single-precision number reads: up to seven
// significant digits, from 1E+07 on as a mantissa and exponent.
void FormatSingleInteger(std::int32_t value, std::u16string& text);

// A single as float text: seven decimals cut to seven characters plus one
// for each of a minus sign, a "." and a leading zero, but never into the
// integer digits.
void FormatFloatValue(float value, std::u16string& text);

}  // namespace packet
