#include "viewer/FileModule.h"

#include <QAbstractButton>
#include <QFile>
#include <QLocale>
#include <memory>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "viewer/FileDialogModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/Seams.h"
#include "viewer/SpecialFolders.h"
#include "viewer/TimeModule.h"

namespace orvian {

bool Logging = false;
std::uint32_t LogStartTime = 0;
QString LogSeparator = QStringLiteral(",");
QString DecimalSeparator = QStringLiteral(".");

namespace {

LogControls* controls = nullptr;
std::unique_ptr<QFile> log_file;

TickSource& Ticks() {
  static TickSource source;
  return source;
}

std::uint32_t Now() { return Ticks() ? Ticks()() : platform::timeGetTime(); }

HWND Owner() { return controls ? controls->MainWindow() : nullptr; }

QByteArray AnsiLine(const QString& line) {
  const QString text = line + QStringLiteral("\r\n");
  return QByteArray::fromStdString(platform::Utf16ToAnsi(std::u16string_view(
      reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()))));
}

// Unbuffered: each write goes straight to the system, so a line survives the
// program being killed right after.
bool WriteLine(const QString& line) {
  const QByteArray bytes = AnsiLine(line);
  return log_file && log_file->write(bytes) == bytes.size();
}

void StopLog() {
  if (controls) controls->SetLogCaption(QStringLiteral("Start Log"));
  CloseLog();
  if (controls) controls->SetViewEnabled(true);
}

}  // namespace

ButtonLogControls::ButtonLogControls(QAbstractButton* log, QAbstractButton* view, QWidget* window)
    : log_(log), view_(view), window_(window) {}

void ButtonLogControls::SetLogCaption(const QString& caption) {
  if (log_) log_->setText(caption);
}

void ButtonLogControls::SetViewEnabled(bool enabled) {
  if (view_) view_->setEnabled(enabled);
}

HWND ButtonLogControls::MainWindow() const { return window_; }

void SetLogControls(LogControls* c) { controls = c; }

void InitDecimalSeparator() {
  // The second character of 1 formatted as "0.0".
  DecimalSeparator = QLocale().toString(1.0, 'f', 1).mid(1, 1);
}

QString LogFileFilter() {
  const QChar zero(u'\0');
  return QStringLiteral("CSV Files (*.csv)") + zero + QStringLiteral("*.csv") + zero +
         QStringLiteral("All Files (*.*)") + zero + QStringLiteral("*.*") + zero;
}

QString ChooseLogFile(const QString& suggested_name) {
  const QString files = QStringLiteral("Files");
  QString folder = ReadINIValue(ConfigFile, files, QStringLiteral("LogInitDir"), ProgramFolder());
  QString name = !suggested_name.isEmpty()
                     ? suggested_name
                     : ReadINIValue(ConfigFile, files, QStringLiteral("LogInitFile"),
                                    QStringLiteral("*.csv"));
  const QString path = ShowSaveDialog(Owner(), ProgramInstance(), LogFileFilter(),
                                      QStringLiteral("tcf"), folder, QStringLiteral("Log File"),
                                      name, true);
  WriteINIValue(ConfigFile, files, QStringLiteral("LogInitFile"), name);
  WriteINIValue(ConfigFile, files, QStringLiteral("LogInitDir"), folder);
  return path;
}

void ToggleLog(const QString& suggested_name) {
  if (Logging) {
    StopLog();
    return;
  }
  const QString path = ChooseLogFile(suggested_name);
  if (path.isEmpty()) return;
  LogSeparator = DecimalSeparator == QLatin1String(".") ? QStringLiteral(",") : QStringLiteral(";");
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) return;
  log_file = std::move(file);
  if (!WriteLine(QStringLiteral("mS Elapsed") + LogSeparator + QStringLiteral("Value") +
                 LogSeparator + QStringLiteral("Time Stamp"))) {
    log_file.reset();
    return;
  }
  if (controls) controls->SetLogCaption(QStringLiteral("Stop Log"));
  Logging = true;
  if (controls) controls->SetViewEnabled(false);
  LogStartTime = Now();
}

void AppendLogLine(const QString& value_text) {
  if (!Logging) return;
  const auto elapsed = static_cast<std::int32_t>(Now() - LogStartTime);
  const QString line = QString::number(elapsed) + LogSeparator +
                       QString(value_text).replace(QLatin1Char('.'), DecimalSeparator) +
                       LogSeparator + TimeStamp();
  if (WriteLine(line)) return;
  // Going on would drop every further value without a word: stop and say so.
  const QString path = LogFilePath();
  const QString reason = log_file ? log_file->errorString() : QString();
  StopLog();
  MsgBox(QStringLiteral("Error ") + reason + QStringLiteral(" while writing log file: ") + path,
         platform::MB_ICONCRITICAL, QStringLiteral("Error"));
}

void ViewLastLog() {
  const QString files = QStringLiteral("Files");
  const QString folder =
      ReadINIValue(ConfigFile, files, QStringLiteral("LogInitDir"), ProgramFolder());
  const QString name = ReadINIValue(ConfigFile, files, QStringLiteral("LogInitFile"), QString());
  // The root folder already ends in the separator; "//name" would name a network host.
  const QString separator = folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
  ShellExecute({Owner(), QStringLiteral("Open"), folder + separator + name});
}

void CloseLog() {
  Logging = false;
  log_file.reset();  // closes the file
}

QString LogFilePath() { return Logging && log_file ? log_file->fileName() : QString(); }

TickSource SetTickSource(TickSource source) {
  TickSource previous = std::move(Ticks());
  Ticks() = std::move(source);
  return previous;
}

}  // namespace orvian
