#include "platform/com/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "platform/profile.h"

namespace com {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
  if (value.empty()) return {};
  const bool blanks = value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                      value.back() == '\t';
  const bool quotes = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  std::string text(value);
  if (blanks || quotes) {  // appended, not `"\"" + text`: GCC 12 -O3 warns falsely on that form
    text.insert(text.begin(), '"');
    text.push_back('"');
  }
  return text;
}

// Creates the missing folders of the store's path, owner-only as the data home should be.
bool EnsureFolder(const std::string& file) {
  const fs::path folder = fs::path(file).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder, ec);
}

}  // namespace

std::string RegistryStore::DefaultPath() {
  if (std::string path = Env("COM_REGISTRY"); !path.empty()) return path;
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') {  // relative values are invalid by the XDG rules
    std::string home = Env("HOME");
    if (home.empty()) home.push_back('.');  // not `= "."`: GCC 12 -O3 warns falsely on that
    data = std::move(home);
    data.append("/.local/share");
  }
  return data + "/com-registry.ini";
}

// Where the machine store lies relative to the folder of the platform library;
// the build passes the installed layout's relation.
#ifndef COM_MACHINE_STORE_FROM_LIBRARY
#define COM_MACHINE_STORE_FROM_LIBRARY "../../share/telquin/com-registry.ini"
#endif

std::string RegistryStore::MachinePath() {
  if (std::string path = Env("COM_MACHINE_REGISTRY"); !path.empty()) return path;
  return (fs::path(platform::ModuleFolder()) / COM_MACHINE_STORE_FROM_LIBRARY).lexically_normal().string();
}

RegistryStore::RegistryStore() : path_(DefaultPath()) {}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

bool RegistryStore::SetValue(std::string_view key, std::string_view name, std::string_view value) const {
  const std::string section = KeyName(key);
  if (section.empty() || !EnsureFolder(path_)) return false;
  return platform::WriteProfileString(path_, section, ValueName(name), Quoted(value));
}

std::optional<std::string> RegistryStore::GetValue(std::string_view key, std::string_view name) const {
  return platform::FindProfileString(path_, KeyName(key), ValueName(name));
}

bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) const {
  const std::string section = KeyName(key);
  if (!platform::DeleteProfileKey(path_, section, ValueName(name))) return false;
  bool found = false;
  for (const auto& known : platform::ProfileSectionNames(path_))
    found = found || EqualsIgnoringCase(known, section);
  if (found && platform::ProfileKeyNames(path_, section).empty())
    return platform::DeleteProfileSection(path_, section);
  return true;
}

bool RegistryStore::DeleteKey(std::string_view key) const {
  const std::string name = KeyName(key);
  if (name.empty()) return false;  // never the whole store by accident
  const std::string prefix = name + "\\";
  bool ok = true;
  for (const auto& section : platform::ProfileSectionNames(path_)) {
    if (EqualsIgnoringCase(section, name) || StartsWithIgnoringCase(section, prefix))
      ok = platform::DeleteProfileSection(path_, section) && ok;
  }
  return ok;
}

bool RegistryStore::KeyExists(std::string_view key) const {
  const std::string name = KeyName(key);
  if (name.empty()) return true;
  const std::string prefix = name + "\\";
  for (const auto& section : platform::ProfileSectionNames(path_)) {
    if (EqualsIgnoringCase(section, name) || StartsWithIgnoringCase(section, prefix)) return true;
  }
  return false;
}

std::vector<std::string> RegistryStore::SubKeys(std::string_view key) const {
  const std::string name = KeyName(key);
  const std::string prefix = name.empty() ? "" : name + "\\";
  std::vector<std::string> children;
  for (const auto& section : platform::ProfileSectionNames(path_)) {
    const std::string full = KeyName(section);
    if (!StartsWithIgnoringCase(full, prefix) || full.size() == prefix.size()) continue;
    std::string child = full.substr(prefix.size());
    child = child.substr(0, child.find('\\'));
    bool known = false;
    for (const auto& c : children) known = known || EqualsIgnoringCase(c, child);
    if (!known && !child.empty()) children.push_back(child);
  }
  return children;
}

std::vector<std::string> RegistryStore::ValueNames(std::string_view key) const {
  return platform::ProfileKeyNames(path_, KeyName(key));
}

}  // namespace com
