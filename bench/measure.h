#pragma once
// How the benchmarks time a round, and the plain read of a file that those
// loading one measure themselves against.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace telquin::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace telquin::bench
