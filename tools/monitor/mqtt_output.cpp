// The monitor's MQTT output (topics and payloads in mqtt_output.h).
#include "tools/monitor/mqtt_output.h"

#include <glib.h>

#include <cstdio>

namespace monitor {

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string TagHex(std::uint16_t tag) {
  std::string out;
  AppendTagHex(tag, out);
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(text, out);
  return out;
}

}  // namespace

MqttTopics::MqttTopics(std::string station_name) : station(std::move(station_name)), id("telquin_") {
  for (char c : station) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    id += plain ? c : '_';
  }
}

std::string MqttTopics::Tag(std::uint16_t tag) const { return "telquin/" + station + "/" + TagHex(tag); }
std::string MqttTopics::Status() const { return "telquin/" + station + "/status"; }
std::string MqttTopics::SetFilter() const { return "telquin/" + station + "/+/set"; }
std::string MqttTopics::Result(std::uint16_t tag) const { return Tag(tag) + "/result"; }

std::optional<std::uint16_t> MqttTopics::TagOfSet(const std::string& topic) const {
  const std::string prefix = "telquin/" + station + "/";
  if (topic.size() != prefix.size() + 8 || topic.compare(0, prefix.size(), prefix) != 0 ||
      topic.compare(prefix.size() + 4, 4, "/set") != 0) {
    return std::nullopt;
  }
  unsigned tag = 0;
  for (std::size_t i = prefix.size(); i < prefix.size() + 4; ++i) {
    const char c = topic[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    tag = tag * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(tag);
}

std::vector<std::pair<std::string, std::string>> MqttTopics::Discovery(std::uint16_t tag) const {
  const std::string hex = TagHex(tag);
  const std::string object = id + "_" + hex;
  // What the three share: where the state is, availability, the station as the device.
  const std::string common = ",\"state_topic\":" + Quoted(Tag(tag)) +
                             ",\"availability_topic\":" + Quoted(Status()) +
                             ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\""
                             ",\"device\":{\"identifiers\":[" + Quoted(id) + "],\"name\":" +
                             Quoted("Telquin " + station) +
                             ",\"manufacturer\":\"Telquin\",\"model\":\"Base station\"}}";
  return {
      {"homeassistant/sensor/" + object + "/config",
       "{\"name\":" + Quoted(hex + " value") + ",\"unique_id\":" + Quoted(object + "_value") +
           ",\"value_template\":\"{{ value_json.value }}\",\"json_attributes_topic\":" + Quoted(Tag(tag)) + common},
      {"homeassistant/binary_sensor/" + object + "_battery/config",
       "{\"name\":" + Quoted(hex + " battery low") + ",\"unique_id\":" + Quoted(object + "_battery") +
           ",\"device_class\":\"battery\","
           "\"value_template\":\"{{ 'ON' if value_json.battery_low else 'OFF' }}\"" + common},
      {"homeassistant/binary_sensor/" + object + "_error/config",
       "{\"name\":" + Quoted(hex + " error") + ",\"unique_id\":" + Quoted(object + "_error") +
           ",\"device_class\":\"problem\","
           "\"value_template\":\"{{ 'ON' if value_json.error else 'OFF' }}\"" + common},
  };
}

MqttOutput::MqttOutput(MqttTopics topics, bool homeassistant, CommandRunner run)
    : topics_(std::move(topics)), homeassistant_(homeassistant), run_(std::move(run)) {}

std::unique_ptr<MqttOutput> MqttOutput::Start(mqtt::Settings settings, bool homeassistant, CommandRunner run,
                                              std::string& error) {
  std::unique_ptr<MqttOutput> output(new MqttOutput(MqttTopics(settings.broker.path), homeassistant, std::move(run)));
  settings.will = mqtt::MakeMessage(output->topics_.Status(), Bytes("offline"), 1, true);
  const std::string url = settings.broker.ToString();
  output->client_ = mqtt::Client::Start(std::move(settings), error);
  if (!output->client_) return nullptr;

  // Handlers run on this thread, while it processes its messages.
  GMainContext* context = g_main_context_ref_thread_default();
  MqttOutput* self = output.get();
  output->client_->OnStateChange(context, [self, url](bool connected, const std::string& reason) {
    if (connected) {
      std::fprintf(stderr, "telquin-monitor: MQTT: connected to %s\n", url.c_str());
      // A broker that restarted has lost the retained state: say it again.
      self->client_->Publish(mqtt::MakeMessage(self->topics_.Status(), Bytes("online"), 1, true));
      if (self->homeassistant_) {
        for (std::uint16_t tag : self->heard_) self->SendDiscovery(tag);
      }
    } else if (!reason.empty()) {
      std::fprintf(stderr, "telquin-monitor: MQTT: %s: %s; retrying\n", url.c_str(), reason.c_str());
    }
  });
  output->client_->Subscribe(output->topics_.SetFilter(), 1, context,
                             [self](const mqtt::Message& message) { self->OnCommand(message); });
  if (homeassistant) {
    output->client_->Subscribe("homeassistant/status", 1, context, [self](const mqtt::Message& message) {
      if (message.Text() != "online") return;
      for (std::uint16_t tag : self->heard_) self->SendDiscovery(tag);
    });
  }
  g_main_context_unref(context);
  return output;
}

MqttOutput::~MqttOutput() {
  if (client_) client_->Publish(mqtt::MakeMessage(topics_.Status(), Bytes("offline"), 1, true));
}

void MqttOutput::Publish(const Record& record) {
  payload_.clear();
  json_->Packet(record, payload_);
  if (!payload_.empty() && payload_.back() == '\n') payload_.pop_back();
  client_->Publish(mqtt::MakeMessage(topics_.Tag(record.tag), Bytes(payload_), 0, true));
  if (heard_.insert(record.tag).second && homeassistant_) SendDiscovery(record.tag);
}

std::uint64_t MqttOutput::Dropped() const { return client_ ? client_->Dropped() : 0; }

void MqttOutput::SendDiscovery(std::uint16_t tag) {
  for (const auto& [topic, payload] : topics_.Discovery(tag)) {
    client_->Publish(mqtt::MakeMessage(topic, Bytes(payload), 1, true));
  }
}

// A bad payload gets an error record on the result topic, never more.
void MqttOutput::OnCommand(const mqtt::Message& message) {
  const auto tag = topics_.TagOfSet(message.topic);
  if (!tag) return;
  std::string error;
  const auto command = DecodeCommand(message.Text(), error);
  std::string result = command ? "{\"command\":" + EncodeCommand(*command) + "," + run_(*tag, *command) + "}"
                               : "{\"error\":" + Quoted(error) + "}";
  client_->Publish(mqtt::MakeMessage(topics_.Result(*tag), Bytes(result), 1, false));
}

}  // namespace monitor
