#pragma once
// The registry that maps the driver's instance numbers back to providers, one
// per thread, and the callback through which the driver hands over packets.
#include <cstdint>
#include <span>

#include "platform/com/types.h"

namespace telquin {

class DataProvider;

// Registers the provider under the next number (holding a reference to it).
// Fails with the duplicate-key error when that number's key is still taken;
// the count keeps its new value.
com::HRESULT RegisterProvider(DataProvider* provider, com::LONG* number);

// Removes the number's entry and lowers the count (never below 0); 0 does
// nothing. Given the provider, an entry that now belongs to another provider
// (the number was given out again) is left alone; the count is lowered anyway.
void UnregisterProvider(com::LONG number, DataProvider* owner = nullptr);

// The provider registered under number on this thread, or null (no reference added).
DataProvider* ProviderForInstance(com::LONG number);

// The thread's count, for checks.
com::LONG ProviderCount();

// Three bytes from offset, most significant first (a base station's ID); 0
// when the buffer does not hold them all.
com::LONG Decode24Bit(std::span<const std::uint8_t> buffer, com::LONG offset);

// Called by the driver, on the thread that initialised it.
extern "C" void PacketCallback(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance);

}  // namespace telquin
