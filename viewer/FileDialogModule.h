#pragma once
// The common save-file dialog, filled as the callers describe it.
#include <QString>

#include "viewer/WindowHandles.h"

namespace orvian {

inline constexpr int OFN_OVERWRITEPROMPT = 0x2;

// Shows the save dialog with the file name cut to the 254 characters the
// file buffer holds. When the user confirms: returns the chosen full path,
// sets `initial_folder` to its folder (without a trailing separator) and
// `file_name` to the chosen file's name without folder. On cancel: returns
// empty text and leaves both unchanged.
QString ShowSaveDialog(HWND owner, HINSTANCE instance, const QString& filter,
                       const QString& default_extension, QString& initial_folder,
                       const QString& title, QString& file_name, bool overwrite_prompt);

}  // namespace orvian
