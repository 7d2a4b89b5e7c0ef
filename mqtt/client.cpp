#include "mqtt/client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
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
  bool ever_tried = false;
  int attempts = 0;            // failed attempts since the last connection
  std::uint64_t failures = 0;  // every failed attempt or lost connection
  std::uint64_t connections = 0;  // every CONNACK success
  SteadyClock::time_point retry_at{};
  SteadyClock::time_point attempt_started{};
  std::string last_error;
  std::string last_log_error;  // libmosquitto's own account of a TLS failure
  std::string refusal;         // the broker's reason code in a refusing CONNACK
  std::deque<Message> queue;
  std::uint64_t dropped = 0;

  struct Subscription {
    std::string filter;
    int qos = 0;
    GMainContext* context = nullptr;  // owned reference, or nullptr: the network thread
    std::shared_ptr<MessageHandler> handler;
  };
  std::map<int, Subscription> subscriptions;
  int next_subscription = 1;

  struct StateWatch {
    GMainContext* context = nullptr;  // owned reference
    std::shared_ptr<StateHandler> handler;
  };
  std::vector<StateWatch> state_watches;

  std::string reply_topic;
  struct Waiter {
    std::optional<Message> answer;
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

  // ---- on any thread ----

  static void Post(const std::shared_ptr<Impl>& self, GMainContext* context, std::function<void()> call) {
    struct Job {
      std::shared_ptr<Impl> self;
      std::function<void()> call;
    };
    auto* job = new Job{self, std::move(call)};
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

  // Hands a message to libmosquitto; false when it is not connected.
  bool Send(const Message& message) {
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
    const int rc = mosquitto_publish_v5(mosq, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                        message.payload.data(), message.qos, message.retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
  }

  void Enqueue(const Message& message) {  // with `mutex` held
    if (settings.queue_limit == 0) {
      ++dropped;
      return;
    }
    while (queue.size() >= settings.queue_limit) {
      queue.pop_front();
      ++dropped;
    }
    queue.push_back(message);
  }

  void FailWaiters() {  // with `mutex` held
    for (auto& [correlation, waiter] : waiters) waiter->done = true;
    waiters.clear();
    changed.notify_all();
  }

  void NotifyState(const std::shared_ptr<Impl>& self, bool up, const std::string& reason) {  // with `mutex` held
    for (const StateWatch& watch : state_watches) {
      Post(self, watch.context, [handler = watch.handler, up, reason] { (*handler)(up, reason); });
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
      lock.lock();
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!stop) Failed(self, Describe(rc, errno));
        socket_open = false;
      } else if (!connected && SteadyClock::now() - attempt_started > std::chrono::milliseconds(settings.connect_timeout_ms)) {
        lock.unlock();
        mosquitto_disconnect(mosq);
        lock.lock();
        socket_open = false;
        Failed(self, "no answer from the broker within " + std::to_string(settings.connect_timeout_ms) + " ms");
      }
    }
    const bool was_connected = connected;
    connected = false;
    FailWaiters();
    lock.unlock();
    if (was_connected) {
      // The broker drops the will on a clean disconnect; let queued
      // messages go out first.
      mosquitto_disconnect(mosq);
      for (int i = 0; i < 20 && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
      }
    }
  }

  std::string Describe(int rc, int error_number) {
    if (rc == MOSQ_ERR_TLS) {
      std::string text = "TLS handshake failed";
      if (!last_log_error.empty()) text += ": " + last_log_error;
      return text;
    }
    if (!refusal.empty()) return std::exchange(refusal, std::string());
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error_number ? error_number : EIO);
    return mosquitto_strerror(rc);
  }

  // A failed attempt or a lost connection: back off and try again.
  void Failed(const std::shared_ptr<Impl>& self, const std::string& reason) {  // with `mutex` held
    const bool was_connected = connected;
    connected = false;
    socket_open = false;
    if (!reason.empty()) last_error = reason;
    const int shift = std::min(attempts, 16);
    long delay = std::min<long>(settings.retry_max_ms, static_cast<long>(settings.retry_min_ms) << shift);
    delay = delay * g_random_int_range(75, 126) / 100;  // spread the clients of a restarted broker
    ++attempts;
    ++failures;
    retry_at = SteadyClock::now() + std::chrono::milliseconds(delay);
    FailWaiters();
    if (was_connected) NotifyState(self, false, last_error);
    changed.notify_all();
  }

  void OnConnect(const std::shared_ptr<Impl>& self, int reason) {
    std::lock_guard lock(mutex);
    if (reason != 0) {
      refusal = std::string("the broker refused the connection: ") + mosquitto_reason_string(reason);
      return;  // libmosquitto ends the connection; the loop sees it and backs off
    }
    connected = true;
    ++connections;
    attempts = 0;
    last_error.clear();
    last_log_error.clear();
    if (!reply_topic.empty()) mosquitto_subscribe_v5(mosq, nullptr, reply_topic.c_str(), 1, 0, nullptr);
    for (const auto& [id, sub] : subscriptions) {
      mosquitto_subscribe_v5(mosq, nullptr, sub.filter.c_str(), sub.qos, 0, nullptr);
    }
    while (!queue.empty()) {
      Send(queue.front());
      queue.pop_front();
    }
    NotifyState(self, true, "");
    changed.notify_all();
  }

  void OnDisconnect(const std::shared_ptr<Impl>& self, int reason) {
    std::lock_guard lock(mutex);
    if (!connected) return;
    connected = false;
    if (reason != 0) last_error = std::string("connection lost: ") + mosquitto_reason_string(reason);
    FailWaiters();
    NotifyState(self, false, last_error);
  }

  void OnMessage(const std::shared_ptr<Impl>& self, const mosquitto_message* raw, const mosquitto_property* props) {
    auto message = std::make_shared<Message>();
    message->topic = raw->topic ? raw->topic : "";
    if (raw->payloadlen > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(raw->payload);
      message->payload.assign(bytes, bytes + raw->payloadlen);
    }
    message->qos = raw->qos;
    message->retain = raw->retain;
    for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
      switch (mosquitto_property_identifier(p)) {
        case MQTT_PROP_RESPONSE_TOPIC: {
          char* value = nullptr;
          if (mosquitto_property_read_string(p, MQTT_PROP_RESPONSE_TOPIC, &value, false) && value) {
            message->response_topic = value;
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_CORRELATION_DATA: {
          void* value = nullptr;
          std::uint16_t length = 0;
          if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &value, &length, false) && value) {
            const auto* bytes = static_cast<const std::uint8_t*>(value);
            message->correlation.assign(bytes, bytes + length);
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_CONTENT_TYPE: {
          char* value = nullptr;
          if (mosquitto_property_read_string(p, MQTT_PROP_CONTENT_TYPE, &value, false) && value) {
            message->content_type = value;
          }
          std::free(value);
          break;
        }
        case MQTT_PROP_USER_PROPERTY: {
          char* name = nullptr;
          char* value = nullptr;
          if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) && name &&
              value) {
            message->user_properties.emplace_back(name, value);
          }
          std::free(name);
          std::free(value);
          break;
        }
        default:
          break;
      }
    }

    std::vector<std::pair<GMainContext*, std::shared_ptr<MessageHandler>>> targets;
    {
      std::lock_guard lock(mutex);
      if (!message->correlation.empty() && message->topic == reply_topic) {
        if (auto it = waiters.find(CorrelationNumber(message->correlation)); it != waiters.end()) {
          it->second->answer = *message;
          it->second->done = true;
          waiters.erase(it);
          changed.notify_all();
        }
        return;  // an answer nobody waits for any more: late, dropped
      }
      for (const auto& [id, sub] : subscriptions) {
        bool match = false;
        if (mosquitto_topic_matches_sub(sub.filter.c_str(), message->topic.c_str(), &match) == MOSQ_ERR_SUCCESS &&
            match) {
          targets.emplace_back(sub.context, sub.handler);
        }
      }
    }
    for (auto& [context, handler] : targets) {
      if (!context) {
        std::lock_guard lock(dispatch);
        if (!closed) (*handler)(*message);
      } else {
        Post(self, context, [h = handler, message] { (*h)(*message); });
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

Client::~Client() {
  {
    std::lock_guard lock(impl_->mutex);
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

bool Client::Publish(const Message& message) {
  if (message.qos < 0 || message.qos > 2 || mosquitto_pub_topic_check(message.topic.c_str()) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connected || !impl_->Send(message)) impl_->Enqueue(message);
  return true;
}

int Client::Subscribe(const std::string& filter, int qos, GMainContext* context, MessageHandler handler) {
  if (qos < 0 || qos > 2 || mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS) return 0;
  std::lock_guard lock(impl_->mutex);
  const int id = impl_->next_subscription++;
  impl_->subscriptions[id] = Impl::Subscription{filter, qos, context ? g_main_context_ref(context) : nullptr,
                                                std::make_shared<MessageHandler>(std::move(handler))};
  if (impl_->connected) mosquitto_subscribe_v5(impl_->mosq, nullptr, filter.c_str(), qos, 0, nullptr);
  return id;
}

void Client::Unsubscribe(int id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->subscriptions.find(id);
  if (it == impl_->subscriptions.end()) return;
  bool shared = false;
  for (const auto& [other, sub] : impl_->subscriptions) shared |= other != id && sub.filter == it->second.filter;
  if (impl_->connected && !shared) mosquitto_unsubscribe_v5(impl_->mosq, nullptr, it->second.filter.c_str(), nullptr);
  if (it->second.context) g_main_context_unref(it->second.context);
  impl_->subscriptions.erase(it);
}

void Client::OnStateChange(GMainContext* context, StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->state_watches.push_back(
      {g_main_context_ref(context ? context : g_main_context_default()),
       std::make_shared<StateHandler>(std::move(handler))});
}

void Client::SetReplyTopic(const std::string& topic) {
  std::lock_guard lock(impl_->mutex);
  if (topic == impl_->reply_topic) return;
  if (impl_->connected && !impl_->reply_topic.empty()) {
    mosquitto_unsubscribe_v5(impl_->mosq, nullptr, impl_->reply_topic.c_str(), nullptr);
  }
  impl_->reply_topic = topic;
  if (impl_->connected) mosquitto_subscribe_v5(impl_->mosq, nullptr, topic.c_str(), 1, 0, nullptr);
}

std::optional<Message> Client::Request(Message request, int timeout_ms, std::optional<std::uint64_t> epoch) {
  auto waiter = std::make_shared<Impl::Waiter>();
  std::unique_lock lock(impl_->mutex);
  if (!impl_->connected || impl_->reply_topic.empty()) return std::nullopt;
  if (epoch && *epoch != impl_->cancel_epoch) return std::nullopt;
  const std::uint64_t number = impl_->next_correlation++;  // from 1: 0 matches nothing
  request.correlation.resize(8);
  for (int i = 0; i < 8; ++i) request.correlation[i] = static_cast<std::uint8_t>(number >> (8 * i));
  request.response_topic = impl_->reply_topic;
  impl_->waiters[number] = waiter;
  if (!impl_->Send(request)) {
    impl_->waiters.erase(number);
    return std::nullopt;
  }
  if (!impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return waiter->done; })) {
    impl_->waiters.erase(number);
    return std::nullopt;
  }
  return std::move(waiter->answer);
}

void Client::CancelRequests() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->cancel_epoch;
  impl_->FailWaiters();
}

std::uint64_t Client::CancelEpoch() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancel_epoch;
}

bool Client::Reply(const Message& request, Message reply) {
  if (request.response_topic.empty()) return false;
  reply.topic = request.response_topic;
  reply.correlation = request.correlation;
  reply.response_topic.clear();
  return Publish(reply);
}

}  // namespace mqtt
