#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "platform/codepage.h"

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
  Kind kind = Kind::kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed and unquoted
};

Line ParseLine(std::string text) {
  Line line;
  line.text = std::move(text);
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

struct Document {
  bool exists = false;
  bool unreadable = false;  // something is there that could not be read
  std::string bom;
  std::string eol = "\r\n";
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

  std::string Serialize() const {
    std::string out = bom;
    for (const Line& line : lines) out += line.text + eol;
    return out;
  }
};

// Reads the whole file with plain system calls: a read error must come back as
// "unreadable", never as an exception or as an empty file.
Document Load(const std::string& path) {
  Document doc;
  // Non-blocking so that a FIFO in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    doc.unreadable = errno != ENOENT && errno != ENOTDIR;
    return doc;
  }
  std::string content;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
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
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    doc.lines.push_back(ParseLine(std::string(text)));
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

// Replaces the file's content as one step: a temporary file in the same folder
// takes the content, reaches the disk, and is renamed over the file.
bool ReplaceFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {  // write through the link, keep the link
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) return false;

  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target;
    temp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    // Mode 0666 lets the umask decide, as for any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  if (ok && existed) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // make the rename itself durable; best effort
    ::close(dir);
  }
  return true;
}

bool BreaksLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidSection(std::string_view section) {
  return !BreaksLine(section) && section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  const std::string_view trimmed = Trim(key);
  return !BreaksLine(key) && key.find('=') == std::string_view::npos &&
         !(trimmed.starts_with('[') || trimmed.starts_with(';'));
}

// The one writer: value null deletes the key, key null the section.
bool Modify(const std::string& file, std::string_view section, const std::string* key,
            const std::string* value) {
  if (file.empty() || !ValidSection(section)) return false;
  if (key && !ValidKey(*key)) return false;
  if (value && BreaksLine(*value)) return false;

  Document doc = Load(file);
  // Rewriting from what could not be read would throw its content away.
  if (doc.unreadable) return false;
  const std::string before = doc.Serialize();
  if (!key) {
    const auto ranges = doc.Sections(section);
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(it->header),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(it->end));
    }
  } else if (!value) {
    const auto ranges = doc.Sections(section);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      for (std::size_t i = r->end; i-- > r->header + 1;) {
        if (doc.lines[i].kind == Kind::kKey && SameName(doc.lines[i].name, *key)) {
          doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  } else if (const auto at = doc.FindKey(section, *key)) {
    Line& line = doc.lines[*at];
    line = ParseLine(line.name + "=" + *value);
  } else if (const auto ranges = doc.Sections(section); !ranges.empty()) {
    // After the section's last non-blank line, so blank separators stay put.
    std::size_t insert_at = ranges.front().header + 1;
    for (std::size_t i = insert_at; i < ranges.front().end; ++i) {
      if (doc.lines[i].kind != Kind::kBlank) insert_at = i + 1;
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insert_at),
                     ParseLine(*key + "=" + *value));
  } else {
    if (!doc.lines.empty() && doc.lines.back().kind != Kind::kBlank) doc.lines.push_back(ParseLine(""));
    doc.lines.push_back(ParseLine("[" + std::string(section) + "]"));
    doc.lines.push_back(ParseLine(*key + "=" + *value));
  }

  const std::string after = doc.Serialize();
  if (doc.exists && after == before) return true;
  if (!doc.exists && (!key || !value)) return true;  // nothing to delete, nothing to create
  return ReplaceFile(file, after);
}

std::vector<std::string> UniqueNames(const Document& doc, const std::string* section) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& name) {
    for (const auto& known : names) {
      if (SameName(known, name)) return;
    }
    names.push_back(name);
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

}  // namespace platform
