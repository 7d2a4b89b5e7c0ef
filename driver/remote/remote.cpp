// The remote backend: a base station on another machine, served by
// telquin-station through an MQTT broker (ZEBDRV_STATION). Packets arrive on
// the MQTT network thread, are put in order (resequence.h) and posted to the
// initialising thread as the simulator's are; what an outage or a full queue
// kept from this client is fetched from the station's buffer by a thread of
// its own. Driver calls travel as MQTT 5 requests and block the calling
// thread until the answer, the station's "offline", a refusal or the timeout.
#pragma GCC visibility push(default)
#include "driver/ZebDrv.h"
#include "driver/remote/remote.h"
#pragma GCC visibility pop

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "driver/backend.h"
#include "driver/post.h"
#include "driver/remote/resequence.h"
#include "driver/remote/wire.h"
#include "mqtt/client.h"

namespace zebdrv {
namespace {

using zebwire::Function;

constexpr int kDefaultCallTimeoutMs = 2000;
constexpr int kDefaultConnectTimeoutMs = 3000;
constexpr std::size_t kHeader = 12;  // session and sequence number ahead of each posted packet
constexpr int kFetchAttempts = 3;    // unanswered fetches before what they asked for counts as lost

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end || number < 1 || number > 600000) {
    std::fprintf(stderr, "ZebDrv: %s=%s is not a number of milliseconds from 1 to 600000; %d used\n", name, value,
                 fallback);
    return fallback;
  }
  return static_cast<int>(number);
}

class Remote;
// The remote backend of this copy that delivers, for the packet callback. A
// new backend is made before the old one goes: each takes the place when
// made and gives it up only if it still holds it.
std::atomic<Remote*> this_copy = nullptr;

// The packet whose callback runs on this thread now: calls made from inside
// it carry its number. Per thread, as other threads may call meanwhile. Its
// station stamp travels as the packet's station time (post.h).
thread_local std::uint32_t answering_session_ = 0;
thread_local std::uint64_t answering_ = zebwire::kNotAnswering;
void DeliverToClient(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance);

class Remote final : public Backend, private Resequencer::Client {
 public:
  explicit Remote(const std::string& text)
      : call_timeout_ms_(Setting("ZEBDRV_CALL_TIMEOUT_MS", kDefaultCallTimeoutMs)),
        connect_timeout_ms_(Setting("ZEBDRV_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs)) {
    std::string error;
    url_ = mqtt::ParseUrl(text, error);
    if (!url_) {
      problem_ = "ZEBDRV_STATION: " + error;
    } else if (!(topics_ = zebwire::TopicsFor(url_->path))) {
      problem_ = "ZEBDRV_STATION: \"" + url_->path + "\" cannot name a station (no '/', '+', '#', at most 64 bytes)";
    }
    this_copy = this;
  }

  ~Remote() override {
    Leave();
    Remote* self = this;
    this_copy.compare_exchange_strong(self, nullptr);
  }

  std::int32_t InitialiseMulti(ZebPacketCallback* callback_cell, std::int32_t instance) override {
    if (!callback_cell || !*callback_cell) return kBadArgument;
    {
      std::lock_guard lock(mutex_);
      client_callback_ = *callback_cell;
    }
    post_.Register(&DeliverToClient, instance);
    return ZEB_OK;
  }

  // The station server keeps its base station open for every client: opening
  // here joins it (the port and baud rate are the server's business).
  std::int16_t OpenPort(std::int16_t port, std::int32_t baudrate) override {
    if (port <= 0 || baudrate <= 0) return kBadArgument;
    return Open();
  }
  std::int16_t OpenUsb() override { return Open(); }

  std::int16_t ClosePort() override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return kNotAvailable;
      open_ = false;
    }
    post_.CancelPending();
    return ZEB_OK;
  }

  // The station's driver version from its retained info.
  // The post's count, and the messages the connection refused before any
  // handler saw them: over a topic's limits, answers to no request.
  std::optional<std::string> StationCatalogue(std::uint32_t* version) const override {
    std::lock_guard lock(mutex_);
    if (version) *version = catalogue_version_;
    return catalogue_;
  }

  LossCounts Losses() const override {
    LossCounts losses = post_.Losses();
    std::lock_guard lock(mutex_);
    losses[ZEB_LOSS_MALFORMED] += refused_by_gone_clients_;
    if (client_) {
      const mqtt::ClientStats stats = client_->Stats();
      losses[ZEB_LOSS_MALFORMED] += stats.incoming_refused + stats.stray_answers;
    }
    return losses;
  }

  float Version() override {
    if (!Join()) return 0.0f;
    std::unique_lock lock(mutex_);
    state_changed_.wait_for(lock, std::chrono::milliseconds(connect_timeout_ms_), [&] { return info_.has_value(); });
    return info_ ? info_->version : 0.0f;
  }

  std::int16_t WritePacket(std::uint8_t base_station, const std::uint8_t* packet, std::int32_t length) override {
    zebwire::Call call = Begin(Function::kWritePacket);
    call.numbers = {base_station, length};
    call.nulls = packet ? 0 : 1;
    if (packet && length > 0) {
      if (static_cast<std::size_t>(length) > zebwire::kMaxCallData) return kBadArgument;
      call.data.assign(packet, packet + length);
    }
    zebwire::Answer answer;
    return Call(call, answer);
  }

  std::int16_t Bind(std::uint8_t base_station, std::uint8_t use_remote_settings, std::int16_t mode,
                    std::uint8_t duration, std::int32_t* id, std::int32_t* data_tag) override {
    zebwire::Call call = Begin(Function::kBind);
    call.numbers = {base_station, use_remote_settings, mode, duration, id ? *id : 0, data_tag ? *data_tag : 0};
    call.nulls = static_cast<std::uint8_t>((id ? 0 : 1) | (data_tag ? 0 : 2));
    zebwire::Answer answer;
    // The station listens for up to `duration` seconds before it answers.
    const std::int16_t result = Call(call, answer, std::int64_t{duration} * 1000);
    if (answer.numbers.size() == 2) {
      if (id) *id = answer.numbers[0];
      if (data_tag) *data_tag = answer.numbers[1];
    }
    return result;
  }

  std::int16_t ReadModule(std::uint8_t base_station, std::int16_t index, std::uint8_t* buffer,
                          std::int32_t* length) override {
    zebwire::Call call = Begin(Function::kReadModule);
    call.numbers = {base_station, index, length ? *length : 0};
    call.nulls = static_cast<std::uint8_t>((buffer ? 0 : 1) | (length ? 0 : 2));
    if (length) *length = 0;  // as a local driver leaves it when the call fails
    zebwire::Answer answer;
    const std::int16_t result = Call(call, answer);
    if (answer.numbers.size() == 1 && length) *length = answer.numbers[0];
    if (buffer && !answer.data.empty()) std::memcpy(buffer, answer.data.data(), answer.data.size());
    return result;
  }

  std::int16_t WriteModule(std::uint8_t base_station, std::int16_t index, const std::uint8_t* data,
                           std::int32_t length) override {
    zebwire::Call call = Begin(Function::kWriteModule);
    call.numbers = {base_station, index, length};
    call.nulls = data ? 0 : 1;
    if (data && length > 0) {
      if (static_cast<std::size_t>(length) > zebwire::kMaxCallData) return kBadArgument;
      call.data.assign(data, data + length);
    }
    zebwire::Answer answer;
    return Call(call, answer);
  }

  std::int16_t ReadRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command, std::uint8_t* buffer,
                          std::int32_t* length, std::int16_t* scratch1, std::int16_t* scratch2,
                          std::int16_t* scratch3) override {
    zebwire::Call call = Begin(Function::kReadRemote);
    call.numbers = {base_station, id, command, length ? *length : 0, scratch1 ? *scratch1 : 0,
                    scratch2 ? *scratch2 : 0, scratch3 ? *scratch3 : 0};
    call.nulls = static_cast<std::uint8_t>((buffer ? 0 : 1) | (length ? 0 : 2) | (scratch1 ? 0 : 4) |
                                           (scratch2 ? 0 : 8) | (scratch3 ? 0 : 16));
    if (length) *length = 0;
    zebwire::Answer answer;
    const std::int16_t result = Call(call, answer);
    if (answer.numbers.size() == 4) {
      if (length) *length = answer.numbers[0];
      Scratch(answer.numbers, 1, scratch1, scratch2, scratch3);
    }
    if (buffer && !answer.data.empty()) std::memcpy(buffer, answer.data.data(), answer.data.size());
    return result;
  }

  std::int16_t WriteRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command, const std::uint8_t* data,
                           std::int32_t length, std::int16_t* scratch1, std::int16_t* scratch2,
                           std::int16_t* scratch3) override {
    zebwire::Call call = Begin(Function::kWriteRemote);
    call.numbers = {base_station, id, command, length, scratch1 ? *scratch1 : 0, scratch2 ? *scratch2 : 0,
                    scratch3 ? *scratch3 : 0};
    call.nulls = static_cast<std::uint8_t>((data ? 0 : 1) | (scratch1 ? 0 : 2) | (scratch2 ? 0 : 4) |
                                           (scratch3 ? 0 : 8));
    if (data && length > 0) {
      if (static_cast<std::size_t>(length) > zebwire::kMaxCallData) return kBadArgument;
      call.data.assign(data, data + length);
    }
    zebwire::Answer answer;
    const std::int16_t result = Call(call, answer);
    if (answer.numbers.size() == 3) Scratch(answer.numbers, 0, scratch1, scratch2, scratch3);
    return result;
  }

  // On the initialising thread, inside the packet callback.
  bool Delivering(std::uint64_t* number, std::uint64_t* stamp_ns) const {
    if (answering_ == zebwire::kNotAnswering) return false;
    if (number) *number = answering_;
    if (stamp_ns) *stamp_ns = static_cast<std::uint64_t>(post_.DeliveringTime());
    return true;
  }


  // On the initialising thread: the packet's number goes with the calls its
  // callback makes, so the station answers the device this packet came from.
  void Take(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
    if (*count < static_cast<std::int32_t>(kHeader)) return;
    std::uint32_t session = 0;
    std::uint64_t number = 0;
    std::memcpy(&session, *bytes, sizeof session);
    std::memcpy(&number, *bytes + 4, sizeof number);
    ZebPacketCallback client = nullptr;
    {
      std::lock_guard lock(mutex_);
      client = client_callback_;
    }
    if (!client) return;
    const auto saved = std::make_tuple(answering_session_, answering_);
    answering_session_ = session;
    answering_ = number;
    std::uint8_t* packet = *bytes + kHeader;
    std::int32_t length = *count - static_cast<std::int32_t>(kHeader);
    client(&packet, &length, instance);
    std::tie(answering_session_, answering_) = saved;
  }

 private:
  enum class StationState { kUnknown, kOnline, kOffline };

  static void Scratch(const std::vector<std::int32_t>& numbers, std::size_t from, std::int16_t* s1,
                      std::int16_t* s2, std::int16_t* s3) {
    std::int16_t* cells[] = {s1, s2, s3};
    for (std::size_t i = 0; i < 3; ++i) {
      if (cells[i]) *cells[i] = static_cast<std::int16_t>(numbers[from + i]);
    }
  }

  zebwire::Call Begin(Function function) const {
    zebwire::Call call;
    call.function = function;
    call.session = answering_session_;
    call.answering = answering_;
    return call;
  }

  // Connects to the broker and learns the station's state: true when the
  // station is online. Blocks up to the connect timeout twice at most.
  bool Join() {
    std::unique_lock lock(mutex_);
    if (!problem_.empty()) {
      Report(problem_);
      return false;
    }
    if (!client_) {
      mqtt::Settings settings;
      settings.broker = *url_;
      std::string error;
      if (!mqtt::SettingsFromEnvironment(settings, error)) {
        Report("ZebDrv: " + error);
        return false;
      }
      client_ = mqtt::Client::Start(settings, error);
      if (!client_) {
        Report("ZebDrv: " + url_->ToString() + ": " + error);
        return false;
      }
      // Handlers wait for mutex_ until this is done.
      client_->SetReplyTopic(topics_->reply_prefix + client_->ClientId());
      // Info first: the broker sends retained messages in the order of the
      // subscriptions, so a station known online has its info known too.
      client_->Subscribe(topics_->info, 1, nullptr, [this](const mqtt::Message& m) { OnInfo(m); },
                         mqtt::SubscriptionLimits{.max_payload = 4096});
      client_->Subscribe(topics_->status, 1, nullptr, [this](const mqtt::Message& m) { OnStatus(m); },
                         mqtt::SubscriptionLimits{.max_payload = 64});
      client_->Subscribe(topics_->catalogue, 1, nullptr, [this](const mqtt::Message& m) { OnCatalogue(m); },
                         mqtt::SubscriptionLimits{.max_payload = zebwire::kMostCatalogueMessage, .max_waiting = 4});
      // Sizes are checked before anything is queued: a junk message costs nothing.
      client_->Subscribe(topics_->packets, 0, nullptr, [this](const mqtt::Message& m) { OnPackets(m); },
                         mqtt::SubscriptionLimits{.max_payload = zebwire::kMaxPacketsMessage});
      stop_recovery_ = false;
      recovery_ = std::thread([this] { Recover(); });
      mqtt::Client* client = client_.get();  // client_ changes only on this thread
      lock.unlock();
      const bool connected = client->WaitConnected(connect_timeout_ms_);
      lock.lock();
      if (!connected) {
        const std::string reason = client->LastError();
        lock.unlock();
        Leave();
        lock.lock();
        Report("ZebDrv: " + url_->ToString() + ": cannot reach the broker: " +
               (reason.empty() ? "no answer within " + std::to_string(connect_timeout_ms_) + " ms" : reason));
        return false;
      }
    }
    // The station's retained status arrives right after the subscription;
    // a status that is not "online" waits for the station's own messages
    // (a stale or garbage status is no reason to refuse a running station).
    const bool online = state_changed_.wait_for(lock, std::chrono::milliseconds(connect_timeout_ms_), [&] {
      return StateNow() == StationState::kOnline || !version_problem_.empty();
    });
    if (!version_problem_.empty()) {
      Report("ZebDrv: " + url_->ToString() + ": " + version_problem_);
      return false;
    }
    if (!online) {
      const StationState state = StateNow();
      Report("ZebDrv: " + url_->ToString() + ": station \"" + url_->path + "\" is " +
             (state == StationState::kOffline ? "offline"
              : info_                         ? "not running (its status says nothing and it sends nothing)"
                                              : NotKnown()));
      return false;
    }
    return true;
  }

  // A broker that lets a user subscribe to what it may not read says nothing
  // of it: the user is named as a possible reason.
  std::string NotKnown() const {
    if (url_->user.empty()) return "not known to the broker";
    return "not known to the broker, or user \"" + url_->user + "\" may not read it";
  }

  std::int16_t Open() {
    if (!Join()) return kNoBaseStation;
    std::lock_guard lock(mutex_);
    open_ = true;
    reported_.clear();
    return ZEB_OK;
  }

  // Drops the broker connection; on the calling thread, never a handler's.
  void Leave() {
    std::unique_ptr<mqtt::Client> client;
    std::thread recovery;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      stop_recovery_ = true;
      if (client_) client_->CancelRequests();
      recovery = std::move(recovery_);
    }
    recovery_wake_.notify_all();
    if (recovery.joinable()) recovery.join();
    {
      std::lock_guard lock(mutex_);
      client = std::move(client_);
    }
    if (client) {
      client->Close();  // waits for handlers running now; they take mutex_
      const mqtt::ClientStats stats = client->Stats();
      std::lock_guard lock(mutex_);
      refused_by_gone_clients_ += stats.incoming_refused + stats.stray_answers;
    }
    client.reset();
    post_.CancelPending();
  }

  // The station as this connection knows it: its status, or its own
  // messages since; a status brought by an earlier connection may be stale
  // (a restarted broker forgets retained messages).
  StationState StateNow() const {  // with mutex_ held
    const std::uint64_t now = client_ ? client_->Connections() : 0;
    if (state_connection_ == now && state_ == StationState::kOnline) return StationState::kOnline;
    if (client_ && heard_connection_ == now) return StationState::kOnline;
    if (state_connection_ == now) return state_;
    return StationState::kUnknown;
  }

  // The station is running: it sent a message of its own on this connection.
  void Heard() {  // with mutex_ held
    if (!client_ || heard_connection_ == client_->Connections()) return;
    heard_connection_ = client_->Connections();
    state_changed_.notify_all();
  }

  // ---- recovery, on a thread of its own ----

  // Asks the station for what this client is missing, as long as there is
  // something to ask for and room in the queue to the initialising thread
  // (a client that does not keep up is served again from the station's
  // buffer once it has caught up, rather than losing what did not fit).
  void Recover() {
    std::unique_lock lock(mutex_);
    int failures = 0;
    while (!stop_recovery_) {
      std::optional<zebwire::Fetch> fetch;
      if (client_ && StateNow() == StationState::kOnline) fetch = sequence_.NextFetch();
      const bool room = post_.Pending() <= post_.Capacity() / 2;
      if (!fetch || !room) {
        recovery_wake_.wait_for(lock, std::chrono::milliseconds(room ? 1000 : 5));
        continue;
      }
      sequence_.Sent();
      mqtt::Client* client = client_.get();  // stays until this thread is joined
      const std::uint64_t epoch = client->CancelEpoch();
      lock.unlock();
      const mqtt::RequestOutcome reply =
          client->Request(mqtt::MakeMessage(topics_->fetch, zebwire::EncodeFetch(*fetch), 1), call_timeout_ms_, epoch);
      lock.lock();
      if (stop_recovery_) break;
      const std::optional<zebwire::Fetched> fetched = reply ? zebwire::DecodeFetched(reply->payload) : std::nullopt;
      if (fetched) {
        failures = 0;
        sequence_.Fetched(*fetched);
        continue;
      }
      if (reply) post_.CountLoss(ZEB_LOSS_MALFORMED, 1);
      if (reply.kind == mqtt::RequestOutcome::Kind::kRefused) Report("ZebDrv: " + url_->ToString() + ": " + reply.reason);
      if (++failures >= kFetchAttempts) {
        sequence_.GiveUp();
        failures = 0;
      } else {
        recovery_wake_.wait_for(lock, std::chrono::milliseconds(200));
      }
    }
  }

  // ---- Resequencer::Client, with mutex_ held ----

  bool Deliver(std::uint32_t session, std::uint64_t number, std::int64_t station_ns,
               const zebwire::Bytes& packet) override {
    if (!open_) return true;  // nobody listens: nothing is lost to anyone
    if (post_.Pending() >= post_.Capacity()) return false;
    // The library's buffer holds 129 bytes: no more reach it, as locally.
    const std::size_t length = std::min(packet.size(), zebwire::kBufferSize);
    std::vector<std::uint8_t> bytes(kHeader + length);
    std::memcpy(bytes.data(), &session, 4);
    std::memcpy(bytes.data() + 4, &number, 8);
    std::memcpy(bytes.data() + kHeader, packet.data(), length);
    // The station's clock, not ours: a packet that waited on its way (an
    // outage, a slow client) keeps the time the station received it.
    return post_.Post(std::move(bytes), station_ns);
  }

  void CountLoss(ZebLossCause cause, std::uint64_t count) override { post_.CountLoss(cause, count); }

  void Warn(const std::string& text) override {
    std::fprintf(stderr, "ZebDrv: %s: %s as \"%s\"; only the session its info names is delivered\n",
                 url_->ToString().c_str(), text.c_str(), url_->path.c_str());
  }

  std::int16_t Call(const zebwire::Call& call, zebwire::Answer& answer, std::int64_t extra_ms = 0) {
    mqtt::Client* client = nullptr;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mutex_);
      if (!open_ || !client_ || StateNow() != StationState::kOnline) return kNotAvailable;
      client = client_.get();
      // The station's "offline" cancels requests under mutex_: one arriving
      // after this check fails the request below at once.
      epoch = client->CancelEpoch();
    }
    // client_ changes only on this thread (Open, Leave), so it stays valid here.
    const mqtt::RequestOutcome reply =
        client->Request(mqtt::MakeMessage(topics_->call, zebwire::EncodeCall(call), 1),
                        static_cast<int>(call_timeout_ms_ + extra_ms), epoch);
    if (reply.kind == mqtt::RequestOutcome::Kind::kRefused) {
      // Said at once, not after a timeout: the broker will not pass it on.
      std::lock_guard lock(mutex_);
      Report("ZebDrv: " + url_->ToString() + ": not authorized to call station \"" + url_->path + "\" (" +
             reply.reason + ")");
    }
    if (!reply) return kNotAvailable;
    const std::optional<zebwire::Answer> decoded = zebwire::DecodeAnswer(reply->payload);
    if (!decoded || decoded->function != call.function) {
      post_.CountLoss(ZEB_LOSS_MALFORMED, 1);
      return kNotAvailable;
    }
    answer = *decoded;
    return answer.result;
  }

  // ---- on the MQTT network thread ----

  void OnStatus(const mqtt::Message& message) {
    const std::string text = message.Text();
    StationState state = StationState::kUnknown;
    if (text == zebwire::kOnline) state = StationState::kOnline;
    if (text == zebwire::kOffline || message.payload.empty()) state = StationState::kOffline;
    std::lock_guard lock(mutex_);
    if (state == StationState::kUnknown) {
      // Not the station's word: its own messages decide (StateNow).
      post_.CountLoss(ZEB_LOSS_MALFORMED, 1);
      return;
    }
    state_ = state;
    state_connection_ = client_ ? client_->Connections() : 0;
    if (state == StationState::kOffline) {
      heard_connection_ = 0;  // from here on only what it says next counts
      // Calls waiting for the gone station end at once with "not available".
      if (client_) client_->CancelRequests();
    }
    state_changed_.notify_all();
  }

  // Kept as published: each client reads it with the catalogue's one reader.
  // An empty retained message takes it back.
  void OnCatalogue(const mqtt::Message& message) {
    std::optional<std::string> text;
    if (!message.payload.empty()) text = message.Text();
    std::lock_guard lock(mutex_);
    if (text == catalogue_) return;  // the same again (a reconnect brings it anew)
    catalogue_ = std::move(text);
    ++catalogue_version_;
  }

  void OnInfo(const mqtt::Message& message) {
    const std::optional<zebwire::Info> info = zebwire::DecodeInfo(message.payload);
    std::lock_guard lock(mutex_);
    if (!info) {
      NoteVersion(message.payload, "TQI");
      post_.CountLoss(ZEB_LOSS_MALFORMED, 1);
      return;
    }
    info_ = info;
    sequence_.Info(*info);
    // A retained info may be an old station's; a fresh one is the station's own word.
    if (!message.retain && info->session == sequence_.Session()) Heard();
    WakeRecovery();
    state_changed_.notify_all();
  }

  void OnPackets(const mqtt::Message& message) {
    const std::optional<zebwire::Packets> batch = zebwire::DecodePackets(message.payload);
    std::lock_guard lock(mutex_);
    if (!batch) {
      NoteVersion(message.payload, "TQP");
      post_.CountLoss(ZEB_LOSS_MALFORMED, 1);
      return;
    }
    if (sequence_.HasSession() && batch->session == sequence_.Session()) Heard();
    sequence_.Live(*batch);
    WakeRecovery();
  }

  // A station of another wire version is named, not taken for garbage.
  void NoteVersion(const std::vector<std::uint8_t>& payload, const char magic[3]) {  // with mutex_ held
    const std::optional<std::uint8_t> version = zebwire::VersionOf(payload, magic);
    if (!version || *version == zebwire::kWireVersion) return;
    version_problem_ = "station \"" + url_->path + "\" speaks wire version " + std::to_string(*version) +
                       ", this driver version " + std::to_string(zebwire::kWireVersion) +
                       ": run the same release of telquin-station and the driver";
    state_changed_.notify_all();
  }

  void WakeRecovery() {  // with mutex_ held
    if (sequence_.NextFetch()) recovery_wake_.notify_one();
  }

  // A failure is said once on stderr until the next success.
  void Report(const std::string& text) {
    if (text == reported_) return;
    reported_ = text;
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  const int call_timeout_ms_;
  const int connect_timeout_ms_;
  std::optional<mqtt::Url> url_;
  std::optional<zebwire::Topics> topics_;
  std::string problem_;  // why this URL cannot work

  PacketPost post_;

  mutable std::mutex mutex_;
  std::condition_variable state_changed_;
  ZebPacketCallback client_callback_ = nullptr;
  std::unique_ptr<mqtt::Client> client_;
  bool open_ = false;
  StationState state_ = StationState::kUnknown;
  std::uint64_t state_connection_ = 0;
  std::uint64_t heard_connection_ = 0;  // the connection on which the station last spoke
  std::uint64_t refused_by_gone_clients_ = 0;  // what connections since closed refused
  std::optional<zebwire::Info> info_;
  std::optional<std::string> catalogue_;
  std::uint32_t catalogue_version_ = 0;
  std::string version_problem_;
  std::string reported_;
  Resequencer sequence_{*this};
  std::thread recovery_;
  bool stop_recovery_ = false;
  std::condition_variable recovery_wake_;
};

void DeliverToClient(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  if (Remote* remote = this_copy.load()) remote->Take(bytes, count, instance);
}

}  // namespace

std::shared_ptr<Backend> MakeRemoteBackend(const std::string& url) { return std::make_shared<Remote>(url); }

}  // namespace zebdrv

extern "C" int32_t ZebRemoteDelivering(uint64_t* sequence, uint64_t* stamp_ns) {
  zebdrv::Remote* remote = zebdrv::this_copy.load();
  if (!remote) return 1;
  return remote->Delivering(sequence, stamp_ns) ? 0 : 1;
}
