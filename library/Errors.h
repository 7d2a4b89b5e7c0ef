#pragma once
// Failing a member: the thread's error info names Telquin.DataProvider as source.
#include <string_view>

#include "platform/com/types.h"

namespace telquin {

inline constexpr const char* kErrorSource = "Telquin.DataProvider";

// Sets the error info and returns hr, for `return Fail(...)`.
com::HRESULT Fail(com::HRESULT hr, std::string_view description);

// Members whose work is not in this build yet.
com::HRESULT NotImplemented(std::string_view member);

}  // namespace telquin
