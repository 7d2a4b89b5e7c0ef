#pragma once
// The monitor's output formats: each turns records into the bytes of one
// format, in a file of its own, so a new format touches nothing else.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packet/alarms.h"
#include "packet/record.h"
#include "tools/monitor/meaning.h"

namespace monitor {

// The monitor renders the packet core's records.
using packet::AppendHex;
using packet::AppendInteger;
using packet::AppendTagHex;
using packet::AppendValueText;
using packet::ArrivedLate;
using packet::DataTypeName;
using packet::DecodeValue;
using packet::Kind;
using packet::KindName;
using packet::Nanoseconds;
using packet::ReadValue;
using packet::Record;
using packet::TextEncoding;
using packet::Time;
using packet::TimeStamps;
using packet::TypeName;
using packet::Value;

// A command's outcome, as text for people and, for formats that carry
// results, with its figures.
struct CommandResult {
  Time time;
  std::string command;  // "sleep 00A1", "read 0x100F01 1"
  std::string result;   // "armed", "RT_ACK 300"
  std::string fields;   // extra JSON members ("\"channel\":2"), or empty
};

// Packets the driver told lost, by cause: what this client fell behind on
// (its queue was full), what an outage took that the station no longer kept,
// what is missing by sequence number, messages refused as malformed or
// forged, and what a remote station lost itself.
inline constexpr std::size_t kLossCauses = 6;
using LossCounts = std::array<std::uint64_t, kLossCauses>;
// The causes as JSON lines name them, in order: stable, for programs.
inline constexpr std::array<std::string_view, kLossCauses> kLossCauseNames = {
    "queue_full", "station_buffer", "gap", "malformed", "forged", "at_station"};
// Malformed and forged count messages; the others count packets.
bool CountsPackets(std::size_t cause);
std::uint64_t PacketsLost(const LossCounts& counts);
bool AnyLost(const LossCounts& counts);

// A gap in the packets: what was lost between the packet before it (its
// station time; none when the gap comes before the first) and the packet
// after it.
struct LossGap {
  std::optional<Time> from;
  Time to;
  LossCounts counts{};
};

class Format {
 public:
  virtual ~Format() = default;
  // What stands before the first record (a CSV header), or nothing.
  virtual void Header(std::string& out) = 0;
  // One record, its line break included, with what its tag means: the
  // catalogue's name and unit and the scaled value beside the raw one.
  // `meaning` is null for a tag the catalogue does not name.
  void Packet(const Record& record, const TagMeaning* meaning, std::string& out) {
    WritePacket(record, meaning, out);
  }
  void Packet(const Record& record, std::string& out) { WritePacket(record, nullptr, out); }
  // A command's outcome as data, for formats whose readers take it (JSON
  // lines); false when the format has no place for it.
  virtual bool Result(const CommandResult&, std::string&) { return false; }
  // A gap in the packets as data, for formats that carry more than
  // readings (JSON lines); false when the format has no place for it.
  virtual bool Gap(const LossGap&, std::string&) { return false; }
  // An alarm raised or cleared, for formats that carry more than readings
  // (JSON lines); false when the format has no place for it.
  virtual bool Alarm(const packet::AlarmChange&, const TagMeaning*, std::string&) { return false; }

 protected:
  virtual void WritePacket(const Record& record, const TagMeaning* meaning, std::string& out) = 0;
  // Where each format keeps its rendering of a tag's name and unit
  // (TagMeaning::rendered).
  enum Slot { kCsvSlot, kJsonSlot, kInfluxSlot };
  // The tag's name and unit as `render` writes them, rendered once per tag.
  template <typename Render>
  static std::string_view Rendered(const TagMeaning& meaning, Slot slot, Render render) {
    RenderedText& kept = meaning.rendered[slot];
    if (!kept.done) {
      std::string text;
      render(text);
      kept.Set(text);
    }
    return kept.View();
  }
};

// The scaled value of a record's numeric value by its tag's meaning, as
// text; nothing for text, bytes, no value or a tag the catalogue does not
// name.
void AppendScaledValue(const Record& record, const TagMeaning* meaning, std::string& out);

std::unique_ptr<Format> MakeCsvFormat();
std::unique_ptr<Format> MakeSpreadsheetCsvFormat();  // csv, text that would run as a formula made text
std::unique_ptr<Format> MakeJsonFormat();
std::unique_ptr<Format> MakeInfluxFormat();

// The formats by the names --format takes: csv, csv-spreadsheet, json, influx; null for
// another name.
std::unique_ptr<Format> MakeFormat(std::string_view name);
inline constexpr std::string_view kFormatNames = "csv, csv-spreadsheet, json, influx";

// `text` (UTF-8, possibly malformed) as a JSON string, quotes included: every
// control character escaped, malformed bytes as U+FFFD, so the line is valid
// UTF-8 whatever the payload.
void AppendJsonString(std::string_view text, std::string& out);

}  // namespace monitor
