#pragma once
// The viewer's per-user folder: the user's local data folder (the XDG data
// home, $XDG_DATA_HOME or ~/.local/share) followed by the program's name.
#include <QString>
#include <cstdint>

namespace orvian {

inline constexpr std::int32_t CSIDL_APPDATA = 26;
inline constexpr std::int32_t CSIDL_LOCAL_APPDATA = 28;

// The per-user folder, without a trailing separator; set by InitFolders.
extern QString AppDataFolder;

// The folder of a shell folder identifier, without surrounding blanks, or
// empty text when it cannot be named. Both application-data identifiers name
// the XDG data home (created when missing); other identifiers are not known
// here.
QString GetSpecialFolder(std::int32_t identifier);

// Makes sure something exists at `path`, creating the folder (one level) if
// needed. A failure other than "already exists" or "access denied" is shown
// in a message box. Never throws.
void EnsureFolder(const QString& path);

// AppDataFolder := local data folder + "/" + program name (the program's own
// folder when there is no local data folder); then EnsureFolder on it.
void InitFolders();

// Where logs go when none was chosen yet: the user's documents folder when it
// exists, else the home folder. An installed program's own folder cannot be
// written by its users.
QString DocumentsFolder();

// The program's folder and its file name without extension.
QString ProgramFolder();
QString ProgramName();

}  // namespace orvian
