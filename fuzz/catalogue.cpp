// The tag catalogue's reader on any bytes. Oracles: every tag it keeps
// reads back from the catalogue's own text as the same catalogue (so no key
// is misread or invented), every problem names the source, and their number
// stays within the hundred and one the reader promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packet/catalogue.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  const packet::Catalogue catalogue = packet::Catalogue::Parse(text, "fuzz", problems);
  Check(problems.size() <= 101);
  for (const std::string& problem : problems) Check(problem.starts_with("fuzz: "));
  std::vector<std::string> again_problems;
  const packet::Catalogue again = packet::Catalogue::Parse(catalogue.Text(), "again", again_problems);
  Check(again_problems.empty());
  Check(again == catalogue);
  return 0;
}
