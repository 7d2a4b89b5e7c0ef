#include "platform/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <unordered_set>

#include "platform/codepage.h"
#include "platform/joined.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Case folding for ASCII and the Windows-1252 letters.
unsigned char FoldCase(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A: return 0x9A;  // S caron
    case 0x8C: return 0x9C;  // OE
    case 0x8E: return 0x9E;  // Z caron
    case 0x9F: return 0xFF;  // Y diaeresis
    default: return c;
  }
}

bool SameName(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(static_cast<unsigned char>(x)) == FoldCase(static_cast<unsigned char>(y));
         });
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

enum class Kind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
  std::string text;  // without its line end
  std::string eol;   // the line end it had: "\r\n", "\n", or "" on an unterminated last line
  Kind kind = Kind::kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed and unquoted
};

Line ParseLine(std::string text, std::string eol) {
  Line line;
  line.text = std::move(text);
  line.eol = std::move(eol);
  const std::string_view trimmed = Trim(line.text);
  if (trimmed.empty()) {
    line.kind = Kind::kBlank;
  } else if (trimmed.front() == ';') {
    line.kind = Kind::kComment;
  } else if (trimmed.front() == '[') {
    const auto close = trimmed.find(']');
    if (close != std::string_view::npos) {
      line.kind = Kind::kSection;
      line.name = Trim(trimmed.substr(1, close - 1));
    }
  } else {
    line.kind = Kind::kKey;
    const auto eq = trimmed.find('=');
    line.name = Trim(trimmed.substr(0, eq));
    if (eq != std::string_view::npos) line.value = Unquote(Trim(trimmed.substr(eq + 1)));
  }
  return line;
}

// A name as it compares: trimmed and case-folded.
std::string NameKey(std::string_view name) {
  name = Trim(name);
  std::string key(name);
  for (char& c : key) c = static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

struct ProfileDocument {
  bool exists = false;
  bool unreadable = false;  // something is there that could not be read
  std::string why;          // when unreadable
  std::string bom;
  std::string eol = "\r\n";  // for lines we add
  std::vector<Line> lines;

  struct Range {
    std::size_t header, end;  // [header, end): the header line and its body
  };

  std::vector<Range> Sections(std::string_view name) const {
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != Kind::kSection || !SameName(lines[i].name, name)) continue;
      std::size_t end = i + 1;
      while (end < lines.size() && lines[end].kind != Kind::kSection) ++end;
      ranges.push_back({i, end});
      i = end - 1;
    }
    return ranges;
  }

  // Index of the first line holding `key` in a section named `section`.
  std::optional<std::size_t> FindKey(std::string_view section, std::string_view key) const {
    for (const Range& r : Sections(section)) {
      for (std::size_t i = r.header + 1; i < r.end; ++i) {
        if (lines[i].kind == Kind::kKey && SameName(lines[i].name, key)) return i;
      }
    }
    return std::nullopt;
  }

  // A new line goes before `at`; the line before it gets the line end it
  // lacked if it was the file's unterminated last line.
  void Insert(std::size_t at, std::string text) {
    if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), ParseLine(std::move(text), eol));
  }

  // Drops the lines `drop` marks, in one pass.
  void Erase(const std::vector<bool>& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (drop[i]) continue;
      if (kept != i) lines[kept] = std::move(lines[i]);
      ++kept;
    }
    lines.resize(kept);
  }

  std::string Serialize() const {
    std::size_t size = bom.size();
    for (const Line& line : lines) size += line.text.size() + line.eol.size();
    std::string out;
    out.reserve(size);
    out.append(bom);
    for (const Line& line : lines) out.append(line.text).append(line.eol);
    return out;
  }
};

namespace {

using Document = ProfileDocument;

// Reads the whole file with plain system calls: a read error must come back as
// "unreadable", never as an exception or as an empty file.
Document Load(const std::string& path) {
  Document doc;
  // Non-blocking so that a FIFO in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    doc.unreadable = errno != ENOENT && errno != ENOTDIR;
    if (doc.unreadable) doc.why = Joined({"cannot read ", path, ": ", std::strerror(errno)});
    return doc;
  }
  std::string content;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    doc.why = S_ISDIR(st.st_mode) ? Joined({path, " is a folder, not a file"})
                                  : Joined({path, " is not a regular file"});
  }
  while (ok) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      doc.why = Joined({"cannot read ", path, ": ", std::strerror(errno)});
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) {
    doc.unreadable = true;
    return doc;
  }
  doc.exists = true;
  std::string_view rest = content;
  if (rest.starts_with(kUtf8Bom)) {
    doc.bom = kUtf8Bom;
    rest.remove_prefix(kUtf8Bom.size());
  }
  if (const auto nl = rest.find('\n'); nl != std::string_view::npos) {
    doc.eol = (nl > 0 && rest[nl - 1] == '\r') ? "\r\n" : "\n";
  }
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    std::string_view eol;
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      eol = "\n";
      rest.remove_prefix(nl + 1);
    }
    if (!eol.empty() && text.ends_with('\r')) {
      text.remove_suffix(1);
      eol = "\r\n";
    }
    doc.lines.push_back(ParseLine(std::string(text), std::string(eol)));
  }
  return doc;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file a write changes: through a symbolic link, its target (the link stays).
fs::path WriteTarget(const std::string& path) {
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  return target;
}

// The temporary file a write of `target` uses: its name, ".tmp", the writer's
// process number, ".", a counter.
bool IsTemporaryOf(std::string_view name, std::string_view target_name) {
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(".tmp")) return false;
  name.remove_prefix(4);
  const auto dot = name.find('.');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(name.substr(0, dot)) &&
         digits(name.substr(dot + 1));
}

// Removes what a writer killed during a save left of its temporary file.
// Called holding the file's lock: every writer makes, and renames or removes,
// its temporary file only while it holds that lock, so any temporary file of
// ours found now belongs to a writer that is gone.
void RemoveLeftoverTemporaries(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const std::string target_name = target.filename().native();
  const int at = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (IsTemporaryOf(entry->d_name, target_name)) ::unlinkat(at, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Replaces the file's content as one step: a temporary file in the same folder
// takes the content and the old file's owner and mode, reaches the disk, and is
// renamed over the file.
bool ReplaceFile(const fs::path& target, const std::string& content, std::string* why) {
  const auto fail = [&](std::string_view what) {
    *why = Joined({"cannot write ", target.native(), ": ", what});
    return false;
  };
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (existed && ::access(target.c_str(), W_OK) != 0) return fail(std::strerror(errno));

  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target;
    temp += Joined({".tmp", std::to_string(::getpid()), ".", std::to_string(counter++)});
    // Mode 0666 lets the umask decide, as for any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) return fail("no temporary file name is free");
  bool ok = WriteAll(fd, content);
  if (ok && existed) {
    // The owner first (changing it may clear set-id bits), then the mode. Only
    // a privileged writer can give a file away; anyone else keeps what they may.
    // Failing both, the file is the writer's own: not worth failing the write for.
    [[maybe_unused]] const bool owner_kept = ::fchown(fd, st.st_uid, st.st_gid) == 0 ||
                                             ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  }
  if (ok) ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(saved));
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // make the rename itself durable; best effort
    ::close(dir);
  }
  return true;
}

// An exclusive lock on the file itself, held from reading to replacing. A
// writer that waited may wake holding a file already replaced by the one
// before it: it then locks the new file instead. A missing file is created
// empty to have something to lock, and removed again when nothing is written.
class FileLock {
 public:
  explicit FileLock(const fs::path& target) : target_(target) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      fd_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) continue;  // another writer was quicker
      }
      // Nothing to lock (no folder, no permission): a write there fails anyway.
      if (fd_ < 0) return;
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat held{}, now{};
      if (::fstat(fd_, &held) == 0 && ::stat(target.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino)
        return;
      ::close(fd_);  // replaced or removed while we waited
      fd_ = -1;
      created_ = false;
    }
  }
  ~FileLock() {
    if (fd_ < 0) return;
    if (created_ && !written_) ::unlink(target_.c_str());  // still ours: we hold its lock
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void Written() { written_ = true; }
  bool Held() const { return fd_ >= 0; }

 private:
  fs::path target_;
  int fd_ = -1;
  bool created_ = false, written_ = false;
};

bool BreaksLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidSection(std::string_view section) {
  return !BreaksLine(section) && section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  const std::string_view trimmed = Trim(key);
  return !BreaksLine(key) && key.find('=') == std::string_view::npos &&
         !(trimmed.starts_with('[') || trimmed.starts_with(';'));
}

bool SetValue(Document& doc, const std::string& section, const std::string& key,
              const std::string& value) {
  if (!ValidSection(section) || !ValidKey(key) || BreaksLine(value)) return false;
  if (const auto at = doc.FindKey(section, key)) {
    Line& line = doc.lines[*at];
    if (line.value == value && Trim(value) == value && Unquote(value) == value) return true;
    line = ParseLine(Joined({line.name, "=", value}), std::move(line.eol));
  } else if (const auto ranges = doc.Sections(section); !ranges.empty()) {
    // After the section's last non-blank line, so blank separators stay put.
    std::size_t insert_at = ranges.front().header + 1;
    for (std::size_t i = insert_at; i < ranges.front().end; ++i) {
      if (doc.lines[i].kind != Kind::kBlank) insert_at = i + 1;
    }
    doc.Insert(insert_at, Joined({key, "=", value}));
  } else {
    if (!doc.lines.empty() && doc.lines.back().kind != Kind::kBlank) doc.Insert(doc.lines.size(), "");
    doc.Insert(doc.lines.size(), Joined({"[", section, "]"}));
    doc.Insert(doc.lines.size(), Joined({key, "=", value}));
  }
  return true;
}

void DeleteKeyIn(Document& doc, std::string_view section, std::string_view key) {
  std::vector<bool> drop(doc.lines.size(), false);
  for (const auto& r : doc.Sections(section)) {
    for (std::size_t i = r.header + 1; i < r.end; ++i)
      drop[i] = doc.lines[i].kind == Kind::kKey && SameName(doc.lines[i].name, key);
  }
  doc.Erase(drop);
}

void DeleteSectionsIn(Document& doc, const std::function<bool(const std::string&)>& which) {
  std::vector<bool> drop(doc.lines.size(), false);
  bool dropping = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind == Kind::kSection) dropping = which(doc.lines[i].name);
    drop[i] = dropping;
  }
  doc.Erase(drop);
}

// Names in file order, each once; linear in the file's size.
std::vector<std::string> UniqueNames(const Document& doc, const std::string* section) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& name) {
    if (seen.insert(NameKey(name)).second) names.push_back(name);
  };
  if (!section) {
    for (const Line& line : doc.lines) {
      if (line.kind == Kind::kSection) add(line.name);
    }
  } else {
    for (const auto& r : doc.Sections(*section)) {
      for (std::size_t i = r.header + 1; i < r.end; ++i) {
        if (doc.lines[i].kind == Kind::kKey) add(doc.lines[i].name);
      }
    }
  }
  return names;
}

// The one writer: value null deletes the key, key null the section.
bool Modify(const std::string& file, const std::string& section, const std::string* key,
            const std::string* value) {
  if (key && !ValidKey(*key)) return false;
  if (value && BreaksLine(*value)) return false;
  if (!ValidSection(section)) return false;
  return EditProfile(file, [&](ProfileEditor& edit) {
    if (!key) {
      edit.DeleteSection(section);
    } else if (!value) {
      edit.DeleteKey(section, *key);
    } else {
      return edit.Set(section, *key, *value);
    }
    return true;
  });
}

std::uint32_t CopyText(std::string_view text, char* buffer, std::uint32_t size) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

std::uint32_t CopyList(const std::vector<std::string>& names, char* buffer, std::uint32_t size) {
  std::string all;
  for (const auto& name : names) {
    all += name;
    all += '\0';
  }
  if (all.size() < size) {
    std::memcpy(buffer, all.data(), all.size());
    buffer[all.size()] = '\0';
    if (all.empty() && size >= 2) buffer[1] = '\0';
    return static_cast<std::uint32_t>(all.size());
  }
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, all.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

}  // namespace

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t size, const char* file) {
  if (!buffer || size == 0) return 0;
  const std::string path = file ? AnsiToUtf8(file) : std::string();
  const Document doc = path.empty() ? Document() : Load(path);
  if (!section) return CopyList(UniqueNames(doc, nullptr), buffer, size);
  const std::string section_name = section;
  if (!key) return CopyList(UniqueNames(doc, &section_name), buffer, size);
  if (const auto at = doc.FindKey(section, key)) return CopyText(doc.lines[*at].value, buffer, size);
  std::string_view fallback = default_value ? default_value : "";
  fallback = fallback.substr(0, fallback.find_last_not_of(' ') + 1);
  return CopyText(fallback, buffer, size);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* file) {
  if (!section || !file) return false;
  const std::string key_text = key ? key : "";
  const std::string value_text = value ? value : "";
  return Modify(AnsiToUtf8(file), section, key ? &key_text : nullptr,
                value ? &value_text : nullptr);
}

std::optional<std::string> FindProfileString(const std::string& file, const std::string& section,
                                             const std::string& key) {
  const Document doc = Load(file);
  if (const auto at = doc.FindKey(section, key)) return doc.lines[*at].value;
  return std::nullopt;
}

std::string ReadProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& default_value) {
  return FindProfileString(file, section, key).value_or(default_value);
}

bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value) {
  return Modify(file, section, &key, &value);
}

bool DeleteProfileKey(const std::string& file, const std::string& section, const std::string& key) {
  return Modify(file, section, &key, nullptr);
}

bool DeleteProfileSection(const std::string& file, const std::string& section) {
  return Modify(file, section, nullptr, nullptr);
}

std::vector<std::string> ProfileSectionNames(const std::string& file) {
  return UniqueNames(Load(file), nullptr);
}

std::vector<std::string> ProfileKeyNames(const std::string& file, const std::string& section) {
  return UniqueNames(Load(file), &section);
}

std::vector<std::string> ProfileEditor::SectionNames() const { return UniqueNames(doc_, nullptr); }

std::vector<std::string> ProfileEditor::KeyNames(const std::string& section) const {
  return UniqueNames(doc_, &section);
}

std::optional<std::string> ProfileEditor::Find(const std::string& section,
                                               const std::string& key) const {
  if (const auto at = doc_.FindKey(section, key)) return doc_.lines[*at].value;
  return std::nullopt;
}

bool ProfileEditor::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
  return SetValue(doc_, section, key, value);
}

void ProfileEditor::DeleteKey(const std::string& section, const std::string& key) {
  DeleteKeyIn(doc_, section, key);
}

void ProfileEditor::DeleteSection(const std::string& section) {
  DeleteSectionsIn(doc_, [&](const std::string& name) { return SameName(name, section); });
}

void ProfileEditor::DeleteSections(const std::function<bool(const std::string&)>& which) {
  DeleteSectionsIn(doc_, which);
}

bool EditProfile(const std::string& file, const std::function<bool(ProfileEditor&)>& edit,
                 std::string* error) {
  std::string why;
  const auto fail = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  if (file.empty()) return fail("no file named");
  const fs::path target = WriteTarget(file);
  FileLock lock(target);
  if (lock.Held()) RemoveLeftoverTemporaries(target);
  Document doc = Load(target);
  // Rewriting from what could not be read would throw its content away.
  if (doc.unreadable) return fail(doc.why);
  const std::string before = doc.Serialize();
  ProfileEditor editor(doc);
  if (!edit(editor)) return fail("the change cannot be stored");
  const std::string after = doc.Serialize();
  if (after == before) return true;  // also: nothing to delete, nothing to create
  if (!ReplaceFile(target, after, &why)) return fail(why);
  lock.Written();
  return true;
}

}  // namespace platform
