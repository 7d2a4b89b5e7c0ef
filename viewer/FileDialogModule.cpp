/*
 * Copies the caller's settings into one request, runs the dialog with it and splits the path that
 * comes back into folder and name.
 */
#include "viewer/FileDialogModule.h"

#include "viewer/Seams.h"

namespace orvian {
namespace {

// The dialog's file buffer: 255 characters with the terminating zero.
constexpr qsizetype kFileBufferChars = 254;

}  // namespace

QString ShowSaveDialog(HWND owner, HINSTANCE instance, const QString& filter,
                       const QString& default_extension, QString& initial_folder,
                       const QString& title, QString& file_name, bool overwrite_prompt) {
  SaveDialogRequest request;
  request.owner = owner;
  request.instance = instance;
  request.filter = filter;
  request.filter_index = 0;
  // The buffer holds the name up to its first zero character.
  request.file_name = file_name.left(file_name.indexOf(QChar(u'\0'))).left(kFileBufferChars);
  request.initial_folder = initial_folder;
  request.title = title;
  request.default_extension = default_extension;
  request.overwrite_prompt = overwrite_prompt;

  QString path = RunSaveDialog(request);
  // Cut before the empty test, so a path that starts with a zero character counts as a cancel.
  if (const qsizetype zero = path.indexOf(QChar(u'\0')); zero >= 0) path.truncate(zero);
  if (path.isEmpty()) return {};
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // "/logs/a.csv" gives "/logs" and "a.csv"; "/a.csv" keeps "/" as its folder. Without a slash the
  // folder is empty and the whole text is the name.
  initial_folder = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : path.left(slash);
  file_name = path.mid(slash + 1);
  return path;
}

}  // namespace orvian
