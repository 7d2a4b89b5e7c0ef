/*
 * Puts each call to the outside world behind a replaceable handler and supplies the Qt versions
 * used by default. The save dialog and the shell call look for an installed handler first and fall
 * back to Qt when there is none. Message boxes take another path: MsgBox hands them to the
 * platform layer, which reaches QtMessageBox only after InstallQtMessageBoxes has run. A default
 * save request passes from RunSaveDialog through QtSaveDialog to PrepareSaveDialog, which builds
 * the filters and the suffix.
 */
#include "viewer/Seams.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <cstdio>

namespace orvian {
namespace {

// Without an application object no widget can be made, so that case counts as offscreen too.
bool Offscreen() {
  return QGuiApplication::platformName() == QLatin1String("offscreen") ||
         !QGuiApplication::instance();
}

int QtMessageBox(const std::string& text, const std::string& title, unsigned style) {
  const QString caption =
      title.empty() ? QCoreApplication::applicationName() : QString::fromStdString(title);
  // The low four bits of the style choose the buttons and the next four the icon; an unknown
  // button set gets a lone OK.
  unsigned buttons = style & 0x0F;
  int first = buttons == platform::MB_YESNO ? platform::IDYES : platform::IDOK;
  if (Offscreen()) {
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.c_str());
    return first;
  }
  QMessageBox box;
  box.setWindowTitle(caption);
  box.setText(QString::fromStdString(text));
  switch (style & 0xF0) {
    case platform::MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case platform::MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case platform::MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case platform::MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  switch (buttons) {
    case platform::MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case platform::MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  switch (box.exec()) {
    case QMessageBox::Cancel: return platform::IDCANCEL;
    case QMessageBox::Yes: return platform::IDYES;
    case QMessageBox::No: return platform::IDNO;
    // OK ends up here. Escape or closing the box reports Cancel or No where the box has such a
    // button.
    default: return buttons == platform::MB_OKCANCEL ? platform::IDOK : first;
  }
}

QString QtSaveDialog(const SaveDialogRequest& request) {
  if (Offscreen()) return {};
  QFileDialog dialog(request.owner);
  PrepareSaveDialog(dialog, request);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

bool DesktopOpen(const ShellRequest& request) {
  if (Offscreen() || request.verb.compare(QLatin1String("open"), Qt::CaseInsensitive) != 0) {
    return false;
  }
  // A file URL, never a command line: the path cannot turn into arguments.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(request.file));
}

// A static inside the function exists from its first use, so a handler can be installed at any
// point of start-up.
SaveDialogHandler& SaveHandler() {
  static SaveDialogHandler handler;
  return handler;
}

ShellHandler& Shell() {
  static ShellHandler handler;
  return handler;
}

}  // namespace

int MsgBox(const QString& text, unsigned style, const QString& title) {
  return platform::MessageBox(text.toStdString(), title.toStdString(), style);
}

void InstallQtMessageBoxes() { platform::SetMessageBoxHandler(QtMessageBox); }

SaveDialogHandler SetSaveDialogHandler(SaveDialogHandler handler) {
  // The old handler is moved out before the slot is overwritten, so the caller can put it back
  // later.
  SaveDialogHandler previous = std::move(SaveHandler());
  SaveHandler() = std::move(handler);
  return previous;
}

QString RunSaveDialog(const SaveDialogRequest& request) {
  return SaveHandler() ? SaveHandler()(request) : QtSaveDialog(request);
}

QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split(QChar(u'\0'));
  QStringList filters;
  // Works in pairs: "CSV", "*.csv", "All", "*.*" and the empty part after a final zero give two
  // filters. A description without a pattern is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    const QString& pattern = parts[i + 1];
    if (description.isEmpty() && pattern.isEmpty()) break;  // the list's end
    const QString patterns = QString(pattern).replace(QLatin1Char(';'), QLatin1Char(' '));
    // A description that already shows its pattern in brackets is kept, so the pattern does not
    // appear twice.
    filters << (description.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))
                    ? description
                    : description + QLatin1String(" (") + patterns + QLatin1Char(')'));
  }
  return filters;
}

QString FilterExtension(const QString& name_filter) {
  // Matches one plain extension: "*.csv" gives "csv", while "*.*" and "*.tar.gz" give nothing.
  static const QRegularExpression single(QStringLiteral("^\\*\\.([^*?\\[\\].]+)$"));
  // The last pair of brackets counts, so "Data (old) (*.csv)" still yields "*.csv"; text without
  // brackets is taken as the pattern itself.
  const qsizetype open = name_filter.lastIndexOf(QLatin1Char('('));
  const qsizetype close = name_filter.lastIndexOf(QLatin1Char(')'));
  const QString patterns =
      open >= 0 && close > open ? name_filter.mid(open + 1, close - open - 1) : name_filter;
  const QStringList each = patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (each.isEmpty()) return {};
  // With several patterns the first decides: "Text (*.txt *.log)" gives "txt".
  const QRegularExpressionMatch match = single.match(each.constFirst());
  return match.hasMatch() ? match.captured(1) : QString();
}

void PrepareSaveDialog(QFileDialog& dialog, const SaveDialogRequest& request) {
  dialog.setWindowTitle(request.title);
  dialog.setDirectory(request.initial_folder);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwrite_prompt);
  const QStringList filters = NameFilters(request.filter);
  dialog.setNameFilters(filters);
  if (filters.isEmpty()) {
    dialog.setDefaultSuffix(request.default_extension);
  } else {
    // An index outside the list falls back to the first filter.
    const qsizetype index =
        request.filter_index >= 0 && request.filter_index < filters.size() ? request.filter_index : 0;
    dialog.selectNameFilter(filters[index]);
    // Set by hand for the initial filter, because filterSelected reports only the user's own
    // choices.
    dialog.setDefaultSuffix(FilterExtension(filters[index]));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog](const QString& filter) { dialog.setDefaultSuffix(FilterExtension(filter)); });
  }
  if (!request.file_name.isEmpty()) dialog.selectFile(request.file_name);
}

ShellHandler SetShellHandler(ShellHandler handler) {
  ShellHandler previous = std::move(Shell());
  Shell() = std::move(handler);
  return previous;
}

bool ShellExecute(const ShellRequest& request) {
  return Shell() ? Shell()(request) : DesktopOpen(request);
}

}  // namespace orvian
