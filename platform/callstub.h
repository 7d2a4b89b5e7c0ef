#pragma once
// Machine-code stubs that call a function found at run time with a list of
// argument words.
//
// Two layouts live here. The x86-32 layout is the one a 32-bit caller enters
// through the window-procedure service: it drops that service's return address
// and four arguments, pushes the call's arguments and calls the function. It
// is only assembled into a buffer (and tested byte for byte on every host).
// The x86-64 System V stub is what really makes the call on this host.
//
// Executable memory is never writable and executable at once: a stub is
// written into a private read-write mapping that is then switched to
// read+execute, and unmapped after the call. Every call gets a stub of its
// own, so a call made from inside a called function (a driver callback that
// calls the driver again) never touches the stub that is still running.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace platform {

// ---- x86-32 layout ---------------------------------------------------------

// CallType values: 0 the called function removes its arguments, 1 the caller
// does. Any value other than 1 counts as 0.
inline constexpr std::int32_t kCalleeCleans = 0;
inline constexpr std::int32_t kCallerCleans = 1;

// Buffer size for argc arguments: the stub, at most 16 bytes of alignment
// and room to spare.
constexpr std::size_t X86StubBufferSize(std::size_t argc) { return 6 * argc + 51; }

struct X86Stub {
  std::size_t start = 0;   // offset of the aligned start within the buffer
  std::size_t length = 0;  // bytes from the aligned start through the final CC
};

// Assembles the stub into buffer, whose first byte lives at buffer_address in
// the 32-bit address space it is meant for. The aligned start is the first
// multiple of 16 above buffer_address (an address already on 16 moves a whole
// 16 further on); every byte before it and after the stub is CC. The call's
// displacement is function minus the address that follows its four bytes.
// Throws std::length_error when buffer is smaller than X86StubBufferSize.
X86Stub BuildX86Stub(std::span<std::uint8_t> buffer, std::uint32_t buffer_address,
                     std::span<const std::uint32_t> args, std::uint32_t function,
                     std::int32_t call_type);

// ---- the real call on this host -------------------------------------------

#if defined(__x86_64__) && !defined(_WIN32)
inline constexpr bool kNativeCallsAvailable = true;
#else
inline constexpr bool kNativeCallsAvailable = false;
#endif

// What the called function left in its result registers.
struct NativeResult {
  std::uint64_t integer = 0;      // rax
  std::uint64_t vector_bits = 0;  // low 64 bits of xmm0

  std::int32_t AsInt32() const { return static_cast<std::int32_t>(integer); }
  float AsFloat() const;    // a function returning float
  double AsDouble() const;  // a function returning double
};

// Thrown by CallNative when the call cannot be made at all: the host has no
// native stub (not x86-64 System V), or no executable memory could be had.
// Nothing was called.
class NativeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls function with args as machine words. Each word is what the argument's
// register or stack slot must hold: a number already widened by the caller as
// its type says (sign- or zero-extended), an address whole. The first six go
// in registers, the rest on the stack, aligned as the ABI requires.
// Only integer and pointer arguments can be passed; float arguments cannot.
// Safe to call from inside a function it is running. The stub carries no
// unwind information: the called function must not throw through it.
NativeResult CallNative(const void* function, std::span<const std::uintptr_t> args);

}  // namespace platform
