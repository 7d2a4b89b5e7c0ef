/*
 * Adds the shadow bit to the window's class style, keeping its other bits.
 */
#include "viewer/ShadowModule.h"

namespace orvian {

void SetDropShadow(HWND window) {
  const std::uint32_t style = GetClassLongA(window, GCL_STYLE);
  SetClassLongA(window, GCL_STYLE, static_cast<std::int32_t>(style | CS_DROPSHADOW));
}

}  // namespace orvian
