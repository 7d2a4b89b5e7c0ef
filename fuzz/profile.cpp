// Fuzzes the private-profile reader and writer on files of any bytes: every
// listing and lookup, then one write, which must read back and leave every
// other line as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/profile.h"

namespace {

std::string folder;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Contains(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// The file's lines, split at '\n' only, so that every other byte counts.
std::map<std::string, int> Lines(const std::string& text) {
  std::map<std::string, int> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++lines[text.substr(start, end - start)];
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is such a folder: every write reaches the disk.
  std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  pattern += "/fuzz-profile-XXXXXX";
  folder = ::mkdtemp(pattern.data());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(16);
  const std::string key = in.ConsumeRandomLengthString(16);
  const std::string value = in.ConsumeRandomLengthString(32);
  const std::string content = in.ConsumeRemainingBytesAsString();
  const std::string file = folder + "/config.ini";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;

  // The Win32 calls with small and large buffers.
  for (std::uint32_t buffer_size : {1u, 2u, 7u, 255u}) {
    std::vector<char> buffer(buffer_size + 1, 'X');
    const char* s = section.c_str();
    const char* k = key.c_str();
    const std::uint32_t n1 = platform::GetPrivateProfileStringA(nullptr, nullptr, "d", buffer.data(), buffer_size, file.c_str());
    Check(n1 < buffer_size || buffer_size == 0, "a section list fits its buffer");
    const std::uint32_t n2 = platform::GetPrivateProfileStringA(s, nullptr, "d", buffer.data(), buffer_size, file.c_str());
    Check(n2 < buffer_size, "a key list fits its buffer");
    const std::uint32_t n3 = platform::GetPrivateProfileStringA(s, k, "default", buffer.data(), buffer_size, file.c_str());
    Check(n3 < buffer_size && buffer[n3] == '\0', "a value fits its buffer, zero-terminated");
    Check(buffer[buffer_size] == 'X', "nothing is written past the buffer");
  }
  const auto sections = platform::ProfileSectionNames(file);

  // One write: it either refuses text that would break the file, or reads back.
  const bool breaks = Contains(section, '\r') || Contains(section, '\n') || Contains(key, '\r') ||
                      Contains(key, '\n') || Contains(value, '\r') || Contains(value, '\n');
  const bool written = platform::WriteProfileString(file, section, key, value);
  if (written) {
    const auto stored = platform::FindProfileString(file, section, key);
    Check(stored.has_value(), "a written key is found");
    // The reader trims blanks and one pair of quotes; the writer stores as given.
    const auto first = value.find_first_not_of(" \t");
    std::string trimmed = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front())
      trimmed = trimmed.substr(1, trimmed.size() - 2);
    Check(*stored == trimmed, "a written value reads back");
    // Every line but the one edited is still there, byte for byte.
    const auto before = Lines(content);
    auto now = Lines(Slurp(file));
    int lost = 0;
    for (const auto& [line, count] : before) lost += std::max(0, count - now[line]);
    Check(lost <= 1, "a write changes no line but its own");
    // Sections that were there are there still, in the same order.
    const auto after = platform::ProfileSectionNames(file);
    Check(after.size() >= sections.size() && std::equal(sections.begin(), sections.end(), after.begin()),
          "a write keeps the other sections");
  } else {
    Check(Slurp(file) == content, "a refused write changes nothing");
  }
  Check(!(written && breaks), "a line break is never written");
  return 0;
}
