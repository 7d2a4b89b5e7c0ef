// CSV as RFC 4180 has it: a header, one record a packet, CRLF line ends, a
// field with a comma, quote or line break quoted with its quotes doubled. The
// value column holds the number, the text of a string (UTF-8), the hex of a
// binary payload, or nothing. `time` is when the station received the
// packet; `arrival`, filled only when it differs by more than a second, when
// it reached the monitor. The tag is written 0x00A1, so that readers that
// guess a column's type (pandas, spreadsheets) keep it text: a bare 0E05
// reads as the number 0 and 0201 as 201. `tag_number` is the same tag as a
// number. The columns a tag's meaning adds come last, after the ones files
// already had: the catalogue's name and unit, and the scaled value of a
// numeric value (raw * Scale + Offset, with its Places); empty for a tag the
// catalogue does not name.
//
// csv-spreadsheet is the same for a file a spreadsheet will open: a
// spreadsheet runs a cell that begins with =, +, - or @ (or a tab or a
// carriage return before one) as a formula, so a device's text or a
// catalogue name that does begins with an apostrophe there, which makes it
// text. Plain csv keeps every text exact for the programs that read it.
#include "tools/monitor/format.h"

namespace monitor {
namespace {

bool RunsAsFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

void AppendField(std::string_view text, std::string& out, bool spreadsheet) {
  if (spreadsheet && RunsAsFormula(text)) {
    std::string quoted = "'";
    quoted += text;
    packet::AppendCsvField(quoted, out);
    return;
  }
  packet::AppendCsvField(text, out);
}

class Csv final : public Format {
 public:
  explicit Csv(bool spreadsheet) : spreadsheet_(spreadsheet) {}

  void Header(std::string& out) override {
    out += "time,station,tag,tag_number,data_type,value,status,rssi,link_quality,battery_low,error,arrival,"
           "name,unit,scaled\r\n";
  }

  void WritePacket(const Record& r, const TagMeaning* meaning, std::string& out) override {
    stamps_.Append(r.time, out);
    out += ',';
    AppendInteger(r.station, out);
    out += ",0x";
    AppendTagHex(r.tag, out);
    out += ',';
    AppendInteger(r.tag, out);
    out += ',';
    out += TypeName(r.value);
    out += ',';
    if (r.value.kind == Kind::kString) {
      AppendField(r.value.bytes, out, spreadsheet_);
    } else {
      AppendValueText(r.value, out);
    }
    out += ',';
    AppendInteger(r.status, out);
    // A figure the packet does not carry is an empty cell.
    out += ',';
    if (r.rssi) AppendInteger(*r.rssi, out);
    out += ',';
    if (r.link_quality) AppendInteger(*r.link_quality, out);
    out += r.battery_low ? ",1" : ",0";
    out += r.error ? ",1," : ",0,";
    if (ArrivedLate(r)) arrivals_.Append(r.arrival, out);
    if (meaning) {
      out += Rendered(*meaning, kCsvSlot, [&](std::string& fields) {
        fields += ',';
        AppendField(meaning->name, fields, spreadsheet_);
        fields += ',';
        AppendField(meaning->unit, fields, spreadsheet_);
        fields += ',';
      });
      AppendScaledValue(r, meaning, out);
    } else {
      out += ",,,";
    }
    out += "\r\n";
  }

 private:
  bool spreadsheet_;
  TimeStamps stamps_;
  TimeStamps arrivals_;
};

}  // namespace

std::unique_ptr<Format> MakeCsvFormat() { return std::make_unique<Csv>(false); }
std::unique_ptr<Format> MakeSpreadsheetCsvFormat() { return std::make_unique<Csv>(true); }

}  // namespace monitor
