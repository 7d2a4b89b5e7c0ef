// The monitor's MQTT output (topics and payloads in mqtt_output.h).
#include "tools/monitor/mqtt_output.h"

#include <glib.h>

#include <cmath>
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

// The loop reads the member `station`, as the parameter has been moved from. Each byte that is no
// ASCII letter or digit becomes an underscore: "north-1" gives the id "telquin_north_1".
MqttTopics::MqttTopics(std::string station_name) : station(std::move(station_name)), id("telquin_") {
  for (char c : station) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    id += plain ? c : '_';
  }
}

std::string MqttTopics::Tag(std::uint16_t tag) const { return "telquin/" + station + "/" + TagHex(tag); }
std::string MqttTopics::Availability() const { return "telquin/" + station + "/monitor"; }
std::string MqttTopics::SetFilter() const { return "telquin/" + station + "/+/set"; }
std::string MqttTopics::StationResult() const { return "telquin/" + station + "/result"; }
std::string MqttTopics::Alarm(std::uint16_t tag) const { return Tag(tag) + "/alarm"; }

// Where the answer to a command topic goes. For station S, telquin/S/00A1/set is answered on
// telquin/S/00A1/result, telquin/S/pump/set on telquin/S/result since "pump" is no tag, and a
// topic of another form gets no answer.
std::optional<std::string> MqttTopics::ResultFor(const std::string& topic) const {
  const std::string prefix = "telquin/" + station + "/";
  constexpr std::string_view kSet = "/set";
  // The size is tested first because prefix and suffix can share a slash: "telquin/S/set" starts
  // with the one and ends with the other, yet has no level between them, and the subtraction below
  // would wrap around.
  if (topic.size() < prefix.size() + kSet.size() || !topic.starts_with(prefix) || !topic.ends_with(kSet)) {
    return std::nullopt;
  }
  const std::string_view level(topic.data() + prefix.size(), topic.size() - prefix.size() - kSet.size());
  // The filter's "+" stands for exactly one level, so a further slash means the topic is none of
  // ours.
  if (level.find('/') != std::string_view::npos) return std::nullopt;
  if (!TagOfSet(topic)) return StationResult();
  // Cuts "set" and keeps the slash. The tag stays as the sender spelled it, so a command to 00a1
  // is answered under 00a1.
  return topic.substr(0, topic.size() - 3) + "result";
}

// Accepts exactly four hexadecimal digits and "/set" after the prefix, eight characters in all,
// with letters in either case.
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
    // Four digits fill at most 16 bits, so the cast below loses nothing: 00A1 runs through 0, 0,
    // 10 and 161.
    tag = tag * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(tag);
}

// Gives pairs of topic and JSON payload: one sensor for the value, and a binary sensor for each of
// low battery, error and alarm that the tag has shown.
std::vector<std::pair<std::string, std::string>> MqttTopics::Discovery(std::uint16_t tag, const Seen& seen,
                                                                      const packet::Meaning* meaning) const {
  const std::string hex = TagHex(tag);
  // Topics and unique ids are built from the station's id and the tag's hex, not from the
  // catalogue's name, so a renamed tag remains the same entity.
  const std::string object = id + "_" + hex;
  // People know the tag by the catalogue's name; the hex where it has none.
  const std::string label = meaning && meaning->name && !meaning->name->empty() ? *meaning->name : hex;
  // What they share: availability and the station as the device.
  const std::string common = ",\"availability_topic\":" + Quoted(Availability()) +
                             ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\""
                             ",\"device\":{\"identifiers\":[" + Quoted(id) + "],\"name\":" +
                             Quoted("Telquin " + station) +
                             ",\"manufacturer\":\"Telquin\",\"model\":\"Base station\"}}";
  const std::string state = ",\"state_topic\":" + Quoted(Tag(tag));

  std::string value = "{\"unique_id\":" + Quoted(object + "_value");
  switch (seen.shape) {
    case Seen::Shape::kNumber:
      // A measurement with a unit: Home Assistant graphs it and keeps its
      // long-term statistics. The scaled value where the catalogue gives one.
      value += ",\"name\":" + Quoted(label) +
               ",\"value_template\":\"{{ value_json.scaled if value_json.scaled is defined else value_json.value }}\""
               ",\"state_class\":\"measurement\"";
      // The unit and the catalogue's device class go to numbers only; the other shapes leave them
      // out.
      if (meaning && meaning->unit && !meaning->unit->empty()) value += ",\"unit_of_measurement\":" + Quoted(*meaning->unit);
      if (meaning && meaning->device_class && !meaning->device_class->empty()) {
        value += ",\"device_class\":" + Quoted(*meaning->device_class);
      }
      break;
    case Seen::Shape::kText:
      value += ",\"name\":" + Quoted(label) + ",\"value_template\":\"{{ value_json.value }}\"";
      break;
    case Seen::Shape::kEvent:
      // No value to show: when the tag last spoke, which a value sensor
      // would render as "None".
      value += ",\"name\":" + Quoted(label + " last seen") +
               ",\"device_class\":\"timestamp\",\"value_template\":\"{{ value_json.time }}\"";
      break;
  }
  // A device silent beyond its StaleSeconds shows unavailable, not its last value for ever.
  if (meaning && meaning->stale_seconds && *meaning->stale_seconds > 0) {
    // Rounded up, so that half a second gives 1 and not 0. The cap of 1e9 keeps the cast within
    // range.
    value += ",\"expire_after\":" + std::to_string(static_cast<long long>(std::ceil(std::min(*meaning->stale_seconds, 1e9))));
  }
  // `common` ends with the brace that closes the whole object, so it has to come last here and in
  // the binary sensors.
  value += state + ",\"json_attributes_topic\":" + Quoted(Tag(tag)) + common;

  std::vector<std::pair<std::string, std::string>> messages = {
      {"homeassistant/sensor/" + object + "/config", std::move(value)}};
  // A problem-like binary sensor of the tag: its name, object suffix,
  // device class, the record's member that says ON, and where its state is.
  auto binary_sensor = [&](const char* suffix, const std::string& name, const char* device_class,
                           const char* member, const std::string& where) {
    // The template yields OFF when the member is false or absent, so each announcement needs only
    // the name of the member that turns it on.
    messages.emplace_back("homeassistant/binary_sensor/" + object + "_" + suffix + "/config",
                          "{\"name\":" + Quoted(label + " " + name) + ",\"unique_id\":" +
                              Quoted(object + "_" + suffix) + ",\"device_class\":\"" + device_class +
                              "\",\"value_template\":\"{{ 'ON' if value_json." + member + " else 'OFF' }}\"" +
                              where + common);
  };
  if (seen.battery_low) binary_sensor("battery", "battery low", "battery", "battery_low", state);
  if (seen.error) binary_sensor("error", "error", "problem", "error", state);
  if (seen.alarmed) {
    // The alarm sensor reads the tag's alarm topic, because the member `problem` is in the payload
    // Alarm writes and not in the packet's record.
    binary_sensor("alarm", "alarm", "problem", "problem",
                  ",\"state_topic\":" + Quoted(Alarm(tag)) + ",\"json_attributes_topic\":" + Quoted(Alarm(tag)));
  }
  return messages;
}

// Appends to `out` without clearing it, so a caller can gather a record and its announcement, or
// those of many tags, in one list. Without Home Assistant it adds nothing.
void MqttMessages::Discover(std::uint16_t tag, const TagState& state, std::vector<mqtt::Message>& out) const {
  if (!homeassistant_) return;
  for (auto& [topic, payload] : topics_.Discovery(tag, state.seen, state.meaning ? &*state.meaning : nullptr)) {
    out.push_back(mqtt::MakeMessage(std::move(topic), Bytes(payload), 1, true));
  }
}

// Turns a packet into its retained record and, when the tag is new or shows something new, the
// announcements that go with it. The JSON is the same as the json output format writes.
void MqttMessages::Record(const monitor::Record& record, const TagMeaning* meaning, std::vector<mqtt::Message>& out) {
  payload_.clear();
  json_->Packet(record, meaning, payload_);
  // The JSON format ends each record with a line break, which a message payload does not need.
  if (!payload_.empty() && payload_.back() == '\n') payload_.pop_back();
  out.push_back(mqtt::MakeMessage(topics_.Tag(record.tag), Bytes(payload_), 0, true));

  const auto [it, first] = tags_.try_emplace(record.tag);
  TagState& state = it->second;
  MqttTopics::Seen seen = state.seen;
  const bool number = record.value.kind == Kind::kInteger || record.value.kind == Kind::kFloat;
  // The shape follows the latest record: a tag that first came without a value and now sends a
  // number is announced again, as a measurement.
  seen.shape = number ? MqttTopics::Seen::Shape::kNumber
               : record.value.kind == Kind::kNone ? MqttTopics::Seen::Shape::kEvent
                                                  : MqttTopics::Seen::Shape::kText;
  // The flags stay set once seen. A battery replaced later turns its sensor OFF but does not take
  // the sensor out of the announcements.
  seen.battery_low = seen.battery_low || record.battery_low;
  seen.error = seen.error || record.error;
  // A tag that is new here is announced even if what it shows equals the defaults. After that only
  // a change is, so a steady stream of readings sends no discovery messages.
  if (first || seen != state.seen) {
    // Stored before Discover, which builds the announcement from `state` and not from the local
    // copy.
    state.seen = seen;
    // Copied, because the cached meaning lasts only until the next Refresh. Later catalogue
    // changes arrive through Remean.
    if (first && meaning) state.meaning = meaning->meaning;
    Discover(record.tag, state, out);
  }
}

// Keeps the kinds in force for each tag, so one message tells both the latest change and the
// overall state. With two kinds raised and one of them cleared, `problem` stays true and `active`
// names the other.
void MqttMessages::Alarm(const packet::AlarmChange& change, const TagMeaning* meaning, std::vector<mqtt::Message>& out) {
  const auto [it, first] = tags_.try_emplace(change.tag);
  TagState& state = it->second;
  if (first && meaning) state.meaning = meaning->meaning;
  if (change.raised) {
    state.active.insert(change.kind);
  } else {
    state.active.erase(change.kind);
  }
  std::string text = state.active.empty() ? "{\"problem\":false,\"active\":[" : "{\"problem\":true,\"active\":[";
  for (packet::AlarmKind kind : state.active) {
    // A quoted name ends in a quotation mark, so a bracket at the end can only mean that the list
    // is still empty.
    if (text.back() != '[') text += ',';
    text += Quoted(packet::AlarmKindName(kind));
  }
  text += "],\"alarm\":";
  text += Quoted(packet::AlarmKindName(change.kind));
  text += change.raised ? ",\"state\":\"raised\",\"time\":\"" : ",\"state\":\"cleared\",\"time\":\"";
  stamps_.Append(change.time, text);
  text += "\",\"value\":";
  const std::size_t digits = text.size();
  AppendScaled(change.value, meaning ? meaning->meaning : packet::Meaning{}, text);
  // AppendScaled adds nothing for a value that is not finite, and the JSON still needs one after
  // the colon.
  if (text.size() == digits) text += "null";
  text += '}';
  // An alarm must not be lost to a full queue as a reading may be.
  out.push_back(Kept(topics_.Alarm(change.tag), text, true));
  // The alarm sensor is announced at the tag's first raised alarm; a clearing alone does not bring
  // it in. The state sent just before is retained, so a subscriber that comes after the
  // announcement still gets it.
  if (!state.seen.alarmed && change.raised) {
    state.seen.alarmed = true;
    Discover(change.tag, state, out);
  }
}

// After a catalogue change: asks for the meaning of each tag heard so far and announces them all
// again. A tag the catalogue no longer names loses its old meaning and goes back to its hex as
// label.
void MqttMessages::Remean(const std::function<const TagMeaning*(std::uint16_t)>& meaning_of,
                          std::vector<mqtt::Message>& out) {
  for (auto& [tag, state] : tags_) {
    const TagMeaning* meaning = meaning_of(tag);
    state.meaning = meaning ? std::optional<packet::Meaning>(meaning->meaning) : std::nullopt;
    Discover(tag, state, out);
  }
}

void MqttMessages::AllDiscovery(std::vector<mqtt::Message>& out) const {
  for (const auto& [tag, state] : tags_) Discover(tag, state, out);
}

// `topics` is copied into topics_ and then moved into messages_. Members are initialised in the
// order the class declares them, so topics_ has to be declared before messages_.
MqttOutput::MqttOutput(MqttTopics topics, bool homeassistant, CommandRunner run)
    : topics_(topics), homeassistant_(homeassistant), run_(std::move(run)), messages_(std::move(topics), homeassistant) {}

// Returns null with `error` for the caller when the client does not start. The station's name is
// the path of the broker's address.
std::unique_ptr<MqttOutput> MqttOutput::Start(mqtt::Settings settings, bool homeassistant, CommandRunner run,
                                              std::string& error) {
  std::unique_ptr<MqttOutput> output(new MqttOutput(MqttTopics(settings.broker.path), homeassistant, std::move(run)));
  // The will is what the broker publishes itself when the connection breaks without a goodbye. It
  // uses the topic of the "online" message, so the retained state turns to offline even after a
  // crash.
  settings.will = mqtt::MakeMessage(output->topics_.Availability(), Bytes("offline"), 1, true);
  // Taken now, because the settings are moved into the client on the next line.
  const std::string url = settings.broker.ToString();
  output->client_ = mqtt::Client::Start(std::move(settings), error);
  if (!output->client_) return nullptr;

  // Handlers run on this thread, while it processes its messages.
  output->context_ = g_main_context_ref_thread_default();
  GMainContext* context = output->context_;
  // The handlers hold a plain pointer. It stays good when the unique_ptr is handed on, since the
  // object does not move, and Close, which the destructor calls too, ends the handlers before the
  // object goes.
  MqttOutput* self = output.get();
  output->client_->OnStateChange(context, [self, url](bool connected, const std::string& reason) {
    if (connected) {
      // Forgotten on success, so the same reason is reported again if the connection fails anew.
      self->last_reported_.clear();
      std::fprintf(stderr, "telquin-monitor: MQTT: connected to %s\n", url.c_str());
      // A broker that restarted has lost the retained state: say it again.
      self->client_->Publish(Kept(self->topics_.Availability(), "online", true));
      if (self->homeassistant_) self->RequestDiscovery();
    } else if (!reason.empty() && reason != self->last_reported_) {
      // Every attempt fails the same way while a broker is away: said once.
      self->last_reported_ = reason;
      // "lost" if there has been a connection before, "cannot reach" if there has not.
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

// Can be called more than once; later calls find no client and return. The offline message is sent
// explicitly because a broker discards the will after an orderly disconnect.
void MqttOutput::Close() {
  if (!client_) return;
  client_->Publish(Kept(topics_.Availability(), "offline", true));
  // The client waits a moment for what it holds to go out as it stops, and
  // counts what could not; no handler of it runs after this.
  client_->Close();
  // Read after the client has closed, when the count includes what could not go out, and before it
  // is released. Dropped, EverConnected and LastError answer from these copies afterwards.
  dropped_ = client_->Dropped();
  ever_connected_ = client_->Connections() > 0;
  last_error_ = client_->LastError();
  client_.reset();
}

// Close comes first, since a handler could still set the timer. The timer's callback holds `this`,
// so a waiting one is destroyed here, and the context is let go last.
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

// Sends all announcements at once if the interval since the last time has passed, else sets one
// timer for the rest of it. Requests made while the timer waits are covered by it, so reconnects
// and Home Assistant restarts in quick succession cause one round.
void MqttOutput::RequestDiscovery() {
  if (discovery_due_) return;
  const std::int64_t now = g_get_monotonic_time();
  const std::int64_t interval_us = std::int64_t{kDiscoveryIntervalMs} * 1000;
  // Zero means that no round has been sent yet.
  if (last_discovery_us_ == 0 || now - last_discovery_us_ >= interval_us) {
    SendAllDiscovery();
    return;
  }
  // The added millisecond makes up for the division, which rounds down: with 2500 microseconds
  // left the timer is set to 3 ms and not 2, which would end before the interval does.
  discovery_due_ = g_timeout_source_new(static_cast<guint>((last_discovery_us_ + interval_us - now) / 1000 + 1));
  g_source_set_callback(
      discovery_due_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MqttOutput*>(data);
        // Drops the reference kept since the timer was made; returning G_SOURCE_REMOVE takes it
        // out of the context. The pointer is null before sending, so a later request can set a new
        // timer.
        g_source_unref(self->discovery_due_);
        self->discovery_due_ = nullptr;
        self->SendAllDiscovery();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Attached to the context Start took, so the callback runs where the client's handlers do.
  g_source_attach(discovery_due_, context_);
}

void MqttOutput::SendAllDiscovery() {
  if (!messages_.AnyHeard()) return;  // nothing announced: the interval has not begun
  last_discovery_us_ = g_get_monotonic_time();
  outgoing_.clear();
  messages_.AllDiscovery(outgoing_);
  Send(outgoing_);
}

// Needs a running client, so nothing may be published after Close. The messages are moved out, and
// the emptied vector keeps its memory for the next packet.
void MqttOutput::Send(std::vector<mqtt::Message>& messages) {
  for (mqtt::Message& message : messages) client_->Publish(std::move(message));
  messages.clear();
}

void MqttOutput::Publish(const Record& record, const TagMeaning* meaning) {
  outgoing_.clear();
  messages_.Record(record, meaning, outgoing_);
  Send(outgoing_);
}

void MqttOutput::Publish(const packet::AlarmChange& change, const TagMeaning* meaning) {
  outgoing_.clear();
  messages_.Alarm(change, meaning, outgoing_);
  Send(outgoing_);
}

// Sends at once, without waiting for the interval of RequestDiscovery or starting a new one.
void MqttOutput::Remean(const std::function<const TagMeaning*(std::uint16_t)>& meaning_of) {
  outgoing_.clear();
  messages_.Remean(meaning_of, outgoing_);
  Send(outgoing_);
}

std::uint64_t MqttOutput::Dropped() const { return client_ ? client_->Dropped() : dropped_; }

// A bad payload gets an error record on the result topic, never more.
void MqttOutput::OnCommand(const mqtt::Message& message) {
  const auto answer_on = topics_.ResultFor(message.topic);
  // No answer at all to a topic outside the station's command form.
  if (!answer_on) return;
  std::string result;
  if (const auto tag = topics_.TagOfSet(message.topic)) {
    std::string error;
    const auto command = DecodeCommand(message.Text(), error);
    // The runner returns bare JSON members without braces, set in after the command's own. A
    // payload that does not decode never reaches it and gets the decoder's error instead.
    result = command ? "{\"command\":" + EncodeCommand(*command) + "," + run_(*tag, *command) + "}"
                     : "{\"error\":" + Quoted(error) + "}";
  } else {
    // The topic is outside input: quoted, cut short.
    result = "{\"error\":" +
             Quoted("not a tag: commands go to telquin/" + topics_.station +
                    "/TAG/set, TAG four hexadecimal digits such as 00A1") +
             ",\"topic\":" + Quoted(message.topic.substr(0, 200)) + "}";
  }
  // Not retained, so a client that subscribes later does not take an old result for the answer to
  // its own command.
  client_->Publish(Kept(*answer_on, result, false));
}

}  // namespace monitor
