// InfluxDB line protocol, as Telegraf (inputs.execd) and `influx write` take
// it: measurement "telquin", tags station and data_tag (hex; not "tag",
// which InfluxQL reads as a keyword), typed fields, nanosecond time stamps:
//   telquin,station=1,data_tag=00A1 data_type="float",value=21.5,status=0i,... 1718000000000000000
// `value` is always a float field (a field must keep one type within a
// measurement, and integer and float tags share it); a string payload is the
// field `text`, a binary one `hex`; no value, or NaN or an infinity, no value
// field. Line protocol has no line breaks inside a field: they are written
// as \n and \r. A tag the catalogue names adds the string fields name and
// unit where it gives them and, for a numeric value, the float field scaled
// (raw * Scale + Offset): fields, not tags, so that renaming a tag in the
// catalogue does not start a new series.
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
  void WritePacket(const Record& r, const TagMeaning* meaning, std::string& out) override {
    out += "telquin,station=";
    AppendInteger(r.station, out);
    out += ",data_tag=";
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
    if (meaning) {
      out += Rendered(*meaning, kInfluxSlot, [&](std::string& fields) {
        if (meaning->meaning.name) {
          fields += ",name=";
          AppendStringField(meaning->name, fields);
        }
        if (meaning->meaning.unit) {
          fields += ",unit=";
          AppendStringField(meaning->unit, fields);
        }
      });
      const std::size_t before = out.size();
      out += ",scaled=";
      const std::size_t digits = out.size();
      AppendScaledValue(r, meaning, out);
      if (out.size() == digits) out.resize(before);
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
