#include "mqtt/client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace mqtt {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kLoopTimeoutMs = 100;  // the longest the network thread waits before looking at its timers

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void InitialiseLibrary() {
  // Process-wide; never cleaned up, as other clients in the process may live on.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Requests carry their number as 8 bytes, least significant first; any
// other correlation data matches no request.
std::uint64_t CorrelationNumber(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = number << 8 | bytes[static_cast<std::size_t>(i)];
  return number;
}

std::string RandomHex(int digits) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < digits; ++i) text += hex[g_random_int_range(0, 16)];
  return text;
}

// A library's message ("Not authorized") as part of our sentence.
std::string Lowered(const char* text) {
  std::string out = text ? text : "";
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

bool SettingsFromEnvironment(Settings& settings, std::string& error) {
  if (std::string ca = Env("TELQUIN_MQTT_CAFILE"); !ca.empty()) settings.ca_file = ca;
  if (std::string ca = Env("TELQUIN_MQTT_CAPATH"); !ca.empty()) settings.ca_path = ca;
  if (std::string cert = Env("TELQUIN_MQTT_CERT"); !cert.empty()) settings.cert_file = cert;
  if (std::string key = Env("TELQUIN_MQTT_KEY"); !key.empty()) settings.key_file = key;
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    error = "TELQUIN_MQTT_CERT and TELQUIN_MQTT_KEY go together: set both or neither";
    return false;
  }
  if (std::string file = Env("TELQUIN_MQTT_PASSWORD_FILE"); !file.empty()) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      error = "TELQUIN_MQTT_PASSWORD_FILE: cannot read " + file + ": " + std::strerror(errno);
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    settings.password = line;
  } else if (const char* password = std::getenv("TELQUIN_MQTT_PASSWORD")) {
    settings.password = password;
  }
  return true;
}

// Everything the network thread and the callers share. Handlers posted to
// other contexts hold it alive and look at `closed` before they run.
struct Client::Impl {
  Settings settings;
  mosquitto* mosq = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;  // connection state, requests, stop
  bool stop = false;
  bool socket_open = false;    // an attempt or a connection in progress
  bool connected = false;      // CONNACK success seen
  bool loss_reported = false;  // OnDisconnect told the handlers already
  bool connack_seen = false;   // in the attempt in progress, successful or not
  bool ever_tried = false;
  int attempts = 0;            // failed attempts since the last connection
  std::uint64_t failures = 0;  // every failed attempt or lost connection
  std::uint64_t connections = 0;  // every CONNACK success
  SteadyClock::time_point retry_at{};
  SteadyClock::time_point attempt_started{};
  std::string last_error;
  std::string last_log_error;  // libmosquitto's own account of a TLS failure
  std::string refusal;         // the broker's reason code in a refusing CONNACK

  // A message waiting in our queue; `request` is the correlation number of
  // the Request waiting for its answer, 0 for any other message.
  struct Pending {
    Message message;
    std::uint64_t request = 0;
  };
  std::deque<Pending> queue;
  std::size_t queued_bytes = 0;

  // A message handed to libmosquitto, by its message id, until its publish
  // callback. A QoS 0 message that is not droppable keeps a copy: libmosquitto
  // forgets unwritten QoS 0 messages when the connection drops.
  struct InFlight {
    std::string topic;
    std::size_t bytes = 0;
    int qos = 0;
    bool droppable = true;
    std::uint64_t request = 0;
    std::optional<Message> copy;
  };
  std::map<int, InFlight> inflight;
  std::size_t inflight_bytes = 0;

  std::uint64_t dropped = 0;
  std::uint64_t refused = 0;
  std::uint64_t incoming_refused = 0;
  std::uint64_t stray_answers = 0;

  // Messages posted to a subscription's context and not yet handled there.
  struct Waiting {
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> bytes{0};
  };
  struct Subscription {
    std::string filter;
    int qos = 0;
    GMainContext* context = nullptr;  // owned reference, or nullptr: the network thread
    std::shared_ptr<MessageHandler> handler;
    SubscriptionLimits limits;
    std::shared_ptr<Waiting> waiting = std::make_shared<Waiting>();
  };
  std::map<int, Subscription> subscriptions;
  int next_subscription = 1;
  std::map<int, std::string> subscribing;               // SUBSCRIBE message id -> filter, until its SUBACK
  std::map<std::string, std::string> subscription_errors;  // filter -> why the broker refused it, this connection

  struct StateWatch {
    GMainContext* context = nullptr;  // owned reference
    std::shared_ptr<StateHandler> handler;
  };
  std::vector<StateWatch> state_watches;

  std::string reply_topic;
  struct Waiter {
    RequestOutcome outcome;
    bool done = false;
  };
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;  // by correlation number
  std::uint64_t next_correlation = 1;
  std::uint64_t cancel_epoch = 0;  // CancelRequests calls so far

  // Handlers run with this held; the destructor takes it to know none runs.
  std::recursive_mutex dispatch;
  std::atomic<bool> closed{false};
  std::weak_ptr<Impl> self;  // for libmosquitto's callbacks

  ~Impl() {
    for (auto& [id, sub] : subscriptions) {
      if (sub.context) g_main_context_unref(sub.context);
    }
    for (StateWatch& watch : state_watches) {
      if (watch.context) g_main_context_unref(watch.context);
    }
    if (mosq) mosquitto_destroy(mosq);
  }

  static std::size_t Size(const Message& message) { return message.topic.size() + message.payload.size(); }

  // ---- on any thread ----

  // `done` runs on the context's thread after the call, or when the source
  // is dropped without running.
  static void Post(const std::shared_ptr<Impl>& self, GMainContext* context, std::function<void()> call,
                   std::function<void()> done = nullptr) {
    struct Job {
      std::shared_ptr<Impl> self;
      std::function<void()> call;
      std::function<void()> done;
      ~Job() {
        if (done) done();
      }
    };
    auto* job = new Job{self, std::move(call), std::move(done)};
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          std::lock_guard lock(j->self->dispatch);
          if (!j->self->closed) j->call();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // What handing a message to libmosquitto gave.
  enum class Handed { kYes, kLater, kNever };

  // Hands a message to libmosquitto and counts it in flight.  // with `mutex` held
  Handed Hand(const Message& message, std::uint64_t request) {
    mosquitto_property* props = nullptr;
    if (!message.response_topic.empty()) {
      mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, message.response_topic.c_str());
    }
    if (!message.correlation.empty()) {
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                    static_cast<std::uint16_t>(message.correlation.size()));
    }
    if (!message.content_type.empty()) {
      mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, message.content_type.c_str());
    }
    for (const auto& [name, value] : message.user_properties) {
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    }
    int mid = 0;
    const int rc = mosquitto_publish_v5(mosq, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                        message.payload.data(), message.qos, message.retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_ERRNO) return Handed::kLater;
    if (rc != MOSQ_ERR_SUCCESS) return Handed::kNever;  // too large for the broker, malformed UTF-8, ...
    InFlight& entry = inflight[mid];
    entry = InFlight{message.topic, Size(message), message.qos, message.droppable, request, std::nullopt};
    if (message.qos == 0 && !message.droppable) entry.copy = message;
    inflight_bytes += entry.bytes;
    return Handed::kYes;
  }

  bool HasRoom(std::size_t bytes) const {  // with `mutex` held
    return inflight.size() < settings.inflight_limit &&
           (inflight.empty() || inflight_bytes + bytes <= settings.inflight_bytes_limit);
  }

  // Keeps `pending` in the queue; drops the oldest droppable messages while
  // the queue is over its limits. False when `pending` itself was dropped.
  bool Enqueue(Pending pending, bool front = false) {  // with `mutex` held
    const std::size_t bytes = Size(pending.message);
    if (pending.message.droppable && (settings.queue_limit == 0 || bytes > settings.queue_bytes_limit)) {
      ++dropped;
      return false;
    }
    queued_bytes += bytes;
    if (front) {
      queue.push_front(std::move(pending));
      return true;
    }
    queue.push_back(std::move(pending));
    while (queue.size() > settings.queue_limit || queued_bytes > settings.queue_bytes_limit) {
      auto it = std::find_if(queue.begin(), queue.end(), [](const Pending& p) { return p.message.droppable; });
      if (it == queue.end()) break;  // only messages that are never dropped: kept past the limits
      const bool newest = std::next(it) == queue.end();
      queued_bytes -= Size(it->message);
      queue.erase(it);
      ++dropped;
      if (newest) return false;
    }
    return true;
  }

  // Hands queued messages to libmosquitto while there is room.
  void Drain() {  // with `mutex` held
    while (connected && !queue.empty()) {
      Pending& next = queue.front();
      if (next.request && !waiters.count(next.request)) {  // its caller gave up and was told
        queued_bytes -= Size(next.message);
        queue.pop_front();
        continue;
      }
      if (!HasRoom(Size(next.message))) return;
      const Handed handed = Hand(next.message, next.request);
      if (handed == Handed::kLater) return;
      if (handed == Handed::kNever) {
        if (next.request) {
          Finish(next.request, RequestOutcome::Kind::kRefused,
                 "libmosquitto cannot send " + next.message.topic + " (too large for the broker?)");
        } else {
          ++dropped;
        }
      }
      queued_bytes -= Size(next.message);
      queue.pop_front();
    }
  }

  PublishResult PublishLocked(Pending pending) {  // with `mutex` held
    if (connected && queue.empty() && HasRoom(Size(pending.message))) {
      switch (Hand(pending.message, pending.request)) {
        case Handed::kYes: return PublishResult::kSent;
        case Handed::kNever: return PublishResult::kInvalid;
        case Handed::kLater: break;
      }
    }
    return Enqueue(std::move(pending)) ? PublishResult::kQueued : PublishResult::kDropped;
  }

  // Ends the waiting Request `number`, if it still waits.
  void Finish(std::uint64_t number, RequestOutcome::Kind kind, std::string reason) {  // with `mutex` held
    auto it = waiters.find(number);
    if (it == waiters.end()) return;
    it->second->outcome.kind = kind;
    it->second->outcome.reason = std::move(reason);
    it->second->done = true;
    waiters.erase(it);
    changed.notify_all();
  }

  void FailWaiters(RequestOutcome::Kind kind, const std::string& reason = {}) {  // with `mutex` held
    for (auto& [correlation, waiter] : waiters) {
      waiter->outcome.kind = kind;
      waiter->outcome.reason = reason;
      waiter->done = true;
    }
    waiters.clear();
    changed.notify_all();
  }

  // The connection is gone: libmosquitto keeps its QoS 1 and 2 messages and
  // sends them again on the next connection, but forgets the QoS 0 ones it
  // had not written yet. Those are lost, counted; the ones that are never
  // dropped go back to the front of the queue.
  void ConnectionGone() {  // with `mutex` held
    std::vector<Message> again;
    for (auto it = inflight.begin(); it != inflight.end();) {
      if (it->second.qos != 0) {
        ++it;
        continue;
      }
      if (it->second.copy) {
        again.push_back(std::move(*it->second.copy));
      } else {
        ++dropped;
      }
      inflight_bytes -= it->second.bytes;
      it = inflight.erase(it);
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) Enqueue(Pending{std::move(*it), 0}, true);
    subscribing.clear();
    FailWaiters(RequestOutcome::Kind::kNotConnected, "the connection to the broker was lost");
  }

  void NotifyState(const std::shared_ptr<Impl>& self, bool up, const std::string& reason) {  // with `mutex` held
    for (const StateWatch& watch : state_watches) {
      Post(self, watch.context, [handler = watch.handler, up, reason] { (*handler)(up, reason); });
    }
  }

  void SubscribeNow(const std::string& filter, int qos) {  // with `mutex` held, connected
    int mid = 0;
    if (mosquitto_subscribe_v5(mosq, &mid, filter.c_str(), qos, 0, nullptr) == MOSQ_ERR_SUCCESS) {
      subscribing[mid] = filter;
    }
  }

  // ---- on the network thread ----

  void Run(const std::shared_ptr<Impl>& self) {
    std::unique_lock lock(mutex);
    while (!stop) {
      if (!socket_open) {
        if (SteadyClock::now() < retry_at) {
          changed.wait_until(lock, retry_at, [&] { return stop; });
          continue;
        }
        lock.unlock();
        const bool first = !ever_tried;
        ever_tried = true;
        errno = 0;
        int rc = first ? mosquitto_connect_async(mosq, settings.broker.host.c_str(), settings.broker.port,
                                                 settings.keepalive_s)
                       : mosquitto_reconnect_async(mosq);
        const int error_number = errno;
        lock.lock();
        connack_seen = false;
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_PENDING) {
          socket_open = true;
          attempt_started = SteadyClock::now();
        } else {
          Failed(self, Describe(rc, error_number));
        }
        continue;
      }
      lock.unlock();
      const int rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
      const int error_number = errno;
      lock.lock();
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!stop) Failed(self, Describe(rc, error_number));
        socket_open = false;
      } else if (!connected && SteadyClock::now() - attempt_started > std::chrono::milliseconds(settings.connect_timeout_ms)) {
        lock.unlock();
        mosquitto_disconnect(mosq);
        lock.lock();
        socket_open = false;
        std::string reason = "no answer from the broker within " + std::to_string(settings.connect_timeout_ms) + " ms";
        if (!settings.broker.tls) reason += HintTls();
        Failed(self, reason);
      }
    }
    if (connected) {
      // The broker drops the will on a clean disconnect: let what waits go
      // out first, for a second at most.
      const auto until = SteadyClock::now() + std::chrono::seconds(1);
      Drain();
      while ((!queue.empty() || !inflight.empty()) && connected && SteadyClock::now() < until) {
        lock.unlock();
        const int rc = mosquitto_loop(mosq, 50, 1);
        lock.lock();
        if (rc != MOSQ_ERR_SUCCESS) break;
      }
      lock.unlock();
      mosquitto_disconnect(mosq);
      for (int i = 0; i < 20 && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
      }
      lock.lock();
    }
    connected = false;
    // What never went out is lost with the client: counted, so a caller
    // that reads Stats after Close is told.
    for (const Pending& pending : queue) dropped += pending.request ? 0 : 1;
    queue.clear();
    queued_bytes = 0;
    ConnectionGone();
    for (const Pending& pending : queue) dropped += pending.request ? 0 : 1;  // kept ones ConnectionGone put back
    queue.clear();
    queued_bytes = 0;
    FailWaiters(RequestOutcome::Kind::kNotConnected, "the client is closing");
  }

  static std::string HintTls() { return ": is this a TLS port? try mqtts://"; }
  static std::string HintPlain() { return ": is this a plain MQTT port? try mqtt://"; }

  // Why an attempt failed or a connection ended, as a sentence; before any
  // CONNACK, a server that hung up at once most likely speaks TLS where the
  // URL says mqtt://, or plain MQTT where it says mqtts://.
  std::string Describe(int rc, int error_number) {
    const bool before_connack = !connack_seen;
    if (rc == MOSQ_ERR_TLS) {
      std::string text = "TLS handshake failed";
      if (!last_log_error.empty()) text += ": " + last_log_error;
      if (before_connack && last_log_error.find("certificate") == std::string::npos) text += HintPlain();
      return text;
    }
    if (!refusal.empty()) return std::exchange(refusal, std::string());
    std::string text = Lowered(rc == MOSQ_ERR_ERRNO ? std::strerror(error_number ? error_number : EIO) : mosquitto_strerror(rc));
    if (!text.empty() && text.back() == '.') text.pop_back();
    const bool hung_up = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL ||
                         (rc == MOSQ_ERR_ERRNO && (error_number == ECONNRESET || error_number == EPROTO ||
                                                   error_number == EPIPE));
    if (before_connack && hung_up) {
      text = "the broker hung up before answering (" + text + ")";
      text += settings.broker.tls ? HintPlain() : HintTls();
    }
    return text;
  }

  // A failed attempt or a lost connection: back off and try again.
  void Failed(const std::shared_ptr<Impl>& self, const std::string& reason) {  // with `mutex` held
    connected = false;
    socket_open = false;
    if (!reason.empty()) last_error = reason;
    const int shift = std::min(attempts, 16);
    long delay = std::min<long>(settings.retry_max_ms, static_cast<long>(settings.retry_min_ms) << shift);
    delay = delay * g_random_int_range(75, 126) / 100;  // spread the clients of a restarted broker
    ++attempts;
    ++failures;
    retry_at = SteadyClock::now() + std::chrono::milliseconds(delay);
    ConnectionGone();
    if (!std::exchange(loss_reported, false)) NotifyState(self, false, last_error);
    changed.notify_all();
  }

  void OnConnect(const std::shared_ptr<Impl>& self, int reason) {
    std::lock_guard lock(mutex);
    connack_seen = true;
    if (reason != 0) {
      refusal = std::string("the broker refused the connection: ") + mosquitto_reason_string(reason);
      return;  // libmosquitto ends the connection; the loop sees it and backs off
    }
    connected = true;
    loss_reported = false;
    ++connections;
    attempts = 0;
    last_error.clear();
    last_log_error.clear();
    subscription_errors.clear();
    subscribing.clear();
    if (!reply_topic.empty()) SubscribeNow(reply_topic, 1);
    for (const auto& [id, sub] : subscriptions) SubscribeNow(sub.filter, sub.qos);
    Drain();
    NotifyState(self, true, "");
    changed.notify_all();
  }

  void OnDisconnect(const std::shared_ptr<Impl>& self, int reason) {
    std::lock_guard lock(mutex);
    if (!connected) return;
    connected = false;
    if (reason != 0) last_error = std::string("connection lost: ") + mosquitto_reason_string(reason);
    else last_error = "connection lost";
    ConnectionGone();
    loss_reported = true;
    NotifyState(self, false, last_error);
  }

  // A QoS 0 message written, or a QoS 1 or 2 message acknowledged, perhaps
  // with a refusal: room for what waits.
  void OnPublished(int mid, int reason) {
    std::lock_guard lock(mutex);
    auto it = inflight.find(mid);
    if (it == inflight.end()) return;
    InFlight entry = std::move(it->second);
    inflight.erase(it);
    inflight_bytes -= entry.bytes;
    if (reason >= 0x80) {
      ++refused;
      if (entry.request) {
        Finish(entry.request, RequestOutcome::Kind::kRefused,
               "the broker refused " + entry.topic + ": " + Lowered(mosquitto_reason_string(reason)));
      }
    }
    Drain();
  }

  void OnSubscribed(int mid, int count, const int* granted) {
    std::lock_guard lock(mutex);
    auto it = subscribing.find(mid);
    if (it == subscribing.end()) return;
    const std::string filter = std::move(it->second);
    subscribing.erase(it);
    if (count < 1 || granted[0] < 0x80) return;
    std::string reason = "the broker refused the subscription to " + filter + ": " +
                         Lowered(mosquitto_reason_string(granted[0]));
    if (filter == reply_topic) {
      // No answer can arrive: the waiting requests end now.
      for (auto& [number, waiter] : waiters) {
        waiter->outcome.kind = RequestOutcome::Kind::kRefused;
        waiter->outcome.reason = reason;
        waiter->done = true;
      }
      waiters.clear();
      changed.notify_all();
    }
    subscription_errors[filter] = std::move(reason);
  }

  void OnMessage(const std::shared_ptr<Impl>& self, const mosquitto_message* raw, const mosquitto_property* props) {
    const std::string topic = raw->topic ? raw->topic : "";
    const std::size_t length = raw->payloadlen > 0 ? static_cast<std::size_t>(raw->payloadlen) : 0;
    struct Target {
      GMainContext* context;
      std::shared_ptr<MessageHandler> handler;
      std::shared_ptr<Waiting> waiting;
    };
    std::vector<Target> targets;
    std::shared_ptr<Waiter> waiter;
    {
      // What would take the message is decided before it is copied: a flood
      // of large or unwanted messages costs no memory.
      std::lock_guard lock(mutex);
      if (topic == reply_topic && !reply_topic.empty()) {
        void* value = nullptr;
        std::uint16_t size = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &value, &size, false) && value) {
          const auto* bytes = static_cast<const std::uint8_t*>(value);
          if (auto it = waiters.find(CorrelationNumber({bytes, bytes + size})); it != waiters.end()) {
            waiter = it->second;
            waiters.erase(it);
          }
        }
        std::free(value);
        if (!waiter) {
          ++stray_answers;  // late, or to no request of ours: dropped
          return;
        }
      } else {
        bool refused_here = false;
        for (const auto& [id, sub] : subscriptions) {
          bool match = false;
          if (mosquitto_topic_matches_sub(sub.filter.c_str(), topic.c_str(), &match) != MOSQ_ERR_SUCCESS || !match) {
            continue;
          }
          const SubscriptionLimits& limits = sub.limits;
          const bool fits = length <= limits.max_payload &&
                            (!sub.context || (sub.waiting->count.load() < limits.max_waiting &&
                                              sub.waiting->bytes.load() + length <= limits.max_waiting_bytes));
          if (!fits) {
            refused_here = true;
            continue;
          }
          if (sub.context) {
            sub.waiting->count += 1;
            sub.waiting->bytes += length;
          }
          targets.push_back({sub.context, sub.handler, sub.waiting});
        }
        if (refused_here) ++incoming_refused;
        if (targets.empty()) return;
      }
    }

    auto message = std::make_shared<Message>();
    message->topic = topic;
    if (length > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(raw->payload);
      message->payload.assign(bytes, bytes + length);
    }
    message->qos = raw->qos;
    message->retain = raw->retain;
    ReadProperties(props, *message);

    if (waiter) {
      std::lock_guard lock(mutex);
      waiter->outcome.kind = RequestOutcome::Kind::kAnswered;
      waiter->outcome.answer = std::move(*message);
      waiter->done = true;
      changed.notify_all();
      return;
    }
    for (Target& target : targets) {
      if (!target.context) {
        std::lock_guard lock(dispatch);
        if (!closed) (*target.handler)(*message);
      } else {
        Post(self, target.context, [h = target.handler, message] { (*h)(*message); },
             [w = target.waiting, length] {
               w->count -= 1;
               w->bytes -= length;
             });
      }
    }
  }

  static void ReadProperties(const mosquitto_property* props, Message& message) {
    for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
      switch (mosquitto_property_identifier(p)) {
        case MQTT_PROP_RESPONSE_TOPIC: {
          char* value = nullptr;
          if (mosquitto_property_read_string(p, MQTT_PROP_RESPONSE_TOPIC, &value, false) && value) {
            message.response_topic = value;
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_CORRELATION_DATA: {
          void* value = nullptr;
          std::uint16_t length = 0;
          if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &value, &length, false) && value) {
            const auto* bytes = static_cast<const std::uint8_t*>(value);
            message.correlation.assign(bytes, bytes + length);
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_CONTENT_TYPE: {
          char* value = nullptr;
          if (mosquitto_property_read_string(p, MQTT_PROP_CONTENT_TYPE, &value, false) && value) {
            message.content_type = value;
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_USER_PROPERTY: {
          char* name = nullptr;
          char* value = nullptr;
          if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) && name &&
              value) {
            message.user_properties.emplace_back(name, value);
          }
          std::free(name);
          std::free(value);
          break;
        }
        default:
          break;
      }
    }
  }
};

namespace {

// libmosquitto's callbacks get the Impl through a weak reference, kept as
// its user data: the Impl is alive for as long as the network thread runs.
Client::Impl* ImplOf(void* data) { return static_cast<Client::Impl*>(data); }

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Client> Client::Start(Settings settings, std::string& error) {
  InitialiseLibrary();
  if (settings.client_id.empty()) settings.client_id = "telquin-" + RandomHex(12);
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  Settings& s = impl->settings;
  impl->mosq = mosquitto_new(s.client_id.c_str(), true, impl.get());
  if (!impl->mosq) {
    error = std::string("cannot create an MQTT client: ") + std::strerror(errno);
    return nullptr;
  }
  mosquitto* mosq = impl->mosq;
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(mosq, true);  // publishing from other threads wakes our loop
  if (!s.broker.user.empty() || s.password) {
    mosquitto_username_pw_set(mosq, s.broker.user.empty() ? nullptr : s.broker.user.c_str(),
                              s.password ? s.password->c_str() : nullptr);
  }
  if (s.broker.tls) {
    const char* ca_file = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
    const char* ca_path = s.ca_path.empty() ? nullptr : s.ca_path.c_str();
    if (!ca_file && !ca_path) ca_path = "/etc/ssl/certs";
    int rc = mosquitto_tls_set(mosq, ca_file, ca_path, s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                               s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, 1 /* verify the peer */, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "TLS settings: cannot use the CA, certificate or key file (TELQUIN_MQTT_CAFILE, TELQUIN_MQTT_CERT, "
              "TELQUIN_MQTT_KEY): " +
              std::string(mosquitto_strerror(rc));
      return nullptr;
    }
  }
  if (s.will) {
    const Message& will = *s.will;
    if (mosquitto_will_set_v5(mosq, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                              will.qos, will.retain, nullptr) != MOSQ_ERR_SUCCESS) {
      error = "invalid last will topic \"" + will.topic + "\"";
      return nullptr;
    }
  }
  mosquitto_connect_v5_callback_set(mosq, [](mosquitto*, void* data, int reason, int, const mosquitto_property*) {
    Impl* impl = ImplOf(data);
    impl->OnConnect(impl->self.lock(), reason);
  });
  mosquitto_disconnect_v5_callback_set(mosq, [](mosquitto*, void* data, int reason, const mosquitto_property*) {
    Impl* impl = ImplOf(data);
    impl->OnDisconnect(impl->self.lock(), reason);
  });
  mosquitto_publish_v5_callback_set(mosq, [](mosquitto*, void* data, int mid, int reason, const mosquitto_property*) {
    ImplOf(data)->OnPublished(mid, reason);
  });
  mosquitto_subscribe_v5_callback_set(
      mosq, [](mosquitto*, void* data, int mid, int count, const int* granted, const mosquitto_property*) {
        ImplOf(data)->OnSubscribed(mid, count, granted);
      });
  mosquitto_message_v5_callback_set(
      mosq, [](mosquitto*, void* data, const mosquitto_message* message, const mosquitto_property* props) {
        Impl* impl = ImplOf(data);
        impl->OnMessage(impl->self.lock(), message, props);
      });
  mosquitto_log_callback_set(mosq, [](mosquitto*, void* data, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    Impl* impl = ImplOf(data);
    std::lock_guard lock(impl->mutex);
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    std::string line = text;
    if (const std::size_t colon = line.rfind("::"); colon != std::string::npos) line = line.substr(colon + 2);
    impl->last_log_error = line;
  });
  impl->self = impl;
  impl->thread = std::thread([impl] { impl->Run(impl); });
  return std::unique_ptr<Client>(new Client(impl));
}

Client::~Client() { Close(); }

void Client::Close() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stop) return;
    impl_->stop = true;
    impl_->changed.notify_all();
  }
  {
    // Waits for a handler running on another thread; a handler on this one
    // (destroying its own client) holds it already.
    std::lock_guard lock(impl_->dispatch);
    impl_->closed = true;
  }
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // destroyed by a handler on the network thread: it ends by itself
    } else {
      impl_->thread.join();
    }
  }
}

bool Client::WaitConnected(int timeout_ms) {
  std::unique_lock lock(impl_->mutex);
  const std::uint64_t failures = impl_->failures;
  impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return impl_->connected || impl_->failures != failures; });
  return impl_->connected;
}

bool Client::Connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected;
}

std::string Client::LastError() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected ? std::string() : impl_->last_error;
}

const std::string& Client::ClientId() const { return impl_->settings.client_id; }

std::uint64_t Client::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::uint64_t Client::Dropped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

ClientStats Client::Stats() const {
  std::lock_guard lock(impl_->mutex);
  ClientStats stats;
  stats.dropped = impl_->dropped;
  stats.refused = impl_->refused;
  stats.incoming_refused = impl_->incoming_refused;
  stats.stray_answers = impl_->stray_answers;
  stats.queued = impl_->queue.size();
  stats.queued_bytes = impl_->queued_bytes;
  stats.inflight = impl_->inflight.size();
  stats.inflight_bytes = impl_->inflight_bytes;
  return stats;
}

PublishResult Client::Publish(const Message& message) {
  if (message.qos < 0 || message.qos > 2 || mosquitto_pub_topic_check(message.topic.c_str()) != MOSQ_ERR_SUCCESS) {
    return PublishResult::kInvalid;
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->PublishLocked(Impl::Pending{message, 0});
}

int Client::Subscribe(const std::string& filter, int qos, GMainContext* context, MessageHandler handler,
                      SubscriptionLimits limits) {
  if (qos < 0 || qos > 2 || mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) return 0;
  std::lock_guard lock(impl_->mutex);
  const int id = impl_->next_subscription++;
  Impl::Subscription& sub = impl_->subscriptions[id];
  sub.filter = filter;
  sub.qos = qos;
  sub.context = context ? g_main_context_ref(context) : nullptr;
  sub.handler = std::make_shared<MessageHandler>(std::move(handler));
  sub.limits = limits;
  if (impl_->connected) impl_->SubscribeNow(filter, qos);
  return id;
}

void Client::Unsubscribe(int id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->subscriptions.find(id);
  if (it == impl_->subscriptions.end()) return;
  bool shared = false;
  for (const auto& [other, sub] : impl_->subscriptions) shared |= other != id && sub.filter == it->second.filter;
  if (impl_->connected && !shared) mosquitto_unsubscribe_v5(impl_->mosq, nullptr, it->second.filter.c_str(), nullptr);
  if (!shared) impl_->subscription_errors.erase(it->second.filter);
  if (it->second.context) g_main_context_unref(it->second.context);
  impl_->subscriptions.erase(it);
}

std::string Client::SubscriptionError(int id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->subscriptions.find(id);
  if (it == impl_->subscriptions.end()) return {};
  auto error = impl_->subscription_errors.find(it->second.filter);
  return error == impl_->subscription_errors.end() ? std::string() : error->second;
}

void Client::OnStateChange(GMainContext* context, StateHandler handler) {
  g_return_if_fail(context != nullptr);
  std::lock_guard lock(impl_->mutex);
  impl_->state_watches.push_back({g_main_context_ref(context), std::make_shared<StateHandler>(std::move(handler))});
}

void Client::SetReplyTopic(const std::string& topic) {
  std::lock_guard lock(impl_->mutex);
  if (topic == impl_->reply_topic) return;
  if (impl_->connected && !impl_->reply_topic.empty()) {
    mosquitto_unsubscribe_v5(impl_->mosq, nullptr, impl_->reply_topic.c_str(), nullptr);
  }
  impl_->subscription_errors.erase(impl_->reply_topic);
  impl_->reply_topic = topic;
  if (impl_->connected) impl_->SubscribeNow(topic, 1);
}

RequestOutcome Client::Request(Message request, int timeout_ms, std::optional<std::uint64_t> epoch) {
  using Kind = RequestOutcome::Kind;
  RequestOutcome outcome;
  if (request.qos > 2 || mosquitto_pub_topic_check(request.topic.c_str()) != MOSQ_ERR_SUCCESS) {
    outcome.kind = Kind::kRefused;
    outcome.reason = "invalid request topic \"" + request.topic + "\" or QoS";
    return outcome;
  }
  auto waiter = std::make_shared<Impl::Waiter>();
  std::unique_lock lock(impl_->mutex);
  if (!impl_->connected || impl_->reply_topic.empty()) return outcome;  // kNotConnected
  if (epoch && *epoch != impl_->cancel_epoch) {
    outcome.kind = Kind::kCancelled;
    return outcome;
  }
  if (auto refused = impl_->subscription_errors.find(impl_->reply_topic); refused != impl_->subscription_errors.end()) {
    outcome.kind = Kind::kRefused;
    outcome.reason = refused->second;
    return outcome;
  }
  const std::uint64_t number = impl_->next_correlation++;  // from 1: 0 matches nothing
  request.correlation.resize(8);
  for (int i = 0; i < 8; ++i) request.correlation[i] = static_cast<std::uint8_t>(number >> (8 * i));
  request.response_topic = impl_->reply_topic;
  // QoS 1: the broker's acknowledgement carries its refusal, if any.
  request.qos = std::max(request.qos, 1);
  request.droppable = false;
  impl_->waiters[number] = waiter;
  const std::string topic = request.topic;
  if (impl_->PublishLocked(Impl::Pending{std::move(request), number}) == PublishResult::kInvalid) {
    impl_->waiters.erase(number);
    outcome.kind = Kind::kRefused;
    outcome.reason = "libmosquitto cannot send " + topic + " (too large for the broker?)";
    return outcome;
  }
  if (!impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return waiter->done; })) {
    impl_->waiters.erase(number);
    outcome.kind = Kind::kTimedOut;
    return outcome;
  }
  return std::move(waiter->outcome);
}

void Client::CancelRequests() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->cancel_epoch;
  impl_->FailWaiters(RequestOutcome::Kind::kCancelled);
}

std::uint64_t Client::CancelEpoch() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancel_epoch;
}

PublishResult Client::Reply(const Message& request, Message reply) {
  if (request.response_topic.empty()) return PublishResult::kInvalid;
  reply.topic = request.response_topic;
  reply.correlation = request.correlation;
  reply.response_topic.clear();
  reply.droppable = false;
  return Publish(reply);
}

const char* Describe(PublishResult result) {
  switch (result) {
    case PublishResult::kSent: return "sent";
    case PublishResult::kQueued: return "queued";
    case PublishResult::kDropped: return "dropped: no room in the queue";
    case PublishResult::kInvalid: return "invalid topic or QoS";
  }
  return "?";
}

std::string RequestOutcome::Text() const {
  switch (kind) {
    case Kind::kAnswered: return "answered";
    case Kind::kTimedOut: return "no answer within the timeout";
    case Kind::kCancelled: return "cancelled";
    case Kind::kRefused: return reason.empty() ? "refused by the broker" : reason;
    case Kind::kNotConnected: return reason.empty() ? "not connected to the broker" : "not connected: " + reason;
  }
  return "?";
}

}  // namespace mqtt
