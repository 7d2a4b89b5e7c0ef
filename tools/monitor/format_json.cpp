// JSON lines: one object a line, "kind" telling a packet from a command's
// result, from a gap where packets were lost and from an alarm raised or
// cleared. Numbers are JSON numbers, a string payload a JSON string, a
// binary one its hex, no value null. A packet of a tag the catalogue names
// also carries "name" and "unit" where the catalogue gives them and, for a
// numeric value, "scaled" (raw * Scale + Offset, with its Places). Every line
// is valid UTF-8, whatever the payload.
#include <cmath>

#include "tools/monitor/format.h"

namespace monitor {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8Sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    std::size_t used = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((used = Utf8Sequence(text)) != 0) {
      out.append(text.data(), used);
    } else {
      out += "\\ufffd";
      used = 1;
    }
    text.remove_prefix(used);
  }
  out += '"';
}

namespace {

class Json final : public Format {
 public:
  void Header(std::string&) override {}

  void WritePacket(const Record& r, const TagMeaning* meaning, std::string& out) override {
    out += "{\"kind\":\"packet\",\"time\":\"";
    stamps_.Append(r.time, out);
    out += "\",\"station\":";
    AppendInteger(r.station, out);
    out += ",\"tag\":\"";
    AppendTagHex(r.tag, out);
    out += "\",\"tag_number\":";
    AppendInteger(r.tag, out);
    out += ",\"data_type\":\"";
    out += TypeName(r.value);
    out += "\",\"value\":";
    switch (r.value.kind) {
      case Kind::kNone: out += "null"; break;
      case Kind::kInteger: AppendInteger(r.value.integer, out); break;
      // JSON has no infinity or NaN.
      case Kind::kFloat: out += std::isfinite(r.value.number) ? r.value.number_text : "null"; break;
      case Kind::kString: AppendJsonString(r.value.bytes, out); break;
      case Kind::kBinary:
        out += '"';
        AppendHex(r.value.bytes, out);
        out += '"';
        break;
    }
    out += ",\"status\":";
    AppendInteger(r.status, out);
    // A figure the packet does not carry is null, never a made-up number.
    out += ",\"rssi\":";
    AppendOptional(r.rssi, out);
    out += ",\"link_quality\":";
    AppendOptional(r.link_quality, out);
    out += r.battery_low ? ",\"battery_low\":true" : ",\"battery_low\":false";
    out += r.error ? ",\"error\":true" : ",\"error\":false";
    if (ArrivedLate(r)) {
      out += ",\"arrival\":\"";
      arrivals_.Append(r.arrival, out);
      out += '"';
    }
    if (meaning) {
      out += NameAndUnit(*meaning);
      const std::size_t before = out.size();
      out += ",\"scaled\":";
      const std::size_t digits = out.size();
      AppendScaledValue(r, meaning, out);
      if (out.size() == digits) out.resize(before);
    }
    out += "}\n";
  }

  bool Alarm(const packet::AlarmChange& change, const TagMeaning* meaning, std::string& out) override {
    out += "{\"kind\":\"alarm\",\"time\":\"";
    stamps_.Append(change.time, out);
    out += "\",\"tag\":\"";
    AppendTagHex(change.tag, out);
    out += "\",\"tag_number\":";
    AppendInteger(change.tag, out);
    out += ",\"alarm\":\"";
    out += packet::AlarmKindName(change.kind);
    out += change.raised ? "\",\"state\":\"raised\",\"value\":" : "\",\"state\":\"cleared\",\"value\":";
    // The shown value that passed a limit; null for the other kinds.
    const std::size_t digits = out.size();
    AppendScaled(change.value, meaning ? meaning->meaning : packet::Meaning{}, out);
    if (out.size() == digits) out += "null";
    if (meaning) out += NameAndUnit(*meaning);
    out += "}\n";
    return true;
  }

  bool Result(const CommandResult& result, std::string& out) override {
    out += "{\"kind\":\"result\",\"time\":\"";
    stamps_.Append(result.time, out);
    out += "\",\"command\":";
    AppendJsonString(result.command, out);
    out += ",\"result\":";
    AppendJsonString(result.result, out);
    if (!result.fields.empty()) {
      out += ',';
      out += result.fields;
    }
    out += "}\n";
    return true;
  }

  bool Gap(const LossGap& gap, std::string& out) override {
    out += "{\"kind\":\"gap\",\"from\":";
    if (gap.from) {
      out += '"';
      stamps_.Append(*gap.from, out);
      out += '"';
    } else {
      out += "null";
    }
    out += ",\"to\":\"";
    stamps_.Append(gap.to, out);
    out += "\",\"lost\":";
    out += std::to_string(PacketsLost(gap.counts));
    // Every cause, zeros included, so a reader finds each name on each line.
    out += ",\"causes\":{";
    for (std::size_t i = 0; i < kLossCauses; ++i) {
      if (i) out += ',';
      out += '"';
      out += kLossCauseNames[i];
      out += "\":";
      out += std::to_string(gap.counts[i]);
    }
    out += "}}\n";
    return true;
  }

 private:
  static std::string_view NameAndUnit(const TagMeaning& meaning) {
    return Rendered(meaning, kJsonSlot, [&](std::string& members) {
      if (meaning.meaning.name) {
        members += ",\"name\":";
        AppendJsonString(meaning.name, members);
      }
      if (meaning.meaning.unit) {
        members += ",\"unit\":";
        AppendJsonString(meaning.unit, members);
      }
    });
  }

  static void AppendOptional(const std::optional<long>& figure, std::string& out) {
    if (figure) {
      AppendInteger(*figure, out);
    } else {
      out += "null";
    }
  }

  TimeStamps stamps_;
  TimeStamps arrivals_;
};

}  // namespace

std::unique_ptr<Format> MakeJsonFormat() { return std::make_unique<Json>(); }

}  // namespace monitor
