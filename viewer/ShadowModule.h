#pragma once
// Asks for a drop shadow on every window of the given window's class.
#include "viewer/WindowHandles.h"

namespace orvian {

void SetDropShadow(HWND window);

}  // namespace orvian
