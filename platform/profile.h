#pragma once
// Private-profile ("INI") files, read and written one key at a time.
//
// Format: "[section]" lines open sections; "key=value" lines follow. Section
// and key names match without regard to case (ASCII and Windows-1252 letters)
// and without their surrounding blanks; a value is the text after the first
// '=', without surrounding blanks and without one pair of matching quotes
// around it. Lines starting with ';' are comments. Every call reads the file
// afresh: nothing is cached, so another program's edit is seen by the next call.
//
// Writing creates the file, appends a missing section at the end of the file
// and a missing key at the end of its section, and replaces an existing value
// in place; every line it does not edit stays byte for byte (line ends too).
// The new content goes to a temporary file in the same folder which then
// replaces the old one by rename, so a crash leaves either the old file or the
// new one, never half of one. A write reads, edits and replaces the file while
// holding an exclusive lock on it, so writers in other threads and processes
// take turns and none loses another's change. Through a symbolic link the
// target is rewritten, keeping its owner (where the writer may) and mode.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Win32 semantics. Text is Windows-1252: section, key and value bytes are
// stored as given; `file` is converted to UTF-8 for the file system.
//
// - section null: copies the section names, each zero-terminated, followed by
//   one more zero. key null: the same for the key names of `section`.
//   When the list does not fit, the last name is cut and followed by two
//   zeros, and size - 2 is returned.
// - otherwise copies the value, or `default_value` (null = empty, trailing
//   blanks removed) when the file, section or key is missing (a file that
//   cannot be read counts as missing); a value longer
//   than size - 1 characters is cut to size - 1.
// Returns the number of characters copied, not counting the final zero.
// A null buffer or size 0 copies nothing and returns 0.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t size, const char* file);

// Sets `key` of `section` to `value`. value null: deletes the key; key null:
// deletes the whole section. Returns false, changing nothing, when the file
// cannot be read or written (missing or read-only folder, a folder or a file
// without read permission at the path), when section or file is
// null, or when the text would break the file's structure (a line break in
// any of them, '=' in a key, ']' in a section name, a key starting with '['
// or ';').
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file);

// C++ conveniences over the same reader and writer. Here `file` is a
// file-system path (UTF-8, as the OS takes it); names and values are the bytes
// stored in the file.

// The stored value (possibly empty), or nullopt when the file, section or key
// is missing.
std::optional<std::string> FindProfileString(const std::string& file, const std::string& section,
                                             const std::string& key);
// The stored value, or `default_value` when it is missing; no length limit.
std::string ReadProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& default_value = {});
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value);
bool DeleteProfileKey(const std::string& file, const std::string& section, const std::string& key);
bool DeleteProfileSection(const std::string& file, const std::string& section);
// Names in file order, each once (first spelling wins).
std::vector<std::string> ProfileSectionNames(const std::string& file);
std::vector<std::string> ProfileKeyNames(const std::string& file, const std::string& section);

// Several changes to one file as one step. EditProfile reads the file under
// its lock and hands it to `edit` as a ProfileEditor; what the editor changes
// is written back at once when `edit` returns true. Returns false, writing
// nothing, when `edit` returns false, when the file cannot be read or written,
// or when a change could not be stored; `error` (optional) then says why.
struct ProfileDocument;
class ProfileEditor {
 public:
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(const std::string& section) const;
  std::optional<std::string> Find(const std::string& section, const std::string& key) const;
  // False, changing nothing, for text that would break the file (see
  // WritePrivateProfileStringA).
  bool Set(const std::string& section, const std::string& key, const std::string& value);
  void DeleteKey(const std::string& section, const std::string& key);
  void DeleteSection(const std::string& section);
  // Every section whose name `which` accepts, in one pass over the file.
  void DeleteSections(const std::function<bool(const std::string& name)>& which);

 private:
  friend bool EditProfile(const std::string&, const std::function<bool(ProfileEditor&)>&,
                          std::string*);
  explicit ProfileEditor(ProfileDocument& doc) : doc_(doc) {}
  ProfileDocument& doc_;
};
bool EditProfile(const std::string& file, const std::function<bool(ProfileEditor&)>& edit,
                 std::string* error = nullptr);

}  // namespace platform
