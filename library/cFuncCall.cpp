/*
 * Loads a library at run time, looks up one export by name and calls it with a list of machine
 * words, reporting failures in message boxes. LibraryName comes first, then FunctionName before
 * each CallFunction, because loading a library and making a call both clear the armed address.
 * CallFunction turns its arguments into words, hands them to the platform's native call and keeps
 * the floating-point results for the getters.
 */
#include "library/cFuncCall.h"

#include <vector>

#include "platform/callstub.h"
#include "platform/dynlib.h"
#include "platform/msgbox.h"

namespace telquin {
namespace {

constexpr unsigned kCritical = platform::MB_OK | platform::MB_ICONHAND;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

cFuncCall::~cFuncCall() {
  if (LibraryHandle) platform::FreeLibrary(LibraryHandle);
}

void cFuncCall::LibraryName(const std::string& sData) {
  if (LibraryHandle) {
    platform::FreeLibrary(LibraryHandle);
    LibraryHandle = nullptr;
  }
  // An export of the library just freed must not stay armed.
  FunctionAddress = nullptr;
  // The earlier library is already freed here, so a failed load leaves the object with a null
  // handle, not with the old library.
  LibraryHandle = platform::LoadLibrary(sData);
  if (!LibraryHandle)
    platform::MessageBox("Can not find library " + Quoted(sData), "Function call error", kCritical);
}

void cFuncCall::FunctionName(const std::string& sData) {
  FunctionAddress = platform::GetProcAddress(LibraryHandle, sData);
  if (!FunctionAddress)
    platform::MessageBox("Can not find function entry point for " + Quoted(sData) +
                             "\r\nNote: function names are case sensitive, check out you "
                             "function spelling!",
                         "Function call error", kCritical);
}

void* cFuncCall::FindFunction(const std::string& sData) const {
  return platform::GetProcAddress(LibraryHandle, sData);
}

void cFuncCall::CallType(std::int32_t lData) { CallConvention = lData; }

std::int32_t cFuncCall::CallFunction(std::initializer_list<CallArg> FuncParams) {
  return CallFunction(std::span<const CallArg>(FuncParams.begin(), FuncParams.size()));
}

std::int32_t cFuncCall::CallFunction(std::span<const CallArg> FuncParams) {
  // Cleared before anything can fail, so a call that is refused or throws does not leave an
  // earlier call's results behind.
  last_call_made_ = false;
  last_float_ = 0;
  last_double_ = 0;
  // Disarm before the call: a call made from inside this one (a driver
  // callback) arms and disarms for itself.
  void* const function = FunctionAddress;
  FunctionAddress = nullptr;
  if (!function) {
    platform::MessageBox("Function not defined!", "Call function error", kCritical);
    return 0;
  }

  std::vector<std::uintptr_t> words;
  words.reserve(FuncParams.size());
  for (const CallArg& a : FuncParams) words.push_back(a.word());

  platform::NativeResult result;
  try {
    result = platform::CallNative(function, words);
  } catch (const platform::NativeCallError& e) {
    platform::MessageBox(e.what(), "Call function error", kCritical);
    return 0;
  }
  // Reached when CallNative returned without throwing; the three results are views of the same
  // NativeResult.
  last_call_made_ = true;
  last_float_ = result.AsFloat();
  last_double_ = result.AsDouble();
  return result.AsInt32();
}

}  // namespace telquin
