#include "viewer/FileModule.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QFile>
#include <QLocale>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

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

std::string Ansi(const QString& text) {
  return platform::Utf16ToAnsi(std::u16string_view(
      reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

// What a line is built from, kept while the log is open: the separators in
// the code page, the stamp's date and time text of the current second in the
// code page, and one buffer that every line reuses.
struct LineParts {
  std::string separator;
  std::string decimal;
  QString stamp_second;
  std::string stamp_second_ansi;
  std::string line;
};
LineParts parts;

void AppendNumber(std::string& out, std::int64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The value text in the code page, every '.' as the decimal separator.
void AppendValue(std::string& out, const QString& value) {
  const std::size_t start = out.size();
  bool ascii = true;
  for (const QChar c : value) ascii &= c.unicode() < 0x80;
  if (ascii) {
    for (const QChar c : value) out += static_cast<char>(c.unicode());
  } else {
    out += Ansi(value);
  }
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] != '.') continue;
    out.replace(i, 1, parts.decimal);
    i += parts.decimal.size() - 1;
  }
}

// The log's policy: one unbuffered write per line, straight to the system,
// so a line is in the file when AppendLogLine returns and a crash or a kill
// loses none. The cost of a line is kept down by building it cheaply, not by
// buffering.
int WriteBytes(const std::string& bytes) {
  if (!log_file) return EBADF;
  const int fd = log_file->handle();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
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
  QString folder = ReadINIValue(ConfigFile, files, QStringLiteral("LogInitDir"), DocumentsFolder());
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
  parts.separator = Ansi(LogSeparator);
  parts.decimal = Ansi(DecimalSeparator);
  parts.stamp_second.clear();
  if (WriteBytes(Ansi(QStringLiteral("mS Elapsed") + LogSeparator + QStringLiteral("Value") +
                       LogSeparator + QStringLiteral("Time Stamp\r\n"))) != 0) {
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
  const TimeStampParts stamp = TimeStampNow();
  if (stamp.second_text != parts.stamp_second) {
    parts.stamp_second = stamp.second_text;
    parts.stamp_second_ansi = Ansi(stamp.second_text);
  }
  std::string& line = parts.line;
  line.clear();
  AppendNumber(line, elapsed);
  line += parts.separator;
  AppendValue(line, value_text);
  line += parts.separator;
  line += parts.stamp_second_ansi;
  AppendNumber(line, stamp.milliseconds);
  line += "\r\n";
  const int error = WriteBytes(line);
  if (error == 0) return;
  // Going on would drop every further value without a word: stop and say so.
  const QString path = LogFilePath();
  const QString reason = qt_error_string(error);
  StopLog();
  MsgBox(QStringLiteral("Error ") + reason + QStringLiteral(" while writing log file: ") + path,
         platform::MB_ICONCRITICAL, QStringLiteral("Error"));
}

void ViewLastLog() {
  const QString files = QStringLiteral("Files");
  const QString folder =
      ReadINIValue(ConfigFile, files, QStringLiteral("LogInitDir"), DocumentsFolder());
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
