#pragma once
// A thin window-handle layer over Qt widgets: the handful of window functions
// the utility modules call, with the values and meanings those callers use.
// A handle is the widget itself; the functions never take ownership.
#include <QString>
#include <cstdint>
#include <functional>

class QIcon;
class QWidget;

namespace orvian {

using HWND = QWidget*;
using HINSTANCE = const void*;
using HICON = const QIcon*;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT GW_OWNER = 4;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CXSMICON = 49;
inline constexpr int SM_CYSMICON = 50;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT LR_SHARED = 0x8000;
inline constexpr UINT WM_SETICON = 0x80;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
inline constexpr int GCL_STYLE = -26;
inline constexpr std::uint32_t CS_VREDRAW = 0x0001;
inline constexpr std::uint32_t CS_HREDRAW = 0x0002;
inline constexpr std::uint32_t CS_DBLCLKS = 0x0008;
inline constexpr std::uint32_t CS_DROPSHADOW = 0x20000;

// The program's own module; icons are loaded from its resources.
HINSTANCE ProgramInstance();

// GW_OWNER: the window that owns a top-level window (its parent's window), or
// null for an unowned window, a child widget or another command.
HWND GetWindow(HWND window, UINT command);

// SM_CXICON/SM_CYICON and SM_CXSMICON/SM_CYSMICON from the style's large and
// small icon sizes; 0 for anything else.
int GetSystemMetrics(int index);

// IMAGE_ICON from the program's resources: the icon group `name` (":/<name>/")
// rendered at cx by cy from its closest image, preferring 32 bits per pixel.
// With LR_SHARED the icon is cached and never destroyed; without it the caller
// owns it (DestroyIcon). A missing group gives null.
HICON LoadImageA(HINSTANCE instance, const char* name, UINT type, int cx, int cy, UINT flags);
void DestroyIcon(HICON icon);

// WM_SETICON (wparam ICON_BIG or ICON_SMALL, lparam the HICON) sets the
// window's big or small icon and returns the previous one. Other messages are
// recorded and answered with 0.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The icon last set through WM_SETICON, or null.
HICON WindowIconHandle(HWND window, WPARAM which);

// GCL_STYLE: the style of the window's class. A class is the widget's C++
// class; every class starts with CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS. Setting
// the style returns the previous one and applies CS_DROPSHADOW to the class's
// top-level windows that exist now; ClassHasDropShadow answers for any
// window of the class, including later ones.
std::uint32_t GetClassLongA(HWND window, int index);
std::uint32_t SetClassLongA(HWND window, int index, std::int32_t value);
bool ClassHasDropShadow(HWND window);

// Every message sent through SendMessageA, for checks of what went where and
// in which order. Returns the observer installed before.
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
using MessageObserver = std::function<void(const SentMessage&)>;
MessageObserver SetMessageObserver(MessageObserver observer);

}  // namespace orvian
