#pragma once
// cFuncCall: calls an export of a library chosen at run time, by name, with a
// list of argument words. Each provider reaches its private driver copy
// through one of these.
//
//   cFuncCall caller;
//   caller.LibraryName(path);           // load (frees an earlier library)
//   caller.FunctionName("OPENPORT");    // arm with the export
//   std::int32_t r = caller.CallFunction({port, baudrate});  // call, disarm
//
// Failures are shown in message boxes and never thrown: a library that does
// not load, an export that is not there, a call that was not armed. The call
// then returns 0 and the caller carries on.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>

namespace telquin {

// One argument as the called function's register or stack slot holds it:
// signed numbers sign-extended, unsigned ones zero-extended, addresses whole.
// Pass a variable's value, not the variable; pass an address where the
// function expects one.
class CallArg {
 public:
  template <std::integral T>
  constexpr CallArg(T value)
      : word_(std::is_signed_v<T> ? static_cast<std::uintptr_t>(static_cast<std::intmax_t>(value))
                                  : static_cast<std::uintptr_t>(value)) {}

  template <class E>
    requires std::is_enum_v<E>
  constexpr CallArg(E value) : CallArg(static_cast<std::underlying_type_t<E>>(value)) {}

  template <class T>
  CallArg(T* address) : word_(reinterpret_cast<std::uintptr_t>(address)) {}

  constexpr CallArg(std::nullptr_t) : word_(0) {}

  constexpr std::uintptr_t word() const { return word_; }

 private:
  std::uintptr_t word_;
};

class cFuncCall {
 public:
  cFuncCall() = default;
  ~cFuncCall();  // frees the library
  cFuncCall(const cFuncCall&) = delete;
  cFuncCall& operator=(const cFuncCall&) = delete;

  // Write-only properties.
  // Loads the library file sData, freeing the one loaded before.
  void LibraryName(const std::string& sData);
  // Arms the next call with the export named sData (exact case).
  void FunctionName(const std::string& sData);
  // 0: the called function removes its arguments; 1: the caller does. Only
  // the 32-bit x86 layout tells them apart; x86-64 has one convention.
  void CallType(std::int32_t lData);

  // The address of the loaded library's export sData, or null; arms
  // nothing and shows nothing, for an export the library may lack. The
  // address is good while the library stays loaded.
  void* FindFunction(const std::string& sData) const;

  // Calls the armed function with FuncParams and disarms. Returns the low 32
  // bits of the integer result register. A function declared with a narrower
  // result (16-bit, 8-bit) defines only those low bits of it.
  std::int32_t CallFunction(std::initializer_list<CallArg> FuncParams);
  std::int32_t CallFunction(std::span<const CallArg> FuncParams);
  std::int32_t CallFunction() { return CallFunction(std::span<const CallArg>()); }

  // Of the last CallFunction: its floating-point result (for a function that
  // returns float or double; meaningless otherwise), and whether the function
  // was entered at all (false after every message box).
  float LastFloatResult() const { return last_float_; }
  double LastDoubleResult() const { return last_double_; }
  bool LastCallMade() const { return last_call_made_; }

 private:
  void* LibraryHandle = nullptr;
  void* FunctionAddress = nullptr;
  std::int32_t CallConvention = 0;
  float last_float_ = 0;
  double last_double_ = 0;
  bool last_call_made_ = false;
};

}  // namespace telquin
