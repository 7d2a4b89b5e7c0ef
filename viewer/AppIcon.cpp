/*
 * Loads one icon resource at the system's large and small sizes and sends each to the window and,
 * on request, to the window at the top of its owner chain, skipping those in between.
 */
#include "viewer/AppIcon.h"

namespace orvian {

void SetAppIcon(HWND window, const QString& name, bool alsoOwner) {
  HWND top = window;
  if (alsoOwner) {
    while (HWND owner = GetWindow(top, GW_OWNER)) top = owner;
  }
  const QByteArray resource = name.toLatin1();
  const auto send = [&](WPARAM which, HICON icon) {
    if (alsoOwner) SendMessageA(top, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
    SendMessageA(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
  };
  // LR_SHARED leaves the icon handles to the system, so nothing here destroys them.
  send(ICON_BIG, LoadImageA(ProgramInstance(), resource.constData(), IMAGE_ICON,
                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
  send(ICON_SMALL, LoadImageA(ProgramInstance(), resource.constData(), IMAGE_ICON,
                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                              LR_SHARED));
}

}  // namespace orvian
