#pragma once
// Our one wrapper of libmosquitto (MQTT 5). One Client is one broker
// connection with a network thread of its own:
//   - it connects at Start and reconnects by itself, backing off from
//     Settings::retry_min_ms to retry_max_ms (a timer of ours on the network
//     thread; libmosquitto's own back-off only runs in its own loop); every
//     failed attempt reaches the state handlers with its reason, the first
//     ones included;
//   - what it hands to libmosquitto is bounded (Settings::inflight_limit):
//     past that, and while disconnected, messages wait in a bounded queue of
//     ours, sent in order; when it is full the oldest droppable message goes
//     and is counted (Stats). Messages marked not droppable (status, answers,
//     requests) are never dropped for lack of room;
//   - subscriptions are made again after every reconnect; a subscription
//     bounds the payload it takes and what may wait for its context, and
//     refuses the rest on the network thread, counted, before copying it;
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
  // false: a message the receiver must not miss (a status, an answer, a
  // request), kept past the queue's limits; they are few by nature. true:
  // data, whose oldest is dropped and counted when the queue is full.
  bool droppable = true;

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
  // Messages handed to libmosquitto and not yet written (QoS 0) or
  // acknowledged (QoS 1 and 2), and their topic and payload bytes: beyond
  // either, messages wait in our queue. A stalled broker then costs at most
  // these plus the queue's limits. A single message larger than the byte
  // limit still goes when nothing else is in flight.
  std::size_t inflight_limit = 1000;
  std::size_t inflight_bytes_limit = std::size_t{4} << 20;
  // Messages (and their topic and payload bytes) waiting in our queue: while
  // disconnected, or past the in-flight limits. 0 keeps nothing droppable.
  std::size_t queue_limit = 10000;
  std::size_t queue_bytes_limit = std::size_t{16} << 20;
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

// What became of a publication.
enum class PublishResult {
  kSent,     // handed to libmosquitto on a live connection
  kQueued,   // waiting in our queue (disconnected, or past the in-flight limits)
  kDropped,  // not kept: a droppable message larger than the queue, or queue_limit 0
  kInvalid,  // can never be sent: an invalid topic, qos outside 0..2
};
// "sent", "queued", "dropped: no room in the queue", "invalid topic or QoS".
const char* Describe(PublishResult result);

// What became of a Request. Converts to true when answered, and then reads
// as the answer (`if (!outcome) ...; outcome->payload`).
struct RequestOutcome {
  enum class Kind {
    kAnswered,      // `answer` holds the reply
    kTimedOut,      // no answer within the timeout
    kCancelled,     // CancelRequests (or a cancellation since the epoch given)
    kRefused,       // the broker refused the request or the reply topic; `reason` says why
    kNotConnected,  // no connection, no reply topic, or the connection dropped while waiting
  };
  Kind kind = Kind::kNotConnected;
  std::optional<Message> answer;
  // kRefused: the broker's reason as a sentence ("the broker refused
  // telquin/s3/call: not authorized"); otherwise empty.
  std::string reason;

  explicit operator bool() const { return kind == Kind::kAnswered; }
  const Message& operator*() const { return *answer; }
  const Message* operator->() const { return &*answer; }
  // "answered", "no answer within the timeout", "cancelled", the refusal's
  // reason, "not connected".
  std::string Text() const;
};

// What a subscription accepts; messages beyond are dropped on the network
// thread before being copied, and counted (Stats::incoming_refused).
struct SubscriptionLimits {
  std::size_t max_payload = std::size_t{1} << 20;        // bytes of one message's payload
  std::size_t max_waiting = 1000;                        // messages posted to its context, not yet handled
  std::size_t max_waiting_bytes = std::size_t{16} << 20;  // their payload bytes
};

// A client's counters and queues. Any thread reads them with Client::Stats.
struct ClientStats {
  std::uint64_t dropped = 0;           // droppable messages dropped: the queue full, or lost unwritten with a connection
  std::uint64_t refused = 0;           // publications the broker refused (a PUBACK with an error reason)
  std::uint64_t incoming_refused = 0;  // received messages over a subscription's limits, never handed on
  std::uint64_t stray_answers = 0;     // answers on the reply topic to no waiting request (late, or never asked)
  std::size_t queued = 0;              // waiting in our queue now
  std::size_t queued_bytes = 0;
  std::size_t inflight = 0;            // handed to libmosquitto, not yet written or acknowledged
  std::size_t inflight_bytes = 0;
};

class Client {
 public:
  using MessageHandler = std::function<void(const Message&)>;
  // connected, and when not, why the last attempt failed or the connection
  // was lost; called at every connection and at every failed attempt.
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
  // The same, leaving the client readable (Stats, Connections, LastError):
  // what could not go out counts as dropped. Calls after it publish nothing.
  // Any thread but a handler's.
  void Close();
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
  // Droppable messages dropped since Start (Stats().dropped). Any thread.
  std::uint64_t Dropped() const;
  ClientStats Stats() const;

  // Sends `message`, or queues it while disconnected or past the in-flight
  // limits (dropping the oldest droppable message when the queue is full).
  // Any thread.
  PublishResult Publish(const Message& message);

  // Calls `handler` with every message whose topic matches `filter` (MQTT
  // wildcards allowed), on `context` (an attached idle source: it runs when
  // that context's thread next iterates it), or on the network thread when
  // `context` is nullptr, where the handler must neither block nor call into
  // the host. Messages beyond `limits` are dropped and counted. Returns an
  // id for Unsubscribe, or 0 for an invalid filter. Any thread.
  int Subscribe(const std::string& filter, int qos, GMainContext* context, MessageHandler handler,
                SubscriptionLimits limits = {});
  void Unsubscribe(int id);
  // Why the broker refused subscription `id` on the current connection, as
  // a sentence ("the broker refused the subscription to telquin/s3/status:
  // not authorized"); "" while it is granted or not yet answered. Any thread.
  std::string SubscriptionError(int id) const;

  // Calls `handler` on `context` at every connect and disconnect (and every
  // failed attempt), when that context's thread next iterates it, so that a
  // state handler may call into the host. `context` must be given: a null
  // context means the network thread wherever this client takes one, and a
  // state handler never runs there. Any thread.
  void OnStateChange(GMainContext* context, StateHandler handler);

  // MQTT 5 request/response. The reply topic is subscribed on every connect
  // and given as the response topic of each Request; set it before the
  // first Request.
  void SetReplyTopic(const std::string& topic);
  // Publishes `request` with QoS 1 (never dropped), the reply topic and
  // fresh correlation data, and blocks the calling thread until the answer
  // arrives (kAnswered), `timeout_ms` passes (kTimedOut), the connection
  // drops (kNotConnected), CancelRequests is called (kCancelled), or the
  // broker refuses the request's publication or the reply topic's
  // subscription (kRefused at once, with the broker's reason). With `epoch`
  // (from CancelEpoch), a CancelRequests since that reading fails it at once
  // too, so a caller that checked its peer before asking cannot miss a
  // cancellation made in between. Not on the network thread.
  RequestOutcome Request(Message request, int timeout_ms, std::optional<std::uint64_t> epoch = std::nullopt);
  // Ends every waiting Request at once with kCancelled. Any thread.
  void CancelRequests();
  // How many times CancelRequests has been called. Any thread.
  std::uint64_t CancelEpoch() const;
  // Publishes `reply`, not droppable, to the response topic of `request`,
  // with its correlation data; kInvalid when the request asked for no
  // answer. Any thread.
  PublishResult Reply(const Message& request, Message reply);

  struct Impl;  // internal

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
