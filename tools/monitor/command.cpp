// Decoding the JSON payload of a device command, with nlohmann's parser;
// every refusal says what is wrong with which argument.
#include "tools/monitor/command.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/monitor/format.h"

namespace monitor {

namespace {

using Json = nlohmann::json;

// 16777215, the largest 24-bit number. The error texts below spell it out in decimal, so they
// change with it.
constexpr std::int64_t kMaxId = 0xFFFFFF;

// A whole number from 0 to `high`, or nullopt. A number written as 5.0 is a float to the parser
// and is refused. `high` must fit 32 bits, as the result is narrowed to that.
std::optional<std::int32_t> Integer(const Json& value, std::int64_t high) {
  std::int64_t n = 0;
  // Tested first because is_number_integer is true for unsigned numbers too. The comparison comes
  // before the cast, so a value beyond the signed range never reaches it.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(high)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < 0 || n > high) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// A write's value as the text RemoteWrite takes.
std::optional<std::string> ValueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Only negative numbers from the parser come this way; the rest go to the unsigned branch, which
  // keeps values up to 18446744073709551615 exact.
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    char text[32];
    // to_chars writes the shortest text that reads back as the same double, with a point in every
    // locale: 0.10 becomes 0.1. It adds no terminator, so the returned end pointer sets the
    // length.
    return std::string(text, std::to_chars(text, text + sizeof text, d).ptr);
  }
  return std::nullopt;
}

// An argument as the payload gave it, for a message: JSON, cut short.
std::string Shown(const Json& value) {
  // With the default handler dump throws on malformed UTF-8; replace writes U+FFFD instead.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // 37 bytes and three dots make 40, the longest text that passes uncut.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

}  // namespace

std::string_view CommandName(DeviceCommand::Kind kind) {
  switch (kind) {
    case DeviceCommand::Kind::kSleep: return "sleep";
    case DeviceCommand::Kind::kPause: return "pause";
    case DeviceCommand::Kind::kWake: return "wake";
    case DeviceCommand::Kind::kRead: return "read";
    case DeviceCommand::Kind::kWrite: return "write";
  }
  return "sleep";
}

std::optional<DeviceCommand> DecodeCommand(std::string_view payload, std::string& error) {
  if (payload.size() > kMaxCommandPayload) {
    error = "a command is at most " + std::to_string(kMaxCommandPayload) + " bytes";
    return std::nullopt;
  }
  Json json;
  try {
    json = Json::parse(payload.begin(), payload.end());
  } catch (const Json::exception& e) {
    // The parser's own words, without its "[json.exception...] " code.
    std::string_view why = e.what();
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text of another
    // shape stays whole.
    if (const auto end = why.find("] "); why.starts_with("[json.exception") && end != why.npos) why.remove_prefix(end + 2);
    error = "a command is a JSON object with one member: sleep, pause, wake, read or write; this is no JSON (";
    error += why.substr(0, 160);
    error += ")";
    return std::nullopt;
  }
  // The parser keeps the last of repeated names, so {"wake":1,"wake":2} counts one member and
  // wakes 2.
  if (!json.is_object() || json.size() != 1) {
    error = "a command is a JSON object with one member: sleep, pause, wake, read or write";
    return std::nullopt;
  }
  const auto member = json.begin();
  const std::string& name = member.key();
  const Json& value = member.value();
  DeviceCommand command;
  if (name == "sleep" || name == "pause") {
    // The type is checked first because get<bool> throws on anything else. False is refused too.
    if (!value.is_boolean() || !value.get<bool>()) {
      error = name + " takes true";
      return std::nullopt;
    }
    command.kind = name == "sleep" ? DeviceCommand::Kind::kSleep : DeviceCommand::Kind::kPause;
  } else if (name == "wake") {
    const auto id = Integer(value, kMaxId);
    if (!id) {
      error = "wake takes a device ID from 0 to 16777215, not " + Shown(value);
      return std::nullopt;
    }
    command.kind = DeviceCommand::Kind::kWake;
    command.id = *id;
  } else if (name == "read" || name == "write") {
    const bool write = name == "write";
    const std::size_t count = write ? 3 : 2;
    const std::string usage = write ? "write takes [ID, PARAM, VALUE]: ID 0 to 16777215, PARAM 0 to 255, VALUE a number or a text"
                                    : "read takes [ID, PARAM]: ID 0 to 16777215, PARAM 0 to 255";
    // Must come before the indexing below: a const array is not bounds-checked, and indexing a
    // value that is no array throws.
    if (!value.is_array() || value.size() != count) {
      error = usage + ", not " + Shown(value);
      return std::nullopt;
    }
    const auto id = Integer(value[0], kMaxId);
    const auto param = Integer(value[1], 255);
    // A read has no third element, so an empty text stands in, which passes the check below and
    // leaves the command's value empty.
    const auto text = write ? ValueText(value[2]) : std::optional<std::string>(std::string());
    if (!id || !param || !text) {
      error = name + ": ";
      // Only the first bad argument is named, in payload order.
      if (!id) {
        error += "ID (first) must be a whole number from 0 to 16777215, not " + Shown(value[0]);
      } else if (!param) {
        error += "PARAM (second) must be a whole number from 0 to 255, not " + Shown(value[1]);
      } else {
        error += "VALUE (third) must be a finite number or a text, not " + Shown(value[2]);
      }
      return std::nullopt;
    }
    command.kind = write ? DeviceCommand::Kind::kWrite : DeviceCommand::Kind::kRead;
    command.id = *id;
    command.param = *param;
    command.value = std::move(*text);
  } else {
    // The name is outside input: quoted and escaped, cut short.
    error = "unknown command ";
    // The cut at 40 bytes can split a UTF-8 character; AppendJsonString turns the remnant into
    // U+FFFD.
    AppendJsonString(name.substr(0, 40), error);
    error += ": sleep, pause, wake, read or write";
    return std::nullopt;
  }
  return command;
}

// Ranges are not checked here: an ID above 16777215 would be written out and then refused by
// DecodeCommand.
std::string EncodeCommand(const DeviceCommand& c) {
  std::string out = "{\"";
  out += CommandName(c.kind);
  out += "\":";
  switch (c.kind) {
    case DeviceCommand::Kind::kSleep:
    case DeviceCommand::Kind::kPause: out += "true"; break;
    case DeviceCommand::Kind::kWake: out += std::to_string(c.id); break;
    case DeviceCommand::Kind::kRead: out += "[" + std::to_string(c.id) + "," + std::to_string(c.param) + "]"; break;
    case DeviceCommand::Kind::kWrite:
      out += "[" + std::to_string(c.id) + "," + std::to_string(c.param) + ",";
      // Always written as a string, even if it arrived as a number: 3.5 goes out as "3.5", which
      // ValueText returns unchanged, so the decoded command compares equal.
      AppendJsonString(c.value, out);
      out += "]";
      break;
  }
  return out + "}";
}

}  // namespace monitor
