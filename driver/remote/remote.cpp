// The remote backend: a base station on another machine, served by
// telquin-station through an MQTT broker (ZEBDRV_STATION). Packets arrive on
// the MQTT network thread and are posted to the initialising thread as the
// simulator's are; driver calls travel as MQTT 5 requests and block the
// calling thread until the answer, the station's "offline", or the timeout.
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
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "driver/backend.h"
#include "driver/post.h"
#include "driver/remote/wire.h"
#include "mqtt/client.h"

namespace zebdrv {
namespace {

using zebwire::Function;

constexpr int kDefaultCallTimeoutMs = 2000;
constexpr int kDefaultConnectTimeoutMs = 3000;
constexpr std::size_t kHeader = 12;  // session and sequence number ahead of each posted packet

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
Remote* this_copy = nullptr;  // the remote backend of this copy, for the packet callback

// The packet whose callback runs on this thread now: calls made from inside
// it carry its number. Per thread, as other threads may call meanwhile. Its
// station stamp travels as the packet's station time (post.h).
thread_local std::uint32_t answering_session_ = 0;
thread_local std::uint64_t answering_ = zebwire::kNotAnswering;
void Deliver(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance);

class Remote final : public Backend {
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
    this_copy = nullptr;
  }

  std::int32_t InitialiseMulti(ZebPacketCallback* callback_cell, std::int32_t instance) override {
    if (!callback_cell || !*callback_cell) return kBadArgument;
    {
      std::lock_guard lock(mutex_);
      client_callback_ = *callback_cell;
    }
    post_.Register(&Deliver, instance);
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
  LossCounts Losses() const override { return post_.Losses(); }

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

  void Stats(std::uint64_t* delivered, std::uint64_t* lost, std::uint64_t* malformed) {
    std::lock_guard lock(mutex_);
    if (delivered) *delivered = delivered_;
    if (lost) *lost = lost_;
    if (malformed) *malformed = malformed_;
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
      client_->Subscribe(topics_->info, 1, nullptr, [this](const mqtt::Message& m) { OnInfo(m); });
      client_->Subscribe(topics_->status, 1, nullptr, [this](const mqtt::Message& m) { OnStatus(m); });
      client_->Subscribe(topics_->packets, 0, nullptr, [this](const mqtt::Message& m) { OnPackets(m); });
      mqtt::Client* client = client_.get();  // client_ changes only on this thread
      lock.unlock();
      const bool connected = client->WaitConnected(connect_timeout_ms_);
      lock.lock();
      if (!connected) {
        const std::string reason = client->LastError();
        std::unique_ptr<mqtt::Client> gone = std::move(client_);
        lock.unlock();
        gone.reset();  // waits for its handlers, which take mutex_
        lock.lock();
        Report("ZebDrv: " + url_->ToString() + ": cannot reach the broker: " +
               (reason.empty() ? "no answer within " + std::to_string(connect_timeout_ms_) + " ms" : reason));
        return false;
      }
    }
    // The station's retained status arrives right after the subscription.
    const bool known = state_changed_.wait_for(lock, std::chrono::milliseconds(connect_timeout_ms_),
                                               [&] { return StateNow() != StationState::kUnknown; });
    if (!known || StateNow() != StationState::kOnline) {
      Report("ZebDrv: " + url_->ToString() + ": station \"" + url_->path + "\" is " +
             (known ? "offline" : "not known to the broker"));
      return false;
    }
    return true;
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
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      client = std::move(client_);
    }
    client.reset();  // waits for handlers running now; they take mutex_
    post_.CancelPending();
  }

  // The station as this connection knows it: a status brought by an earlier
  // connection may be stale (a restarted broker forgets retained messages).
  StationState StateNow() const {  // with mutex_ held
    if (!client_) return state_;
    return state_connection_ == client_->Connections() ? state_ : StationState::kUnknown;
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
    const auto reply = client->Request(mqtt::MakeMessage(topics_->call, zebwire::EncodeCall(call), 1),
                                       static_cast<int>(call_timeout_ms_ + extra_ms), epoch);
    if (!reply) return kNotAvailable;
    const std::optional<zebwire::Answer> decoded = zebwire::DecodeAnswer(reply->payload);
    if (!decoded || decoded->function != call.function) {
      std::lock_guard lock(mutex_);
      ++malformed_;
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
      ++malformed_;
      return;
    }
    state_ = state;
    state_connection_ = client_ ? client_->Connections() : 0;
    if (state == StationState::kOffline) {
      // Calls waiting for the gone station end at once with "not available".
      if (client_) client_->CancelRequests();
    }
    state_changed_.notify_all();
  }

  void OnInfo(const mqtt::Message& message) {
    const std::optional<zebwire::Info> info = zebwire::DecodeInfo(message.payload);
    std::lock_guard lock(mutex_);
    if (!info) {
      ++malformed_;
      return;
    }
    info_ = info;
    state_changed_.notify_all();
  }

  void OnPackets(const mqtt::Message& message) {
    const std::optional<zebwire::Packets> batch = zebwire::DecodePackets(message.payload);
    std::lock_guard lock(mutex_);
    if (!batch) {
      ++malformed_;
      return;
    }
    if (!have_session_ || batch->session != session_) {
      have_session_ = true;  // a station (re)started: its numbers start afresh
      session_ = batch->session;
      expected_ = batch->first;
    }
    std::uint64_t number = batch->first;
    if (number > expected_) lost_ += number - expected_;
    for (const zebwire::Bytes& packet : batch->packets) {
      if (number++ < expected_) continue;  // seen already
      if (!open_) continue;
      // The library's buffer holds 129 bytes: no more reach it, as locally.
      const std::size_t length = std::min(packet.size(), zebwire::kBufferSize);
      std::vector<std::uint8_t> bytes(kHeader + length);
      std::memcpy(bytes.data(), &session_, 4);
      const std::uint64_t this_number = number - 1;
      std::memcpy(bytes.data() + 4, &this_number, 8);
      std::memcpy(bytes.data() + kHeader, packet.data(), length);
      // The station's clock, not ours: a packet that waited on its way (an
      // outage, a slow client) keeps the time the station received it.
      if (post_.Post(std::move(bytes), static_cast<std::int64_t>(batch->stamp_ns))) ++delivered_;
    }
    expected_ = std::max(expected_, number);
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

  std::mutex mutex_;
  std::condition_variable state_changed_;
  ZebPacketCallback client_callback_ = nullptr;
  std::unique_ptr<mqtt::Client> client_;
  bool open_ = false;
  StationState state_ = StationState::kUnknown;
  std::uint64_t state_connection_ = 0;
  std::optional<zebwire::Info> info_;
  std::string reported_;
  bool have_session_ = false;
  std::uint32_t session_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t malformed_ = 0;
};

void Deliver(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  if (this_copy) this_copy->Take(bytes, count, instance);
}

}  // namespace

std::shared_ptr<Backend> MakeRemoteBackend(const std::string& url) { return std::make_shared<Remote>(url); }

}  // namespace zebdrv

extern "C" int32_t ZebRemoteStats(uint64_t* delivered, uint64_t* lost, uint64_t* malformed) {
  if (!zebdrv::this_copy) return 1;
  zebdrv::this_copy->Stats(delivered, lost, malformed);
  return 0;
}

extern "C" int32_t ZebRemoteDelivering(uint64_t* sequence, uint64_t* stamp_ns) {
  if (!zebdrv::this_copy) return 1;
  return zebdrv::this_copy->Delivering(sequence, stamp_ns) ? 0 : 1;
}
