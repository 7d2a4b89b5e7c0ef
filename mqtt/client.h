#pragma once
// Our one wrapper of libmosquitto (MQTT 5). One Client is one broker
// connection with a network thread of its own:
//   - it connects at Start and reconnects by itself, backing off from
//     Settings::retry_min_ms to retry_max_ms (a timer of ours on the network
//     thread; libmosquitto's own back-off only runs in its own loop);
//   - publishing while disconnected keeps messages in a bounded queue, sent
//     in order on the next connection; when it is full the oldest message is
//     dropped and counted (Dropped);
//   - subscriptions are made again after every reconnect;
//   - received messages reach their handler on the GLib context given with
//     the subscription, never on the network thread unless asked for: the
//     network thread never calls into the host.
// TLS verifies the broker's certificate and host name unless nothing at all
// is configured to verify against (then the system's CA folder is used).
// Passwords come from a file or the environment (SettingsFromEnvironment),
// never from a URL or a command line, and are never logged.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/url.h"

namespace mqtt {

struct Message {
  std::string topic;
  std::vector<std::uint8_t> payload;
  int qos = 0;  // 0, 1 or 2
  bool retain = false;
  // MQTT 5 properties; empty ones are not sent.
  std::string response_topic;
  std::vector<std::uint8_t> correlation;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> user_properties;

  std::string Text() const { return {payload.begin(), payload.end()}; }
};

inline Message MakeMessage(std::string topic, std::vector<std::uint8_t> payload, int qos = 0, bool retain = false) {
  Message message;
  message.topic = std::move(topic);
  message.payload = std::move(payload);
  message.qos = qos;
  message.retain = retain;
  return message;
}

struct Settings {
  Url broker;                  // only scheme, user, host and port are used here
  std::string client_id;       // empty: "telquin-" and random hex digits
  std::string ca_file;         // TLS: trusted CAs (PEM); with ca_path empty too, /etc/ssl/certs
  std::string ca_path;
  std::string cert_file;       // TLS: the client's own certificate and key, both or neither
  std::string key_file;
  std::optional<std::string> password;  // sent with broker.user
  std::optional<Message> will;          // published by the broker if we vanish
  int keepalive_s = 30;
  std::size_t queue_limit = 10000;      // messages kept while disconnected
  int retry_min_ms = 250;
  int retry_max_ms = 10000;
  int connect_timeout_ms = 10000;       // an attempt without CONNACK by then is dropped and retried
};

// Completes `settings` from the environment:
//   TELQUIN_MQTT_CAFILE, TELQUIN_MQTT_CAPATH   trusted CAs for mqtts://
//   TELQUIN_MQTT_CERT, TELQUIN_MQTT_KEY        the client's certificate and key
//   TELQUIN_MQTT_PASSWORD_FILE                 the password: the file's first line
//   TELQUIN_MQTT_PASSWORD                      the password itself (the file wins)
// Returns false and a sentence in `error` (naming the variable, never a
// secret) when a password file cannot be read or only one of CERT and KEY is
// set. Any thread.
bool SettingsFromEnvironment(Settings& settings, std::string& error);

class Client {
 public:
  using MessageHandler = std::function<void(const Message&)>;
  // connected, and when not, why the last attempt failed ("" while trying).
  using StateHandler = std::function<void(bool connected, const std::string& reason)>;

  // Starts the network thread, which connects at once. Returns nullptr and a
  // sentence in `error` when the settings cannot work (a TLS file that cannot
  // be read, an invalid will topic); an unreachable broker is not an error
  // here but a state (WaitConnected, LastError). Any thread.
  static std::unique_ptr<Client> Start(Settings settings, std::string& error);

  // Disconnects cleanly (the broker then drops the will: publish what the
  // will would have said first) and stops the network thread. When it
  // returns no handler of this client runs any more. Any thread; from inside
  // a handler of this client too.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks the calling thread until connected, an attempt fails (LastError
  // says why) or `timeout_ms` passed; true when connected. Any thread but
  // the network thread.
  bool WaitConnected(int timeout_ms);
  bool Connected() const;
  // Why the last connection attempt failed or the connection was lost, as a
  // sentence ("connection refused", "TLS: certificate verify failed", "not
  // authorised"); "" while connected. Any thread.
  std::string LastError() const;
  const std::string& ClientId() const;
  // Connections made since Start: a handler on the network thread that sees
  // a retained message can tell which connection brought it. Any thread.
  std::uint64_t Connections() const;
  // Messages dropped from the full queue since Start. Any thread.
  std::uint64_t Dropped() const;

  // Sends `message`, or queues it while disconnected. Returns false only for
  // a message that can never be sent (an invalid topic, qos outside 0..2).
  // Any thread.
  bool Publish(const Message& message);

  // Calls `handler` with every message whose topic matches `filter` (MQTT
  // wildcards allowed), on `context` (an attached idle source: it runs when
  // that context's thread next iterates it), or on the network thread when
  // `context` is nullptr, where the handler must neither block nor call into
  // the host. Returns an id for Unsubscribe, or 0 for an invalid filter.
  // Any thread.
  int Subscribe(const std::string& filter, int qos, GMainContext* context, MessageHandler handler);
  void Unsubscribe(int id);

  // Calls `handler` on `context` at every connect and disconnect. Any thread.
  void OnStateChange(GMainContext* context, StateHandler handler);

  // MQTT 5 request/response. The reply topic is subscribed on every connect
  // and given as the response topic of each Request; set it before the
  // first Request.
  void SetReplyTopic(const std::string& topic);
  // Publishes `request` with the reply topic and fresh correlation data and
  // blocks the calling thread until the answer arrives, `timeout_ms` passes,
  // the connection drops or CancelRequests is called; nullopt but for the
  // answer. With `epoch` (from CancelEpoch), a CancelRequests since that
  // reading fails it at once too, so a caller that checked its peer before
  // asking cannot miss a cancellation made in between. Not on the network
  // thread.
  std::optional<Message> Request(Message request, int timeout_ms,
                                 std::optional<std::uint64_t> epoch = std::nullopt);
  // Ends every waiting Request at once with nullopt. Any thread.
  void CancelRequests();
  // How many times CancelRequests has been called. Any thread.
  std::uint64_t CancelEpoch() const;
  // Publishes `reply` to the response topic of `request`, with its
  // correlation data; false when the request asked for no answer. Any thread.
  bool Reply(const Message& request, Message reply);

  struct Impl;  // internal

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
