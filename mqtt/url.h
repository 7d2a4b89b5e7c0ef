#pragma once
// The broker URL every Telquin program takes: mqtt[s]://[user@]host[:port]/path.
// No Qt, no GLib: parsed the same way by the driver, the station server and
// the monitor.
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct Url {
  bool tls = false;   // mqtts://
  std::string user;   // empty: no user name
  std::string host;   // an IPv6 literal without its brackets
  int port = 0;       // 1883, or 8883 for mqtts, when the URL names none
  std::string path;   // what follows the first '/' after the host; never empty

  // The URL again, as the user wrote it save for the default port: for logs.
  // It never holds a password (ParseUrl refuses one).
  std::string ToString() const;
};

// Parses `text`. Returns nullopt and a sentence in `error` for anything but
// the form above: another scheme, an empty host, a port outside 1 to 65535,
// a missing or empty path, a password in the URL ("user:secret@"), spaces or
// control characters, or MQTT wildcards ('+', '#') in the path. Any thread.
std::optional<Url> ParseUrl(std::string_view text, std::string& error);

}  // namespace mqtt
