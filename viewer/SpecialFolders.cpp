#include "viewer/SpecialFolders.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

#include "platform/msgbox.h"
#include "viewer/Seams.h"

namespace orvian {
namespace {

QString TrimBlanks(QString text) {
  qsizetype first = 0;
  while (first < text.size() && text[first] == QLatin1Char(' ')) ++first;
  qsizetype last = text.size();
  while (last > first && text[last - 1] == QLatin1Char(' ')) --last;
  return text.mid(first, last - first);
}

}  // namespace

QString AppDataFolder;

QString GetSpecialFolder(std::int32_t identifier) {
  if (identifier != CSIDL_LOCAL_APPDATA && identifier != CSIDL_APPDATA) return {};
  // The XDG data home: $XDG_DATA_HOME when absolute, else ~/.local/share.
  QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // Qt passes a relative $XDG_DATA_HOME through; the base-directory rules say
  // to ignore it, and the settings would move with the working folder.
  if (!path.isEmpty() && QDir::isRelativePath(path)) {
    path = QDir::homePath() + QStringLiteral("/.local/share");
  }
  path = TrimBlanks(path);
  // A fresh account may not have it yet; the base-directory rules say to create
  // it (owner only), as the shell's own folder is always there.
  if (!path.isEmpty() && !QFileInfo::exists(path) && QDir().mkpath(path)) {
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  return path;
}

void EnsureFolder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st{};
  if (::stat(native.constData(), &st) == 0) return;  // a folder or a file: leave it
  if (::mkdir(native.constData(), 0777) == 0) return;
  const int error = errno;
  if (error == EEXIST || error == EACCES || error == EPERM) return;
  MsgBox(QStringLiteral("Error ") + qt_error_string(error) +
             QStringLiteral(" while attempting to create folder: ") + path,
         platform::MB_ICONCRITICAL, QStringLiteral("Error"));
}

void InitFolders() {
  const QString path = GetSpecialFolder(CSIDL_LOCAL_APPDATA);
  AppDataFolder = path.isEmpty() ? ProgramFolder() : path + QLatin1Char('/') + ProgramName();
  EnsureFolder(AppDataFolder);
}

QString DocumentsFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir::isAbsolutePath(documents) && QFileInfo(documents).isDir()) {
    return documents;
  }
  return QDir::homePath();
}

QString ProgramFolder() { return QCoreApplication::applicationDirPath(); }

QString ProgramName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

}  // namespace orvian
