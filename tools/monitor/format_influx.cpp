// InfluxDB line protocol, as Telegraf (inputs.execd) and `influx write` take
// it: measurement "telquin", tags station and tag (hex), typed fields,
// nanosecond time stamps:
//   telquin,station=1,tag=00A1 data_type="float",value=21.5,status=0i,... 1718000000000000000
// `value` is always a float field (a field must keep one type within a
// measurement, and integer and float tags share it); a string payload is the
// field `text`, a binary one `hex`; no value, or NaN or an infinity, no value
// field. Line protocol has no line breaks inside a field: they are written
// as \n and \r.
#include <cmath>

#include "tools/monitor/format.h"

namespace monitor {
namespace {

void AppendStringField(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '"';
}

class Influx final : public Format {
 public:
  void Header(std::string&) override {}

  // Station numbers and hex tags need no escapes in tag values.
  void Packet(const Record& r, std::string& out) override {
    out += "telquin,station=";
    AppendInteger(r.station, out);
    out += ",tag=";
    AppendTagHex(r.tag, out);
    out += " data_type=\"";
    out += TypeName(r.value);
    out += '"';
    switch (r.value.kind) {
      case Kind::kNone: break;
      case Kind::kInteger:
        out += ",value=";
        AppendInteger(r.value.integer, out);
        break;
      case Kind::kFloat:
        if (std::isfinite(r.value.number)) {
          out += ",value=";
          out += r.value.number_text;
        }
        break;
      case Kind::kString:
        out += ",text=";
        AppendStringField(r.value.bytes, out);
        break;
      case Kind::kBinary:
        out += ",hex=\"";
        AppendHex(r.value.bytes, out);
        out += '"';
        break;
    }
    out += ",tag_number=";
    AppendInteger(r.tag, out);
    out += "i,status=";
    AppendInteger(r.status, out);
    out += 'i';
    // A figure the packet does not carry is left out, never made up.
    if (r.rssi) {
      out += ",rssi=";
      AppendInteger(*r.rssi, out);
      out += 'i';
    }
    if (r.link_quality) {
      out += ",link_quality=";
      AppendInteger(*r.link_quality, out);
      out += 'i';
    }
    out += r.battery_low ? ",battery_low=true" : ",battery_low=false";
    out += r.error ? ",error=true" : ",error=false";
    if (ArrivedLate(r)) {
      out += ",arrival=";
      AppendInteger(Nanoseconds(r.arrival), out);
      out += 'i';
    }
    // The point's time is the station's: a packet held back keeps its own.
    out += ' ';
    AppendInteger(Nanoseconds(r.time), out);
    out += '\n';
  }
};

}  // namespace

std::unique_ptr<Format> MakeInfluxFormat() { return std::make_unique<Influx>(); }

}  // namespace monitor
