#pragma once
// The program's icon on a window (and on the window that owns it), at the
// large and the small system size.
#include <QString>

#include "viewer/WindowHandles.h"

namespace orvian {

// The icon group resource the viewer passes to SetAppIcon.
inline constexpr char kAppIconName[] = "AAA";

void SetAppIcon(HWND window, const QString& name, bool alsoOwner);

}  // namespace orvian
