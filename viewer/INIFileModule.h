#pragma once
// The viewer's settings file, read and written one key at a time. Each call
// opens, reads or rewrites and closes the file by itself; nothing is cached.
#include <QString>

namespace orvian {

// Full path of the settings file; start-up sets it to AppDataFolder + "/config.ini".
extern QString ConfigFile;

// The stored value, or `default_value` when the file, section or key is
// missing or the value is empty. Values come back cut to 254 characters.
// Names match without regard to case. Never fails.
QString ReadINIValue(const QString& file, const QString& section, const QString& key,
                     const QString& default_value);

// Stores the value; false when it could not be saved (missing or read-only
// folder, text that would break the file). Creates nothing on failure.
bool WriteINIValue(const QString& file, const QString& section, const QString& key,
                   const QString& value);

}  // namespace orvian
