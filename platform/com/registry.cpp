/*
 * Keeps registration keys and values in an INI-style text file, where each section is a full key
 * path such as "A\B" and each entry a value. There is no stored tree: parents and children are
 * worked out by comparing section names. Changes go through Edit, which hands a callback to the
 * profile editor and reports a failure as the thread's error information; lookups read the file by
 * its path. Keys and value names pass through the same normalising helpers on the way in and out,
 * so different spellings of a key meet in one section.
 */
#include "platform/com/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "platform/com/runtime.h"
#include "platform/joined.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace com {
namespace {

namespace fs = std::filesystem;
using platform::Joined;

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Fold(text[i]) != Fold(prefix[i])) return false;
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

// Refuses names that would break the line structure of the file. The first character that is not a
// blank counts, so " [x" is refused too; an empty name passes, as ValueName replaces it.
bool ValidValueName(std::string_view name) {
  const auto first = name.find_first_not_of(" \t");
  return name.find_first_of("\r\n=") == std::string_view::npos &&
         (first == std::string_view::npos || (name[first] != '[' && name[first] != ';'));
}

// "A\B\" and "A\B" are the same key.
std::string KeyName(std::string_view key) {
  while (!key.empty() && (key.back() == '\\' || key.back() == ' ')) key.remove_suffix(1);
  while (!key.empty() && (key.front() == '\\' || key.front() == ' ')) key.remove_prefix(1);
  return std::string(key);
}

std::string ValueName(std::string_view name) {
  return name.empty() ? std::string(kDefaultValue) : std::string(name);
}

// The profile reader trims values and drops one pair of matching quotes, so a
// value that would lose something is written inside quotes.
std::string Quoted(std::string_view value) {
  // An empty value needs no quotes, and front() and back() below need at least one character.
  if (value.empty()) return {};
  const bool blanks = value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                      value.back() == '\t';
  // A value that is itself quoted gets a second pair, so that the reader's unquoting removes only
  // the outer one. A single quote character is no pair and stays as it is.
  const bool quotes = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  return blanks || quotes ? Joined({"\"", value, "\""}) : std::string(value);
}

// Creates the missing folders of the store's path, owner-only as the data home should be.
bool EnsureFolder(const std::string& file) {
  const fs::path folder = fs::path(file).parent_path();
  // A bare file name has no parent and lies in the current folder, so there is nothing to create.
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    // EEXIST is accepted because another process may create the folder between the check and this
    // call. If a plain file is in the way instead, a later step or the final check fails.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder, ec);
}

}  // namespace

// COM_REGISTRY names the file itself and wins over everything else; XDG_DATA_HOME and HOME only
// name the folder it goes in.
std::string RegistryStore::DefaultPath() {
  if (std::string path = Env("COM_REGISTRY"); !path.empty()) return path;
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') {  // relative values are invalid by the XDG rules
    const std::string home = Env("HOME");
    data = Joined({home.empty() ? std::string_view(".") : std::string_view(home), "/.local/share"});
  }
  return Joined({data, "/com-registry.ini"});
}

// The installed layout, as the build passes it: the prefix relative to the
// platform library's folder, and the local state folder relative to the
// prefix (an absolute one stands for itself).
#ifndef COM_PREFIX_FROM_LIBRARY
#define COM_PREFIX_FROM_LIBRARY "../.."
#endif
#ifndef COM_LOCAL_STATE_DIR
#define COM_LOCAL_STATE_DIR "var"
#endif

std::string RegistryStore::MachinePath() {
  if (std::string path = Env("COM_MACHINE_REGISTRY"); !path.empty()) return path;
  return MachinePathFor(platform::ModuleFolder());
}

std::string RegistryStore::MachinePathFor(std::string_view library_folder) {
  // Works on the text of the path alone, without looking at the disk. With the default settings
  // "/opt/app/lib/x" gives "/opt/app/", and the loop below drops the last slash so that the
  // comparison with "/usr" works.
  std::string prefix = (fs::path(library_folder) / COM_PREFIX_FROM_LIBRARY).lexically_normal().string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  fs::path state = COM_LOCAL_STATE_DIR;
  // As the GNU install folders have it: /usr keeps its state in /var.
  if (state.is_relative() && (prefix == "/usr" || prefix == "/")) state = "/" / state;
  // Joining with an absolute `state` discards the prefix, which is how both an absolute setting
  // and the /usr case take effect.
  return (fs::path(prefix) / state / "lib/telquin/com-registry.ini").lexically_normal().string();
}

RegistryStore::RegistryStore() : path_(DefaultPath()) {}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

// Every change to the store passes through here. `creates` asks for the folder to be made first.
// On failure the reason is left in the thread's error information for the caller to pick up, and
// false is returned.
bool RegistryStore::Edit(const std::function<bool(platform::ProfileEditor&)>& edit,
                         bool creates) const {
  std::string why;
  if (creates && !EnsureFolder(path_)) {
    why = Joined({"cannot create the folder of ", path_, ": ", std::strerror(errno)});
  } else if (platform::EditProfile(path_, edit, &why)) {
    return true;
  }
  // The message needs some reason even if the editor gave none.
  if (why.empty()) why = Joined({"cannot change ", path_});
  ReportError(E_FAIL, Joined({"the registration store was not changed: ", why}), "regsvr");
  return false;
}

bool RegistryStore::SetValue(std::string_view key, std::string_view name, std::string_view value) const {
  return SetValues({{std::string(key), std::string(name), std::string(value)}});
}

// Checks every value before the file is touched, so one bad entry means that none of them is
// written. All are then set within a single edit.
bool RegistryStore::SetValues(const std::vector<Value>& values) const {
  // Checked first, so that the description can name the value at fault.
  for (const auto& v : values) {
    // Tested after trimming, so a key of nothing but backslashes and spaces counts as unnamed.
    const std::string section = KeyName(v.key);
    const char* problem = nullptr;
    if (section.empty()) {
      // A ']' in the key would end the section header early.
      problem = "no key named";
    } else if (section.find_first_of("\r\n]") != std::string::npos) {
      problem = "the key holds a line break or ']'";
    } else if (!ValidValueName(v.name)) {
      problem = "the name holds a line break or '=', or starts with '[' or ';'";
    } else if (v.value.find_first_of("\r\n") != std::string_view::npos) {
      problem = "the value holds a line break";
    }
    if (problem) {
      ReportError(E_INVALIDARG,
                  Joined({"the registration store was not changed: ", v.key, "\\", ValueName(v.name),
                          " cannot be stored (", problem, ")"}),
                  "regsvr");
      return false;
    }
  }
  return Edit(
      [&](platform::ProfileEditor& store) {
        for (const auto& v : values) {
          if (!store.Set(KeyName(v.key), ValueName(v.name), Quoted(v.value))) return false;
        }
        return true;
      },
      true);
}

// Key and name are normalised as in SetValues, so "A\B\" finds what was stored under "A\B", and an
// empty name finds the default value.
std::optional<std::string> RegistryStore::GetValue(std::string_view key, std::string_view name) const {
  return platform::FindProfileString(path_, KeyName(key), ValueName(name));
}

bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) const {
  const std::string section = KeyName(key);
  return Edit([&](platform::ProfileEditor& store) {
    store.DeleteKey(section, ValueName(name));
    // A section left without values is removed, so that the key does not go on existing in
    // KeyExists and SubKeys.
    if (store.KeyNames(section).empty()) store.DeleteSection(section);
    return true;
  });
}

bool RegistryStore::DeleteKey(std::string_view key) const {
  return DeleteKeys({std::string(key)});
}

// Removes each key with everything below it, in one edit. One empty key makes the whole call fail
// before anything is deleted.
bool RegistryStore::DeleteKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> names;
  for (const auto& key : keys) {
    names.push_back(KeyName(key));
    if (names.back().empty()) return false;  // never the whole store by accident
  }
  return Edit([&](platform::ProfileEditor& store) {
    store.DeleteSections([&](const std::string& section) {
      for (const auto& name : names) {
        // The character after the name must be a backslash: deleting "A\B" takes "A\B\C" along but
        // leaves "A\BC".
        if (EqualsIgnoringCase(section, name) || (section.size() > name.size() && section[name.size()] == '\\' &&
                                                  StartsWithIgnoringCase(section, name)))
          return true;
      }
      return false;
    });
    return true;
  });
}

// A key also exists through its subkeys: a section "A\B\C" is enough for "A" and "A\B" to exist.
// The empty key stands for the root, which is always there.
bool RegistryStore::KeyExists(std::string_view key) const {
  const std::string name = KeyName(key);
  if (name.empty()) return true;
  const std::string prefix = name + "\\";
  for (const auto& section : platform::ProfileSectionNames(path_)) {
    if (EqualsIgnoringCase(section, name) || StartsWithIgnoringCase(section, prefix)) return true;
  }
  return false;
}

// Lists the direct children in file order, each once and in the spelling met first. With sections
// "A\B\C", "a\b\D" and "A\E", the children of "A" are "B" and "E". An empty key lists the top
// level.
std::vector<std::string> RegistryStore::SubKeys(std::string_view key) const {
  const std::string name = KeyName(key);
  const std::string prefix = name.empty() ? "" : name + "\\";
  std::vector<std::string> children;
  std::unordered_set<std::string> seen;  // folded, so that listing stays linear
  for (const auto& section : platform::ProfileSectionNames(path_)) {
    const std::string full = KeyName(section);
    if (!StartsWithIgnoringCase(full, prefix) || full.size() == prefix.size()) continue;
    std::string child = full.substr(prefix.size());
    // Keeps the part up to the next backslash; without one, find returns npos and the whole rest
    // is the child.
    child = child.substr(0, child.find('\\'));
    // The rest is empty when two backslashes follow each other in a section name, and such an
    // entry is left out.
    if (!child.empty() && seen.insert(Folded(child)).second) children.push_back(child);
  }
  return children;
}

// Lists the values of this key alone, not those of its subkeys. The default value is stored under
// kDefaultValue, not under an empty name.
std::vector<std::string> RegistryStore::ValueNames(std::string_view key) const {
  return platform::ProfileKeyNames(path_, KeyName(key));
}

}  // namespace com
