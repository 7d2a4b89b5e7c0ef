// The table of output formats by the name --format takes.
#include <charconv>

#include "tools/monitor/format.h"

namespace monitor {

void AppendScaledValue(const Record& record, const TagMeaning* meaning, std::string& out) {
  if (!meaning) return;
  double raw = 0;
  if (record.value.kind == Kind::kInteger) {
    raw = static_cast<double>(record.value.integer);
  } else if (record.value.kind == Kind::kFloat) {
    // Without Places, from the digits the record writes, not the single's
    // binary value, so 17.730047 scaled by 0.01 reads 0.17730047, not
    // 0.1773004722595215; with them, rounding does that.
    const std::string& digits = record.value.number_text;
    if (meaning->meaning.places ||
        std::from_chars(digits.data(), digits.data() + digits.size(), raw).ec != std::errc()) {
      raw = record.value.number;
    }
  } else {
    return;
  }
  AppendScaled(meaning->meaning.Shown(raw), meaning->meaning, out);
}

std::unique_ptr<Format> MakeFormat(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    std::unique_ptr<Format> (*make)();
  } kFormats[] = {{"csv", MakeCsvFormat}, {"csv-spreadsheet", MakeSpreadsheetCsvFormat}, {"json", MakeJsonFormat}, {"influx", MakeInfluxFormat}};
  for (const auto& format : kFormats) {
    if (format.name == name) return format.make();
  }
  return nullptr;
}

}  // namespace monitor
