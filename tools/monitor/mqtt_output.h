#pragma once
// The monitor's MQTT output: every record as a retained JSON message per
// tag, availability through a last will, Home Assistant discovery, and
// device commands from the broker. Topics, written once (<station> is the
// broker URL's path, <TAG> four hex digits):
//
//   telquin/<station>/<TAG>          out, retained  the tag's last packet, a JSON record
//   telquin/<station>/monitor        out, retained  "online"; the will says "offline"
//   telquin/<station>/<TAG>/set      in             a command (command.h)
//   telquin/<station>/<TAG>/result   out            its result: {"command":..,"result":..} or {"error":..}
//   homeassistant/sensor/<id>_<TAG>/config                 out, retained  (--homeassistant) the value
//   homeassistant/binary_sensor/<id>_<TAG>_battery/config  out, retained  low battery
//   homeassistant/binary_sensor/<id>_<TAG>_error/config    out, retained  the error flag
//   homeassistant/status             in             "online": discovery is sent again,
//                                                   at most once every 5 seconds
//
// A station server of the same name owns telquin/<station>/status, info,
// packets, call and reply/...: the monitor never publishes there, so its own
// coming and going never tells the station's clients the station is offline.
// <id> is "telquin_" and the station with every character but letters and
// digits as "_". Runs on the monitor's thread: commands and Home Assistant's
// announcements arrive there through its GLib context, as packets do.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tools/monitor/command.h"
#include "tools/monitor/format.h"
#include "packet/record.h"
#include "mqtt/client.h"

namespace monitor {

// The topics and payloads above, built from the station's name; pure, so the
// layout can be tested without a broker.
struct MqttTopics {
  std::string station;  // as in the topics
  std::string id;       // telquin_<station, letters and digits>

  explicit MqttTopics(std::string station_name);
  std::string Tag(std::uint16_t tag) const;     // telquin/<station>/<TAG>
  std::string Availability() const;             // telquin/<station>/monitor
  std::string SetFilter() const;                // telquin/<station>/+/set
  std::string Result(std::uint16_t tag) const;  // telquin/<station>/<TAG>/result
  // The tag of a .../<TAG>/set topic of this station, or nullopt.
  std::optional<std::uint16_t> TagOfSet(const std::string& topic) const;
  // Home Assistant's three discovery messages of a tag (topic, payload).
  std::vector<std::pair<std::string, std::string>> Discovery(std::uint16_t tag) const;
};

class MqttOutput {
 public:
  // Runs a command for a tag; returns the JSON members of its result
  // ("\"result\":\"RT_ACK\",\"value\":\"300\"").
  using CommandRunner = std::function<std::string(std::uint16_t tag, const DeviceCommand&)>;

  // Connects (in the background, retrying) to the broker of `settings`,
  // whose URL path names the station. Returns null and a sentence in
  // `error` when the settings cannot work.
  static std::unique_ptr<MqttOutput> Start(mqtt::Settings settings, bool homeassistant, CommandRunner run,
                                           std::string& error);
  // Says "offline" and disconnects cleanly; the counts below stay readable.
  void Close();
  ~MqttOutput();

  void Publish(const Record& record);
  // Messages dropped: the broker away, or too slow to take them.
  std::uint64_t Dropped() const;
  // Whether a connection was ever made, and why the last attempt failed.
  bool EverConnected() const;
  std::string LastError() const;

  // Home Assistant's announcements repeat discovery no more often than this.
  static constexpr int kDiscoveryIntervalMs = 5000;

 private:
  MqttOutput(MqttTopics topics, bool homeassistant, CommandRunner run);
  void SendDiscovery(std::uint16_t tag);
  // Every heard tag's discovery, now or when the interval since the last
  // round has passed; a round already due covers any asked for meanwhile.
  void RequestDiscovery();
  void SendAllDiscovery();
  void OnCommand(const mqtt::Message& message);

  MqttTopics topics_;
  bool homeassistant_;
  CommandRunner run_;
  std::unique_ptr<Format> json_ = MakeJsonFormat();
  std::set<std::uint16_t> heard_;  // tags whose discovery was sent
  std::string payload_;
  GMainContext* context_ = nullptr;  // the monitor's thread's, owned
  GSource* discovery_due_ = nullptr;  // a round waiting for the interval
  std::int64_t last_discovery_us_ = 0;  // monotonic; 0: none yet
  std::string last_reported_;           // the failure said last, said once
  // Read from the client when it closes.
  std::uint64_t dropped_ = 0;
  bool ever_connected_ = false;
  std::string last_error_;
  std::unique_ptr<mqtt::Client> client_;
};

}  // namespace monitor
