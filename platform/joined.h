#pragma once
// Text joined from parts by appending into one reserved string: `"a" + s`
// trips GCC 12's -Wrestrict false positive at -O3.
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

inline std::string Joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const auto part : parts) out.append(part);
  return out;
}

}  // namespace platform
