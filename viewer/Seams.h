#pragma once
// The viewer's modal and outside-world calls, each behind a handler that
// tests replace: message boxes, the save-file dialog and the shell's "Open".
// The defaults show Qt dialogs and ask the desktop; on the offscreen platform
// they never block (message boxes answer their default button, the dialog
// answers cancel, "Open" does nothing), so a test that forgets to install a
// handler fails instead of hanging.
#include <QString>
#include <QStringList>
#include <functional>

#include "platform/msgbox.h"
#include "viewer/WindowHandles.h"

class QFileDialog;

namespace orvian {

// Message boxes go through the platform's handler, shared with library code.
// Text and title as the callers build them; style and answer as in platform/msgbox.h.
int MsgBox(const QString& text, unsigned style = platform::MB_OK, const QString& title = {});

// Installs the Qt message box as the process's message-box handler (the
// viewer does this at start-up). An empty title shows the application's name.
void InstallQtMessageBoxes();

// What the save dialog is asked, field by field.
struct SaveDialogRequest {
  HWND owner = nullptr;
  HINSTANCE instance = nullptr;
  QString filter;  // description, zero, pattern, zero, ... as the caller gives it
  int filter_index = 0;  // 0 selects the first entry
  QString file_name;  // the proposed name, already cut to fit the file buffer
  QString initial_folder;
  QString title;
  QString default_extension;
  bool overwrite_prompt = false;
};
// Returns the chosen full path, or empty text for cancel.
using SaveDialogHandler = std::function<QString(const SaveDialogRequest&)>;
// Installs a handler; an empty one restores the Qt dialog. Returns the previous one.
SaveDialogHandler SetSaveDialogHandler(SaveDialogHandler handler);
QString RunSaveDialog(const SaveDialogRequest& request);

// The zero-separated filter as Qt name filters ("CSV Files (*.csv)", ...).
QStringList NameFilters(const QString& filter);

// The extension a name filter gives a name typed without one: "csv" for
// "CSV Files (*.csv)", empty for a filter of no single extension ("*.*").
QString FilterExtension(const QString& name_filter);

// Sets up the Qt save dialog as the request asks. A name typed without an
// extension takes the selected filter's, following the user's choice of
// filter; the request's default extension serves only when it gives no filter.
void PrepareSaveDialog(QFileDialog& dialog, const SaveDialogRequest& request);

// The shell's verb on a file or folder, with an owner window.
struct ShellRequest {
  HWND owner = nullptr;
  QString verb;
  QString file;
};
// Returns whether the desktop accepted the request.
using ShellHandler = std::function<bool(const ShellRequest&)>;
ShellHandler SetShellHandler(ShellHandler handler);
bool ShellExecute(const ShellRequest& request);

}  // namespace orvian
