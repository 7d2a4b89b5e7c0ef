/*
 * Reads catalogue text into a map from tag to meaning, lays one catalogue over another and writes
 * one back as text. Parse works from the table in Keys, where each key carries its own check and
 * store; what cannot be used becomes a line in the problems list and reading goes on. Load adds
 * reading the file, and CatalogueSetting takes the path from the environment. A new key needs a
 * row in Keys, a line in Meaning::Under and a line in Text, or it is lost in merging or
 * publishing.
 */
#include "packet/catalogue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/profile_text.h"

namespace packet {

namespace {

constexpr std::size_t kMostProblems = 100;
constexpr double kLargest = 1e15;  // numbers far from overflow once scaled

std::optional<double> Number(std::string_view text) {
  const auto value = platform::ParseProfileNumber(text);
  if (!value || std::fabs(*value) > kLargest) return std::nullopt;
  return value;
}

// A tag section's name: one to four hex digits, "0x" allowed.
std::optional<std::uint16_t> TagOf(std::string_view name) {
  // from_chars does not take a "0x" prefix itself: "0x00A1" becomes "00A1", then 161. A bare "0x"
  // is left whole and fails below, as reading stops at the x.
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) name.remove_prefix(2);
  // Four hex digits reach at most FFFF, so the cast to 16 bits loses nothing.
  if (name.empty() || name.size() > 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value, 16);
  if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Text a file can hold on one line: no line breaks or other control bytes.
bool OneLine(std::string_view text) {
  for (char c : text) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from being taken for control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Each key: its name, what it takes, and how it is stored.
struct Key {
  const char* name;
  const char* expected;
  // Returns false when the value is refused, and the meaning is then unchanged.
  std::function<bool(Meaning&, std::string_view)> store;
};

// A refused value arrives as nullopt and leaves `into` as it was, so callers can pass a parser's
// result straight in.
template <typename T>
bool Store(std::optional<T>& into, std::optional<T> value) {
  if (!value) return false;
  into = std::move(value);
  return true;
}

// The table is built once, on the first call, and that is thread-safe for a local static. Each
// `expected` text is written to follow the word "expected" in a problem line.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"Name", "text on one line", [](Meaning& m, std::string_view v) {
         return OneLine(v) && Store(m.name, std::optional<std::string>(v));
       }},
      {"Unit", "text on one line", [](Meaning& m, std::string_view v) {
         return OneLine(v) && Store(m.unit, std::optional<std::string>(v));
       }},
      {"Scale", "a number other than 0", [](Meaning& m, std::string_view v) {
         const auto value = Number(v);
         // A scale of 0 would show every reading as the bare Offset.
         return value && *value != 0 && Store(m.scale, value);
       }},
      {"Offset", "a number", [](Meaning& m, std::string_view v) { return Store(m.offset, Number(v)); }},
      {"Places", "0 to 9", [](Meaning& m, std::string_view v) {
         return Store(m.places, platform::ParseProfileInteger<int>(v, 0, 9));
       }},
      {"DeviceClass", "a Home Assistant device class (letters and _)", [](Meaning& m, std::string_view v) {
         if (v.empty() || v.size() > 64) return false;
         for (char c : v) {
           if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
         }
         return Store(m.device_class, std::optional<std::string>(v));
       }},
      {"Low", "a number", [](Meaning& m, std::string_view v) { return Store(m.low, Number(v)); }},
      {"High", "a number", [](Meaning& m, std::string_view v) { return Store(m.high, Number(v)); }},
      {"Hysteresis", "a number of 0 or more", [](Meaning& m, std::string_view v) {
         const auto value = Number(v);
         return value && *value >= 0 && Store(m.hysteresis, value);
       }},
      {"StaleSeconds", "a number of seconds above 0", [](Meaning& m, std::string_view v) {
         const auto value = Number(v);
         return value && *value > 0 && *value <= 1e9 && Store(m.stale_seconds, value);
       }},
      {"Device", "a device ID, 1 to 0xFFFFFE", [](Meaning& m, std::string_view v) {
         return Store(m.device, platform::ParseProfileInteger<std::uint32_t>(v, 1, 0xFFFFFE));
       }},
  };
  return keys;
}

// Shortest text that reads back as the same double.
std::string Exact(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 is enough. to_chars ignores
  // the locale, so the decimal point stays a point.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc{} ? std::string(text, end) : "0";
}

}  // namespace

// A key counts as present once set, even to 0 or to empty text, so such a value still hides the
// one from `under`.
void Meaning::Under(const Meaning& under) {
  auto take = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  take(name, under.name);
  take(unit, under.unit);
  take(scale, under.scale);
  take(offset, under.offset);
  take(places, under.places);
  take(device_class, under.device_class);
  take(low, under.low);
  take(high, under.high);
  take(hysteresis, under.hysteresis);
  take(stale_seconds, under.stale_seconds);
  take(device, under.device);
}

Catalogue Catalogue::Parse(std::string_view text, const std::string& source, std::vector<std::string>& problems) {
  Catalogue catalogue;
  std::size_t found = 0;
  auto problem = [&](std::string what) {
    // Counting goes on past the cap, so that the closing line can say how many were left out.
    if (++found <= kMostProblems) problems.push_back(source + ": " + std::move(what));
  };
  const platform::ProfileText file(text);
  if (file.IgnoredLines() > 0) {
    problem("line " + std::to_string(file.FirstIgnoredLine()) + " and " + std::to_string(file.IgnoredLines() - 1) +
            " more are neither a [tag] section nor a key; ignored");
  }
  for (const platform::ProfileText::Section& section : file.Sections()) {
    const std::optional<std::uint16_t> tag = TagOf(section.name);
    if (!tag) {
      problem("[" + section.name + "]: not a data tag (one to four hex digits); ignored");
      // The section's keys are skipped with it, without problems of their own.
      continue;
    }
    Meaning meaning;
    for (const auto& [key, value] : section.keys) {
      const Key* known = nullptr;
      for (const Key& candidate : Keys()) {
        if (platform::ProfileText::SameName(key, candidate.name)) known = &candidate;
      }
      if (!known) {
        problem("[" + section.name + "] " + key + ": not a catalogue key; ignored");
      } else if (!known->store(meaning, value)) {
        problem("[" + section.name + "] " + key + "=" + value + ": expected " + known->expected + "; ignored");
      }
    }
    // Tested after all the section's keys, as Low and High may come in either order. Equal limits
    // pass; a crossed pair is dropped whole, since nothing tells which of the two is wrong, and
    // the other keys stay.
    if (meaning.low && meaning.high && *meaning.low > *meaning.high) {
      problem("[" + section.name + "] Low=" + Exact(*meaning.low) + " is above High=" + Exact(*meaning.high) +
              "; both ignored");
      meaning.low.reset();
      meaning.high.reset();
    }
    // Sections are matched by number, not spelling: if "[A1]" and "[00A1]" both reach this line,
    // the later replaces the earlier whole, with no merging of keys.
    catalogue.tags_[*tag] = std::move(meaning);
  }
  // Pushed directly, because the helper would drop it as past the cap. With 103 found, it says 3
  // more.
  if (found > kMostProblems) problems.push_back(source + ": " + std::to_string(found - kMostProblems) + " more problems");
  return catalogue;
}

// Only a failed read gives nullopt. A file with bad lines still gives a catalogue, with its
// problems listed under the path.
std::optional<Catalogue> Catalogue::Load(const std::string& path, std::vector<std::string>& problems) {
  std::string why;
  const std::optional<std::string> text = platform::ReadSettingsFile(path.c_str(), kMostBytes, "the catalogue", why);
  if (!text) {
    problems.push_back(path + ": " + why);
    return std::nullopt;
  }
  return Parse(*text, path, problems);
}

// The pointer leads into this catalogue's map: adding other tags leaves it valid, but it must not
// outlive the catalogue.
const Meaning* Catalogue::Find(std::uint16_t tag) const {
  const auto at = tags_.find(tag);
  return at == tags_.end() ? nullptr : &at->second;
}

Catalogue Catalogue::Under(const Catalogue& own) const {
  Catalogue merged = own;
  // Indexing creates an empty meaning for a tag `own` lacks, which then takes every key from here.
  // If own has only Low=1 and this one has Low=0.5 and High=4.5, the result is Low=1 and High=4.5.
  for (const auto& [tag, meaning] : tags_) merged.tags_[tag].Under(meaning);
  return merged;
}

std::string Catalogue::Text() const {
  std::string out;
  char section[16];
  // The map runs in tag order, so equal catalogues give equal text.
  for (const auto& [tag, m] : tags_) {
    std::snprintf(section, sizeof section, "[%04X]\n", tag);
    out += section;
    auto text = [&](const char* key, const std::optional<std::string>& value) {
      if (!value) return;
      // Reading trims a value and takes one pair of quotes off it: a value
      // that either would change is written in quotes.
      const std::string& v = *value;
      // front() and back() are undefined on empty text, hence the test first. A unit of " m" is
      // written as Unit=" m" with the quotes.
      const bool spaced = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t');
      const bool quoted = v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
      out += std::string(key) + "=" + (spaced || quoted ? "\"" + v + "\"" : v) + "\n";
    };
    auto number = [&](const char* key, const std::optional<double>& value) {
      // An unset key writes no line, which keeps it distinct from one set to 0.
      if (value) out += std::string(key) + "=" + Exact(*value) + "\n";
    };
    text("Name", m.name);
    text("Unit", m.unit);
    number("Scale", m.scale);
    number("Offset", m.offset);
    if (m.places) out += "Places=" + std::to_string(*m.places) + "\n";
    text("DeviceClass", m.device_class);
    number("Low", m.low);
    number("High", m.high);
    number("Hysteresis", m.hysteresis);
    number("StaleSeconds", m.stale_seconds);
    if (m.device) {
      char id[16];
      std::snprintf(id, sizeof id, "0x%06X", *m.device);
      out += std::string("Device=") + id + "\n";
    }
  }
  return out;
}

Catalogue CatalogueSetting() {
  const char* path = std::getenv("TELQUIN_CATALOGUE");
  // An empty setting counts as none and reports nothing.
  if (!path || !*path) return {};
  std::vector<std::string> problems;
  std::optional<Catalogue> catalogue = Catalogue::Load(path, problems);
  // Printed whether or not the load succeeded, as a catalogue in use can still have skipped keys.
  for (const std::string& problem : problems) std::fprintf(stderr, "Telquin: %s\n", problem.c_str());
  return catalogue.value_or(Catalogue{});
}

}  // namespace packet
