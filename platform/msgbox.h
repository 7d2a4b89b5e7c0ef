#pragma once
// Message boxes raised by library code. With no GUI the text goes to standard
// error; a GUI host installs its own handler, tests install one that records.
#include <functional>
#include <string>

namespace platform {

// Style bits, as the callers pass them.
inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_OKCANCEL = 0x0001;
inline constexpr unsigned MB_YESNO = 0x0004;
inline constexpr unsigned MB_ICONHAND = 0x0010;  // critical
inline constexpr unsigned MB_ICONCRITICAL = MB_ICONHAND;
inline constexpr unsigned MB_ICONQUESTION = 0x0020;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x0030;
inline constexpr unsigned MB_ICONINFORMATION = 0x0040;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& title, unsigned style)>;

// Shows a message box (text and title in UTF-8) and returns the answer.
int MessageBox(const std::string& text, const std::string& title, unsigned style);

// Installs a handler for this process; an empty one restores the default.
// Returns the handler that was installed before.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace platform
