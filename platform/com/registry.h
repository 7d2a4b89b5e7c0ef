#pragma once
// The registration store: what Windows keeps under HKEY_CLASSES_ROOT, kept per
// user in one private-profile file. A key path such as
// `CLSID\{B75BE7E8-...}\InprocServer32` is the name of a section; the key's
// named values are the section's entries, its default value under the name "@".
// Key and value names match without regard to ASCII case.
//
// Every call reads the file afresh (another process's registration is seen at
// once) and every change rewrites the file as one atomic step, under the
// file's lock, so concurrent registrations take turns. A change that fails
// leaves the store as it was and sets the thread's error info (see
// GetErrorInfo) to a description of what went wrong.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class ProfileEditor;
}

namespace com {

// The name of a key's default value ("" means the same).
inline constexpr std::string_view kDefaultValue = "@";

class RegistryStore {
 public:
  // The per-user store: $COM_REGISTRY when set (a full file path), else
  // $XDG_DATA_HOME/com-registry.ini, else ~/.local/share/com-registry.ini.
  static std::string DefaultPath();
  // The machine store, shared by every user of one installation, as a
  // machine-wide registry sits under a per-user one: $COM_MACHINE_REGISTRY
  // when set, else MachinePathFor the folder of this platform library (found
  // from the library's own location, so an installation works in any prefix).
  static std::string MachinePath();
  // The machine store of the installation whose private library folder this
  // is: com-registry.ini in the local state folder of its prefix,
  // <prefix>/var/lib/telquin, and /var/lib/telquin for the system's own
  // prefixes /usr and /. It changes at run time, so it is not kept with the
  // installed files.
  static std::string MachinePathFor(std::string_view library_folder);

  RegistryStore();  // the per-user store, its path resolved now
  explicit RegistryStore(std::string path);

  const std::string& path() const { return path_; }

  // Creates the key as needed, and the store's folder (mode 0700) if missing.
  // False when the store cannot be written or a name cannot be stored (a line
  // break anywhere, ']' in a key, '=' in a value name or one starting with
  // '[' or ';'). Values keep surrounding blanks and quotes.
  bool SetValue(std::string_view key, std::string_view name, std::string_view value) const;
  struct Value {
    std::string key, name, value;
  };
  // All the values in one step: every one is set, or (false) none and the
  // store holds what it held before.
  bool SetValues(const std::vector<Value>& values) const;
  // nullopt when the key or value is missing.
  std::optional<std::string> GetValue(std::string_view key,
                                      std::string_view name = kDefaultValue) const;
  // True when the value is gone afterwards (also when it never existed). A key
  // left without values and subkeys disappears with its last value.
  bool DeleteValue(std::string_view key, std::string_view name = kDefaultValue) const;
  // Deletes the key with all its subkeys; true when they are gone afterwards.
  bool DeleteKey(std::string_view key) const;
  // Several keys with their subkeys, in one step. False (nothing changed) when
  // the store exists but cannot be read or written; a missing store holds no keys.
  bool DeleteKeys(const std::vector<std::string>& keys) const;

  // A key exists while the file has a section for it or for a subkey.
  bool KeyExists(std::string_view key) const;
  // Names of the direct subkeys, in file order, each once; "" lists the top level.
  std::vector<std::string> SubKeys(std::string_view key) const;
  // Names of the key's values; the default value is listed as "@".
  std::vector<std::string> ValueNames(std::string_view key) const;

 private:
  // One change under the store's lock; on failure reports why as error info.
  // `creates`: the store (and its folder) may have to be created.
  bool Edit(const std::function<bool(platform::ProfileEditor&)>& edit, bool creates = false) const;

  std::string path_;
};

}  // namespace com
