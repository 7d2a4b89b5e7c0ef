#include "viewer/INIFileModule.h"

#include <QFile>

#include "platform/codepage.h"
#include "platform/profile.h"

namespace orvian {
namespace {

// The file's text is in the ANSI code page.
std::string Ansi(const QString& text) {
  return platform::Utf16ToAnsi(std::u16string_view(
      reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

QString FromAnsi(std::string_view ansi) {
  const std::u16string wide = platform::AnsiToUtf16(ansi);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

// The path goes to the file system as it is: a folder name outside the ANSI
// code page must not turn into '?' and lose the settings.
std::string NativePath(const QString& file) { return QFile::encodeName(file).toStdString(); }

// The 255-character buffer the value is read into: room for 254 and the zero.
constexpr std::size_t kBufferSize = 255;

}  // namespace

QString ConfigFile;

QString ReadINIValue(const QString& file, const QString& section, const QString& key,
                     const QString& default_value) {
  const auto value = platform::FindProfileString(NativePath(file), Ansi(section), Ansi(key));
  // The count the reader reports, taken as a 16-bit number; 0 means "use the default".
  const std::size_t count = value ? std::min(value->size(), kBufferSize - 1) : 0;
  if (static_cast<std::uint16_t>(count) == 0) return default_value;
  return FromAnsi(std::string_view(*value).substr(0, count));
}

bool WriteINIValue(const QString& file, const QString& section, const QString& key,
                   const QString& value) {
  if (file.isEmpty()) return false;
  return platform::WriteProfileString(NativePath(file), Ansi(section), Ansi(key), Ansi(value));
}

}  // namespace orvian
