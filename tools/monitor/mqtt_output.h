#pragma once
// The monitor's MQTT output: every record as a retained JSON message per
// tag, its alarms, availability through a last will, Home Assistant
// discovery, and device commands from the broker. Topics, written once
// (<station> is the broker URL's path, <TAG> four hex digits):
//
//   telquin/<station>/<TAG>          out, retained  the tag's last packet, a JSON record
//                                                   (with its name, unit and scaled value
//                                                   where the catalogue names the tag)
//   telquin/<station>/<TAG>/alarm    out, retained  the tag's alarms: {"problem":true,
//                                                   "active":["high"],...} and the last change
//   telquin/<station>/monitor        out, retained  "online"; the will says "offline"
//   telquin/<station>/<TAG>/set      in             a command (command.h)
//   telquin/<station>/<TAG>/result   out            its result: {"command":..,"result":..} or {"error":..},
//                                                   <TAG> as the command's topic wrote it
//   telquin/<station>/result         out            {"error":..,"topic":..} for a command to a level
//                                                   that is no tag
//   homeassistant/sensor/<id>_<TAG>/config                 out, retained  (--homeassistant) the value
//   homeassistant/binary_sensor/<id>_<TAG>_battery/config  out, retained  low battery, once reported
//   homeassistant/binary_sensor/<id>_<TAG>_error/config    out, retained  the error flag, once reported
//   homeassistant/binary_sensor/<id>_<TAG>_alarm/config    out, retained  a problem, once alarmed
//   homeassistant/status             in             "online": discovery is sent again,
//                                                   at most once every 5 seconds
//
// Discovery names each tag as the catalogue does, with its unit, device
// class and a measurement state class for a numeric value, and expires the
// value after the tag's StaleSeconds; a tag that carries no value is a
// timestamp sensor of its last packet. It is sent when a tag is first heard,
// again when the tag first reports a low battery or an error or first
// raises an alarm (the sensors that then begin), and for every tag when the
// catalogue changes.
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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/monitor/command.h"
#include "tools/monitor/format.h"
#include "packet/alarms.h"
#include "packet/record.h"
#include "mqtt/client.h"
#include "tools/monitor/meaning.h"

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
  std::string StationResult() const;            // telquin/<station>/result
  // Where a command on `topic` is answered: beside it, in the case it was
  // written in (.../00a1/set → .../00a1/result), so a client listening where
  // it wrote sees the answer; a level that is no tag gets its error on the
  // station's result topic; a topic that is no command's, nowhere.
  std::optional<std::string> ResultFor(const std::string& topic) const;
  std::string Alarm(std::uint16_t tag) const;   // telquin/<station>/<TAG>/alarm
  // The tag of a .../<TAG>/set topic of this station, or nullopt.
  std::optional<std::uint16_t> TagOfSet(const std::string& topic) const;
  // What the monitor has seen of a tag, for what discovery announces.
  struct Seen {
    enum class Shape { kNumber, kText, kEvent };  // a numeric value, text or bytes, none
    Shape shape = Shape::kNumber;
    bool battery_low = false;  // ever reported
    bool error = false;        // ever reported
    bool alarmed = false;      // ever raised an alarm
    bool operator==(const Seen&) const = default;
  };
  // Home Assistant's discovery messages of a tag (topic, payload): the
  // value, and a binary sensor for each of battery, error and alarm the tag
  // has shown. `meaning` may be null (a tag the catalogue does not name).
  std::vector<std::pair<std::string, std::string>> Discovery(std::uint16_t tag, const Seen& seen,
                                                             const packet::Meaning* meaning) const;
};

// What the monitor publishes for its records and alarms, decided without a
// broker (MqttOutput sends it; a test can read it).
class MqttMessages {
 public:
  MqttMessages(MqttTopics topics, bool homeassistant) : topics_(std::move(topics)), homeassistant_(homeassistant) {}

  const MqttTopics& Topics() const { return topics_; }
  // The record's retained state and, with Home Assistant, the tag's
  // discovery when it is first heard or shows something new.
  void Record(const Record& record, const TagMeaning* meaning, std::vector<mqtt::Message>& out);
  // The tag's retained alarm state after `change`, and discovery of its
  // problem sensor the first time.
  void Alarm(const packet::AlarmChange& change, const TagMeaning* meaning, std::vector<mqtt::Message>& out);
  // The catalogue changed: each heard tag's meaning anew, discovered again.
  void Remean(const std::function<const TagMeaning*(std::uint16_t)>& meaning_of, std::vector<mqtt::Message>& out);
  // Every heard tag's discovery (Home Assistant came online).
  void AllDiscovery(std::vector<mqtt::Message>& out) const;
  bool AnyHeard() const { return !tags_.empty(); }

 private:
  struct TagState {
    MqttTopics::Seen seen;
    std::optional<packet::Meaning> meaning;
    std::set<packet::AlarmKind> active;
  };
  void Discover(std::uint16_t tag, const TagState& state, std::vector<mqtt::Message>& out) const;

  MqttTopics topics_;
  bool homeassistant_;
  std::map<std::uint16_t, TagState> tags_;  // heard or alarmed
  std::unique_ptr<Format> json_ = MakeJsonFormat();
  std::string payload_;
  TimeStamps stamps_;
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

  void Publish(const Record& record, const TagMeaning* meaning);
  void Publish(const packet::AlarmChange& change, const TagMeaning* meaning);
  // The catalogue in force changed: discovery again with each tag's new meaning.
  void Remean(const std::function<const TagMeaning*(std::uint16_t)>& meaning_of);
  // Messages dropped: the broker away, or too slow to take them.
  std::uint64_t Dropped() const;
  // Whether a connection was ever made, and why the last attempt failed.
  bool EverConnected() const;
  std::string LastError() const;

  // Home Assistant's announcements repeat discovery no more often than this.
  static constexpr int kDiscoveryIntervalMs = 5000;

 private:
  MqttOutput(MqttTopics topics, bool homeassistant, CommandRunner run);
  void Send(std::vector<mqtt::Message>& messages);
  // Every heard tag's discovery, now or when the interval since the last
  // round has passed; a round already due covers any asked for meanwhile.
  void RequestDiscovery();
  void SendAllDiscovery();
  void OnCommand(const mqtt::Message& message);

  MqttTopics topics_;
  bool homeassistant_;
  CommandRunner run_;
  MqttMessages messages_;
  std::vector<mqtt::Message> outgoing_;  // reused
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
