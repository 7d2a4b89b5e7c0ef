/*
 * Turns INI text into sections and keys held in memory, so that lookups need no further file
 * access. ReadSettingsFile delivers the bytes, refusing anything but a regular file within a size
 * limit, and the ProfileText constructor parses them. Constructor and lookups share Folded, so a
 * name stored in one spelling is found in another. ParseProfileNumber stands apart and turns a
 * value's text into a double.
 */
#include "platform/profile_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace platform {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  // Without this, a blank line would reach substr with npos, which throws std::out_of_range.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Expects trimmed text. The length check keeps a lone quote from counting as its own partner. Only
// the outer pair goes: ""a"" becomes "a".
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

ProfileText::ProfileText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Section* section = nullptr;
  // Runs parallel to sections_: seen[i] holds the names taken in sections_[i], so both must grow
  // together.
  std::vector<std::unordered_set<std::string>> seen;  // folded key names per section
  std::unordered_set<std::string>* keys_seen = nullptr;
  std::size_t number = 0;
  auto ignored = [&] {
    if (ignored_lines_++ == 0) first_ignored_line_ = number;
  };
  while (!text.empty()) {
    ++number;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);  // a CR LF line end
    }
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {  // not a section header: a line of nothing
        ignored();
        continue;
      }
      const std::string_view name = Trim(line.substr(1, close - 1));
      // try_emplace leaves an existing entry alone, so a repeated header yields the old index and
      // its keys join the first section, under the first spelling.
      auto [at, added] = index_.try_emplace(Folded(name), sections_.size());
      if (added) {
        sections_.push_back({std::string(name), {}});
        seen.emplace_back();
      }
      // Taken anew after push_back, which may move the sections and leave older pointers dangling.
      section = &sections_[at->second];
      keys_seen = &seen[at->second];
      continue;
    }
    if (!section) {  // keys before the first section belong to none
      ignored();
      continue;
    }
    const auto eq = line.find('=');
    // A line without '=' is a key with an empty value: eq is npos and substr takes the whole line.
    const std::string_view key = Trim(line.substr(0, eq));
    if (!keys_seen->insert(Folded(key)).second) continue;  // the first line of a key counts
    std::string_view value;
    if (eq != std::string_view::npos) value = Unquote(Trim(line.substr(eq + 1)));
    section->keys.emplace_back(std::string(key), std::string(value));
  }
}

const ProfileText::Section* ProfileText::Find(std::string_view name) const {
  const auto at = index_.find(Folded(name));
  return at == index_.end() ? nullptr : &sections_[at->second];
}

std::optional<std::string> ProfileText::Value(std::string_view section, std::string_view key) const {
  const Section* in = Find(section);
  if (!in) return std::nullopt;
  // Keys are stored as spelled, so each is folded for the comparison; the constructor dropped
  // repeats, so at most one matches.
  const std::string folded = Folded(key);
  for (const auto& [name, value] : in->keys) {
    if (Folded(name) == folded) return value;
  }
  return std::nullopt;
}

// Case folding for ASCII and the Windows-1252 letters.
std::string ProfileText::Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Capitals lie 32 below their small letters: 0xD6 becomes 0xF6. 0xD7 is the multiplication
    // sign and has no small form.
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) {
      c = static_cast<char>(u + 32);
    } else if (u == 0x8A || u == 0x8C || u == 0x8E) {
      c = static_cast<char>(u + 0x10);  // S caron, OE, Z caron
    } else if (u == 0x9F) {
      c = static_cast<char>(0xFF);  // Y diaeresis
    }
  }
  return out;
}

std::optional<std::string> ReadSettingsFile(const char* file, std::size_t most_bytes, const std::string& what,
                                            std::string& why) {
  const std::string too_large = what + " is larger than " + std::to_string(most_bytes >> 20) + " MB";
  // Non-blocking so that a FIFO in the file's place cannot hang the reader.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot read " + what + " (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  struct stat st {};
  std::string content;
  // Checked on the open descriptor, so the file tested is the file read. A folder opens without
  // error and is turned away here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) why = "cannot read " + what + " (not a regular file)";
  if (ok && static_cast<std::uint64_t>(st.st_size) > most_bytes) {
    why = too_large;
    ok = false;
  }
  if (ok) content.reserve(static_cast<std::size_t>(st.st_size));
  while (ok) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
      if (content.size() > most_bytes) {  // it grew while we read it
        why = too_large;
        ok = false;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      why = "cannot read " + what + " (" + std::strerror(errno) + ")";
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

std::optional<double> ParseProfileNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "1e3" gives 1000, "1.5x" is refused. from_chars also takes "inf"
  // and "nan", hence isfinite.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace platform
