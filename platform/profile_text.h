#pragma once
// Settings files in the private-profile format read whole, in one pass:
// every section with its keys, in file order, read as the profile functions
// (profile.h) read them. For files a program reads at once and checks key by
// key (the simulated network's description, the tag catalogue), where
// reading through the profile functions would re-read the file for every
// key. Also the numbers such files hold.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Names match trimmed and without regard to case (ASCII and Windows-1252
// letters), sections of one name are one section, the first line of a key
// gives its value and its spelling, a value is trimmed and loses one pair of
// matching quotes, ';' starts a comment line; a UTF-8 byte order mark is
// skipped.
class ProfileText {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;  // name, value
  };

  explicit ProfileText(std::string_view text);

  const std::vector<Section>& Sections() const { return sections_; }
  // Lines that are neither a section, a key, a comment nor empty (a header
  // without its ']', text before the first section), and the first of them
  // (1-based): a reader that must not take junk for an empty file asks.
  std::size_t IgnoredLines() const { return ignored_lines_; }
  std::size_t FirstIgnoredLine() const { return first_ignored_line_; }
  const Section* Find(std::string_view name) const;
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // Whether two names are one as this format compares them.
  static bool SameName(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

 private:
  static std::string Folded(std::string_view name);

  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> index_;  // folded name -> section
  std::size_t ignored_lines_ = 0;
  std::size_t first_ignored_line_ = 0;
};

// The bytes of a settings file of at most `most_bytes`, or nullopt and why
// not in `why` ("cannot read <what> (reason)", "<what> is larger than N MB").
// Never blocks on a FIFO in the file's place.
std::optional<std::string> ReadSettingsFile(const char* file, std::size_t most_bytes, const std::string& what,
                                            std::string& why);

// An integer in decimal, or in hexadecimal after 0x, from `low` to `high`.
template <typename T>
std::optional<T> ParseProfileInteger(std::string_view text, long long low, long long high) {
  int base = 10;
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned long long magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return std::nullopt;
  }
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < low || value > high) return std::nullopt;
  return static_cast<T>(value);
}

// A finite decimal number.
std::optional<double> ParseProfileNumber(std::string_view text);

}  // namespace platform
