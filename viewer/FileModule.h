#pragma once
// The CSV log of viewed values: starting and stopping it, its lines, and
// opening the last log with the program the desktop associates with it.
//
// Format (Windows-1252 text, CR LF line ends, nothing quoted):
//   mS Elapsed<sep>Value<sep>Time Stamp
//   <ms since start><sep><value, '.' as the decimal separator><sep><TimeStamp()>
// <sep> is "," when the decimal separator is ".", else ";".
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>

#include "viewer/WindowHandles.h"

class QAbstractButton;

namespace orvian {

extern bool Logging;                // a log file is open
extern std::uint32_t LogStartTime;  // tick count when the log started
extern QString LogSeparator;        // field separator of the open log
extern QString DecimalSeparator;    // the locale's, set by InitDecimalSeparator

// What the log operations drive on the main window: the log button's
// caption, the view button, and the window that owns the dialog and "Open".
class LogControls {
 public:
  virtual ~LogControls() = default;
  virtual void SetLogCaption(const QString& caption) = 0;
  virtual void SetViewEnabled(bool enabled) = 0;
  virtual HWND MainWindow() const = 0;
};

// The usual controls: two buttons on a window. Buttons that are gone are skipped.
class ButtonLogControls : public LogControls {
 public:
  ButtonLogControls(QAbstractButton* log, QAbstractButton* view, QWidget* window);
  void SetLogCaption(const QString& caption) override;
  void SetViewEnabled(bool enabled) override;
  HWND MainWindow() const override;

 private:
  QPointer<QAbstractButton> log_, view_;
  QPointer<QWidget> window_;
};

// Registers the main window's controls (not owned; null to unregister).
void SetLogControls(LogControls* controls);

// DecimalSeparator := the default locale's decimal separator.
void InitDecimalSeparator();

// Stops the open log, or asks for a file and starts a new log in it.
void ToggleLog(const QString& suggested_name);

// Asks for the log file with the save dialog, starting from the remembered
// folder and name (or the suggestion), and remembers what the dialog left.
// Returns the chosen path, or empty text for cancel.
QString ChooseLogFile(const QString& suggested_name);

// Appends one line while logging. The line is in the file when this returns.
// A line that cannot be written stops the log and tells the user.
void AppendLogLine(const QString& value_text);

// Opens the last chosen log file (or the remembered folder) on the desktop.
void ViewLastLog();

// The closing steps' part: Logging false and the file closed, if open.
void CloseLog();

// Path of the open log file, empty while not logging.
QString LogFilePath();

// The dialog's filter: "CSV Files (*.csv)", "*.csv", "All Files (*.*)", "*.*",
// each ended by a zero character.
QString LogFileFilter();

// Where the log reads the millisecond tick count (default platform::timeGetTime).
using TickSource = std::function<std::uint32_t()>;
TickSource SetTickSource(TickSource source);  // returns the previous one

}  // namespace orvian
