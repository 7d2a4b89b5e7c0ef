#pragma once
// Helpers shared by the viewer's module tests: a private data home, pinned
// locales and a message-box recorder, so no test touches the real home or
// waits on a modal box.
#include <sys/vfs.h>

#include <QByteArray>
#include <QFile>
#include <QLocale>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace testing_support {

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    had_ = qEnvironmentVariableIsSet(name);
    old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  QByteArray old_;
};

// Pins the default locale for the scope.
class ScopedLocale {
 public:
  explicit ScopedLocale(const QLocale& locale) : old_(QLocale()) { QLocale::setDefault(locale); }
  ~ScopedLocale() { QLocale::setDefault(old_); }

 private:
  QLocale old_;
};

struct ShownBox {
  std::string text, title;
  unsigned style;
};

// Records every message box and answers it with `answer`.
class MessageBoxRecorder {
 public:
  explicit MessageBoxRecorder(int answer = platform::IDOK) {
    previous_ = platform::SetMessageBoxHandler(
        [this, answer](const std::string& text, const std::string& title, unsigned style) {
          boxes.push_back({text, title, style});
          return answer;
        });
  }
  ~MessageBoxRecorder() { platform::SetMessageBoxHandler(std::move(previous_)); }
  std::vector<ShownBox> boxes;

 private:
  platform::MessageBoxHandler previous_;
};

// Whether path is the mount point of a sysfs, which refuses new files and
// folders to every user, root included.
inline bool IsSysfs(const char* path) {
  struct statfs info {};
  return ::statfs(path, &info) == 0 && info.f_type == 0x62656572;  // SYSFS_MAGIC
}

inline QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

}  // namespace testing_support
