/*
 * Splits a broker URL into its parts and writes the parts back as text. ParseUrl first makes the
 * copy of the text that error messages quote, then checks the bytes, strips the scheme, cuts at
 * the first '/' and takes user, host and port from the left piece. The first fault ends the parse
 * through one helper that fills the error and returns nullopt. ToString goes the other way and
 * writes the port out even where it is the default.
 */
#include "mqtt/url.h"

#include <charconv>

namespace mqtt {

std::string Url::ToString() const {
  std::string text = tls ? "mqtts://" : "mqtt://";
  if (!user.empty()) text.append(user).append("@");
  // The host is stored without brackets, so a colon inside it is the sign to put them back: "::1"
  // with port 1883 gives "[::1]:1883".
  const bool literal = host.find(':') != std::string::npos;  // IPv6
  if (literal) text.append("[");
  text.append(host);
  if (literal) text.append("]");
  text.append(":").append(std::to_string(port)).append("/").append(path);
  return text;
}

namespace {

// The URL as an error message may repeat it: a password in it masked.
std::string Shown(std::string_view text) {
  std::string shown(text);
  const std::size_t start = shown.find("://");
  // This runs before the scheme is checked, so text without "://" is searched from its start.
  const std::size_t from = start == std::string::npos ? 0 : start + 3;
  const std::size_t at = shown.find('@', from);
  const std::size_t slash = shown.find('/', from);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return shown;
  const std::size_t colon = shown.find(':', from);
  if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  return shown;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text, std::string& error) {
  const std::string shown = Shown(text);
  auto fail = [&](std::string why) -> std::optional<Url> {
    error = "bad broker URL \"" + shown + "\": " + why + " (expected mqtt[s]://[user@]host[:port]/name)";
    return std::nullopt;
  };
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("spaces or control characters");
  }
  Url url;
  constexpr std::string_view kPlain = "mqtt://", kTls = "mqtts://";
  if (text.starts_with(kPlain)) {
    text.remove_prefix(kPlain.size());
  } else if (text.starts_with(kTls)) {
    url.tls = true;
    text.remove_prefix(kTls.size());
  } else {
    return fail("the scheme must be mqtt:// or mqtts://");
  }
  // Only the first '/' divides: "host/a/b" gives the path "a/b".
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("no name after the host");
  std::string_view authority = text.substr(0, slash);
  const std::string_view path = text.substr(slash + 1);

  // The last '@' ends the user name, which may hold one itself: "a@b@host" gives user "a@b".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (user.find(':') != std::string_view::npos) {
      return fail("a password does not belong in the URL; use TELQUIN_MQTT_PASSWORD_FILE");
    }
    if (user.empty()) return fail("an empty user name");
    url.user = user;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an unclosed [ in the host");
    // For "[::1]:1884" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":1884".
    url.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("text after the host");
      port = rest.substr(1);
      if (port.empty()) return fail("an empty port");
    }
  } else {
    const std::size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return fail("an empty port");
    }
  }
  if (url.host.empty()) return fail("no host");
  url.port = url.tls ? 8883 : 1883;
  // An empty port here means none was written, since "host:" has already failed.
  if (!port.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first non-digit, so the end test is what refuses "18x3".
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return fail("the port must be a number from 1 to 65535");
    }
    url.port = value;
  }
  // "host/" has its slash but nothing after it, so it gets this far.
  if (path.empty()) return fail("no name after the host");
  if (path.find_first_of("+#") != std::string_view::npos) return fail("'+' or '#' in the name");
  url.path = path;
  return url;
}

}  // namespace mqtt
