// The table of output formats by the name --format takes.
#include "tools/monitor/format.h"

namespace monitor {

std::unique_ptr<Format> MakeFormat(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    std::unique_ptr<Format> (*make)();
  } kFormats[] = {{"csv", MakeCsvFormat}, {"json", MakeJsonFormat}, {"influx", MakeInfluxFormat}};
  for (const auto& format : kFormats) {
    if (format.name == name) return format.make();
  }
  return nullptr;
}

}  // namespace monitor
