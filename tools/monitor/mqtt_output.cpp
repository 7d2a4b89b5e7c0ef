// The monitor's MQTT output (topics and payloads in mqtt_output.h).
#include "tools/monitor/mqtt_output.h"

#include <glib.h>

#include <cstdio>

namespace monitor {

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The monitor's online and offline, and command results: never dropped for
// lack of room, as the packets' records may be.
mqtt::Message Kept(std::string topic, const std::string& text, bool retain) {
  mqtt::Message message = mqtt::MakeMessage(std::move(topic), Bytes(text), 1, retain);
  message.droppable = false;
  return message;
}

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
std::string MqttTopics::Availability() const { return "telquin/" + station + "/monitor"; }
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
                             ",\"availability_topic\":" + Quoted(Availability()) +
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
  settings.will = mqtt::MakeMessage(output->topics_.Availability(), Bytes("offline"), 1, true);
  const std::string url = settings.broker.ToString();
  output->client_ = mqtt::Client::Start(std::move(settings), error);
  if (!output->client_) return nullptr;

  // Handlers run on this thread, while it processes its messages.
  output->context_ = g_main_context_ref_thread_default();
  GMainContext* context = output->context_;
  MqttOutput* self = output.get();
  output->client_->OnStateChange(context, [self, url](bool connected, const std::string& reason) {
    if (connected) {
      self->last_reported_.clear();
      std::fprintf(stderr, "telquin-monitor: MQTT: connected to %s\n", url.c_str());
      // A broker that restarted has lost the retained state: say it again.
      self->client_->Publish(Kept(self->topics_.Availability(), "online", true));
      if (self->homeassistant_) self->RequestDiscovery();
    } else if (!reason.empty() && reason != self->last_reported_) {
      // Every attempt fails the same way while a broker is away: said once.
      self->last_reported_ = reason;
      std::fprintf(stderr, "telquin-monitor: MQTT: %s %s: %s; retrying\n",
                   self->client_->Connections() ? "lost" : "cannot reach", url.c_str(), reason.c_str());
    }
  });
  output->client_->Subscribe(output->topics_.SetFilter(), 1, context,
                             [self](const mqtt::Message& message) { self->OnCommand(message); });
  if (homeassistant) {
    // Only the word "online" matters here: a flood of anything larger is
    // refused before it is copied.
    mqtt::SubscriptionLimits limits;
    limits.max_payload = 64;
    limits.max_waiting = 100;
    output->client_->Subscribe(
        "homeassistant/status", 1, context,
        [self](const mqtt::Message& message) {
          if (message.Text() == "online") self->RequestDiscovery();
        },
        limits);
  }
  return output;
}

void MqttOutput::Close() {
  if (!client_) return;
  client_->Publish(Kept(topics_.Availability(), "offline", true));
  // The client waits a moment for what it holds to go out as it stops, and
  // counts what could not; no handler of it runs after this.
  client_->Close();
  dropped_ = client_->Dropped();
  ever_connected_ = client_->Connections() > 0;
  last_error_ = client_->LastError();
  client_.reset();
}

MqttOutput::~MqttOutput() {
  Close();
  if (discovery_due_) {
    g_source_destroy(discovery_due_);
    g_source_unref(discovery_due_);
  }
  if (context_) g_main_context_unref(context_);
}

bool MqttOutput::EverConnected() const { return client_ ? client_->Connections() > 0 : ever_connected_; }
std::string MqttOutput::LastError() const { return client_ ? client_->LastError() : last_error_; }

void MqttOutput::RequestDiscovery() {
  if (discovery_due_) return;
  const std::int64_t now = g_get_monotonic_time();
  const std::int64_t interval_us = std::int64_t{kDiscoveryIntervalMs} * 1000;
  if (last_discovery_us_ == 0 || now - last_discovery_us_ >= interval_us) {
    SendAllDiscovery();
    return;
  }
  discovery_due_ = g_timeout_source_new(static_cast<guint>((last_discovery_us_ + interval_us - now) / 1000 + 1));
  g_source_set_callback(
      discovery_due_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MqttOutput*>(data);
        g_source_unref(self->discovery_due_);
        self->discovery_due_ = nullptr;
        self->SendAllDiscovery();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(discovery_due_, context_);
}

void MqttOutput::SendAllDiscovery() {
  if (heard_.empty()) return;  // nothing announced: the interval has not begun
  last_discovery_us_ = g_get_monotonic_time();
  for (std::uint16_t tag : heard_) SendDiscovery(tag);
}

void MqttOutput::Publish(const Record& record) {
  payload_.clear();
  json_->Packet(record, payload_);
  if (!payload_.empty() && payload_.back() == '\n') payload_.pop_back();
  client_->Publish(mqtt::MakeMessage(topics_.Tag(record.tag), Bytes(payload_), 0, true));
  if (heard_.insert(record.tag).second && homeassistant_) SendDiscovery(record.tag);
}

std::uint64_t MqttOutput::Dropped() const { return client_ ? client_->Dropped() : dropped_; }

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
  client_->Publish(Kept(topics_.Result(*tag), result, false));
}

}  // namespace monitor
