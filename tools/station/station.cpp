// telquin-station URL: serves the local base station to remote drivers
// through an MQTT broker. It loads the local driver as the library finds it,
// keeps it open, publishes every packet as the driver delivered it (on the
// main thread, which receives them), keeps what it published for clients
// that missed some (Fetch), and carries out the driver calls remote clients
// send one at a time on a thread of their own, so a call that waits (a
// pairing, a busy restart) never holds up the packets. The topics and
// payloads are in driver/README.md.
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/ZebDrv.h"
#include "driver/remote/backlog.h"
#include "driver/remote/wire.h"
#include "packet/catalogue.h"
#include "packet/layout.h"
#include "mqtt/client.h"
#include "platform/file_watch.h"
#include "platform/paths.h"

namespace {

using zebwire::Bytes;
using zebwire::Function;

constexpr const char* kUsage =
    "usage: telquin-station [--port N --baud B] [--driver FILE] [--record FILE] [--catalogue FILE]\n"
    "                       [--buffer-packets N] [--buffer-mb M] [--verbose]\n"
    "                       mqtt[s]://[user@]host[:port]/STATION\n"
    "\n"
    "Serves the local base station to Telquin clients on other machines through an\n"
    "MQTT broker; a client reaches it with ZEBDRV_STATION set to the same URL.\n"
    "\n"
    "  --port N, --baud B  open the serial base station N at B baud (default: USB)\n"
    "  --driver FILE       the driver to load (default: ZebDrv.dll in the system folder)\n"
    "  --record FILE       record the station's raw packets and the commands carried out\n"
    "                      into FILE (play it back with ZEBDRV_REPLAY=FILE)\n"
    "  --catalogue FILE    publish the tag catalogue FILE (names, units, scaling, limits)\n"
    "                      to every client; published again when the file changes\n"
    "  --buffer-packets N  keep the last N packets published for clients that missed them\n"
    "                      (default 3000000: ten minutes at 5000 a second)\n"
    "  --buffer-mb M       and at most M MiB of them (default 128)\n"
    "  --verbose           log every call carried out\n"
    "  --help, --version   (every option also takes its value as --option=VALUE)\n"
    "\n"
    "Settings (environment): TELQUIN_MQTT_CAFILE, TELQUIN_MQTT_CAPATH, TELQUIN_MQTT_CERT,\n"
    "TELQUIN_MQTT_KEY for mqtts://; TELQUIN_MQTT_PASSWORD_FILE or TELQUIN_MQTT_PASSWORD\n"
    "for the user's password (never on the command line). See telquin-station(1).\n";

constexpr std::size_t kBatchPackets = 1024;      // a batch goes out at this many packets,
constexpr std::size_t kBatchBytes = 60 * 1024;   // or this many bytes, or when the loop is idle
constexpr std::size_t kRecentPackets = 4096;     // packets whose tag a late answer may name
constexpr std::uint16_t kAnsweredDevice = 65535;
constexpr std::size_t kDefaultBufferPackets = 3'000'000;
constexpr std::size_t kDefaultBufferMb = 128;
constexpr std::size_t kMostWaitingCalls = 32;    // beyond, a call is answered busy at once
// The largest call a client can send: its numbers and the most data.
constexpr std::size_t kMostCallBytes = 64 + zebwire::kMaxCallData;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%H:%M:%S", &local);
  std::fprintf(stderr, "%s telquin-station: ", when);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The driver functions of the loaded file.
struct Driver {
  void* handle = nullptr;
  decltype(&INITIALISEMULTI) initialise = nullptr;
  decltype(&OPENPORT) open_port = nullptr;
  decltype(&OPENUSB) open_usb = nullptr;
  decltype(&CLOSEPORT) close_port = nullptr;
  decltype(&WRITEPACKET) write_packet = nullptr;
  decltype(&VERSION) version = nullptr;
  decltype(&BIND) bind = nullptr;
  decltype(&READMODULE) read_module = nullptr;
  decltype(&WRITEMODULE) write_module = nullptr;
  decltype(&READREMOTE) read_remote = nullptr;
  decltype(&WRITEREMOTE) write_remote = nullptr;
  decltype(&ZebLosses) losses = nullptr;  // what the driver lost, when it counts
  decltype(&ZebPacketTimeNs) packet_time = nullptr;  // when its base station received a packet

  std::uint64_t Lost() const {
    std::uint64_t counts[ZEB_LOSS_CAUSES] = {};
    if (losses) losses(counts, ZEB_LOSS_CAUSES);
    std::uint64_t total = 0;
    for (std::uint64_t count : counts) total += count;
    return total;
  }

  bool Load(const std::string& path, std::string& error) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = dlerror();
      return false;
    }
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) {
        error = path + " does not export " + name;
        ok = false;
      }
    };
    get(initialise, "INITIALISEMULTI");
    get(open_port, "OPENPORT");
    get(open_usb, "OPENUSB");
    get(close_port, "CLOSEPORT");
    get(write_packet, "WRITEPACKET");
    get(version, "VERSION");
    get(bind, "BIND");
    get(read_module, "READMODULE");
    get(write_module, "WRITEMODULE");
    get(read_remote, "READREMOTE");
    get(write_remote, "WRITEREMOTE");
    losses = reinterpret_cast<decltype(losses)>(dlsym(handle, "ZebLosses"));
    packet_time = reinterpret_cast<decltype(packet_time)>(dlsym(handle, "ZebPacketTimeNs"));
    return ok;
  }
};

struct Options {
  std::string url;
  std::int16_t port = 0;
  std::int32_t baud = 0;
  std::string driver;
  std::string record;
  std::string catalogue;
  bool verbose = false;
  std::size_t buffer_packets = kDefaultBufferPackets;
  std::size_t buffer_mb = kDefaultBufferMb;
};

class Station {
 public:
  Station(Options options, mqtt::Url url, zebwire::Topics topics)
      : options_(std::move(options)),
        url_(std::move(url)),
        topics_(std::move(topics)),
        backlog_(options_.buffer_packets, options_.buffer_mb << 20) {
    session_ = g_random_int();
    if (session_ == 0) session_ = 1;
  }

  int Run() {
    // From the start: a stop asked for while starting is kept for the loop.
    loop_ = g_main_loop_new(nullptr, FALSE);
    auto stop = [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_CONTINUE;  // removed below
    };
    const guint sigint = g_unix_signal_add(SIGINT, stop, loop_);
    const guint sigterm = g_unix_signal_add(SIGTERM, stop, loop_);
    std::string error;
    const std::string path = options_.driver.empty() ? platform::SystemFolder() + "/ZebDrv.dll" : options_.driver;
    if (!driver_.Load(path, error)) {
      Log("cannot load the driver: %s", error.c_str());
      return 1;
    }
    Log("driver %s, version %.2f", path.c_str(), static_cast<double>(driver_.version()));

    mqtt::Settings settings;
    settings.broker = url_;
    if (!mqtt::SettingsFromEnvironment(settings, error)) {
      Log("%s", error.c_str());
      return 2;
    }
    settings.client_id = "telquin-station-" + url_.path;
    settings.will = mqtt::MakeMessage(topics_.status, Text(zebwire::kOffline), 1, true);
    client_ = mqtt::Client::Start(settings, error);
    if (!client_) {
      Log("%s", error.c_str());
      return 2;
    }
    client_->OnStateChange(g_main_context_default(),
                           [this](bool up, const std::string& reason) { ConnectionChanged(up, reason); });

    static ZebPacketCallback callback = &Received;
    self_ = this;
    driver_.initialise(&callback, 1);
    const std::int16_t opened = options_.port ? driver_.open_port(options_.port, options_.baud) : driver_.open_usb();
    if (opened != ZEB_OK) {
      Log("cannot open the base station (%s): driver result %d",
          options_.port ? ("port " + std::to_string(options_.port)).c_str() : "USB", opened);
      return 3;
    }
    open_ = true;
    ReadInfo();
    Log("base station %06X open on %s, channel %u", info_.station_id,
        options_.port ? ("port " + std::to_string(options_.port)).c_str() : "USB", info_.channel);

    // Sizes and numbers are bounded before anything is queued for the loop.
    client_->Subscribe(topics_.call, 1, nullptr, [this](const mqtt::Message& request) { Called(request); },
                       mqtt::SubscriptionLimits{.max_payload = kMostCallBytes, .max_waiting = 4 * kMostWaitingCalls});
    client_->Subscribe(topics_.fetch, 1, nullptr, [this](const mqtt::Message& request) { Hand(request, &Station::Serve); },
                       mqtt::SubscriptionLimits{.max_payload = 64, .max_waiting = 256});
    client_->Subscribe(topics_.status, 1, nullptr, [this](const mqtt::Message& status) { Hand(status, &Station::StatusSeen); },
                       mqtt::SubscriptionLimits{.max_payload = 64, .max_waiting = 16});
    worker_ = std::thread([this] { Work(); });
    if (!options_.catalogue.empty()) {
      LoadCatalogue();
      catalogue_watch_ = std::make_unique<platform::FileWatch>(options_.catalogue, [this] {
        LoadCatalogue();
        PublishCatalogue();
      });
    }
    if (client_->WaitConnected(5000)) {
      Announce();
    } else {
      Log("no broker yet at %s: %s; trying on", url_.ToString().c_str(), client_->LastError().c_str());
    }

    const guint refresh = g_timeout_add_seconds(
        2,
        [](gpointer data) -> gboolean {
          static_cast<Station*>(data)->RefreshInfo();
          return G_SOURCE_CONTINUE;
        },
        this);
    g_main_loop_run(loop_);
    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_source_remove(refresh);

    Log("stopping");
    stopping_ = true;
    StopWorker();
    driver_.close_port();
    open_ = false;
    Flush();
    client_->Publish(mqtt::MakeMessage(topics_.status, Text(zebwire::kOffline), 1, true));
    client_.reset();  // sends what is queued, then disconnects
    g_main_loop_unref(loop_);
    Log("stopped: %llu packets published%s", static_cast<unsigned long long>(next_number_), LostText().c_str());
    return 0;
  }

 private:
  static Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

  // ---- packets, on the main thread ----

  static void Received(std::uint8_t** bytes, std::int32_t* count, std::int32_t*) {
    if (self_ && bytes && *bytes && count && *count >= 0) self_->Batch(*bytes, static_cast<std::size_t>(*count));
  }

  void Batch(const std::uint8_t* bytes, std::size_t count) {
    // When the base station received it: the driver says, else it is now.
    std::int64_t received = driver_.packet_time ? driver_.packet_time() : 0;
    if (received <= 0) received = NowNs();
    const auto time = static_cast<std::uint64_t>(received);
    // One stamp per batch: a packet it cannot be told from starts the next.
    if (!batch_.packets.empty() && (time < batch_.stamp_ns || time - batch_.stamp_ns > zebwire::kMostAfterNs)) {
      Flush();
    }
    if (batch_.packets.empty()) {
      batch_.session = session_;
      batch_.first = next_number_;
      batch_.stamp_ns = time;
    }
    // A length that cannot be written on the wire is cut: no driver
    // delivers that much, and the client keeps only 129 bytes anyway.
    count = std::min<std::size_t>(count, 0xFFFF);
    batch_.packets.push_back({static_cast<std::uint32_t>(time - batch_.stamp_ns), Bytes(bytes, bytes + count)});
    batch_bytes_ += count + 6;
    const packet::PacketBytes received_bytes{bytes, 0, count};
    if (count > packet::received::kTagLow &&
        (received_bytes[packet::received::kKind] & 0x1F) == packet::kDataProviderPacket) {
      recent_[next_number_ % kRecentPackets] = {next_number_, packet::DecodePacketFields(received_bytes).tag};
    }
    last_delivered_ = next_number_;
    ++next_number_;
    if (batch_.packets.size() >= kBatchPackets || batch_bytes_ >= kBatchBytes) {
      Flush();
    } else if (!flush_pending_) {
      // Runs when nothing of higher priority is ready: at once when packets
      // are few, after a run of them when they come fast.
      flush_pending_ = true;
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) -> gboolean {
            auto* station = static_cast<Station*>(data);
            station->flush_pending_ = false;
            station->Flush();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  // Publishes the batch and keeps it for clients that miss it.
  void Flush() {
    if (batch_.packets.empty()) return;
    Bytes encoded = zebwire::EncodePackets(batch_);
    client_->Publish(mqtt::MakeMessage(topics_.packets, encoded));
    backlog_.Keep(batch_, std::move(encoded));
    batch_.packets.clear();
    batch_bytes_ = 0;
  }

  static std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  // A Fetch: what the station keeps of the range asked for, from its start,
  // as much as one message holds. A client of another session (the station
  // restarted) is told the current one and gets nothing.
  void Serve(const mqtt::Message& request) {
    const std::optional<zebwire::Fetch> fetch = zebwire::DecodeFetch(request.payload);
    if (!fetch || request.response_topic.empty()) return Malformed("a fetch with a bad layout or no response topic");
    Flush();  // what the client saw announced is kept
    zebwire::Fetched fetched;
    fetched.oldest = backlog_.Oldest();
    fetched.next = backlog_.Next();
    fetched.batch.session = session_;
    if (fetch->session == session_) {
      fetched.batch = backlog_.Take(session_, fetch->from, fetch->to, zebwire::kMostFetched - 64);
    }
    mqtt::Message reply;
    reply.payload = zebwire::EncodeFetched(fetched);
    reply.qos = 1;
    client_->Reply(request, std::move(reply));
  }

  // ---- info and status ----

  // Module parameters 3 and 11, asked again while the driver answers busy,
  // for a short while.
  std::optional<Bytes> ReadModule(std::int16_t index) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::uint8_t buffer[zebwire::kBufferSize] = {};
      std::int32_t length = 0;
      const std::int16_t result = driver_.read_module(1, index, buffer, &length);
      if (result == ZEB_OK && length > 0 && length <= static_cast<std::int32_t>(sizeof buffer)) {
        return Bytes(buffer, buffer + length);
      }
      if (result != ZEB_BUSY) return std::nullopt;
      g_usleep(50000);
    }
    return std::nullopt;
  }

  void ReadInfo() {
    info_.version = driver_.version();
    info_.session = session_;
    if (auto id = ReadModule(3); id && id->size() == 3) {
      info_.station_id = static_cast<std::uint32_t>((*id)[0] << 16 | (*id)[1] << 8 | (*id)[2]);
    }
    if (auto channel = ReadModule(11); channel && channel->size() == 1) info_.channel = (*channel)[0];
  }

  // Every two seconds and after a call that may change them.
  void RefreshInfo() {
    if (!open_) return;
    std::uint8_t buffer[zebwire::kBufferSize] = {};
    std::int32_t length = 0;
    if (driver_.read_module(1, 11, buffer, &length) == ZEB_OK && length == 1) info_.channel = buffer[0];
    info_.packets = backlog_.Next();  // published, not those still gathering
    info_.oldest = backlog_.Oldest();
    info_.driver_drops = driver_.Lost();
    info_.queue_drops = client_->Dropped();
    info_.calls_refused = calls_refused_;
    if (info_ == published_info_) return;
    if (info_.queue_drops != published_info_.queue_drops) {
      Log("%llu messages dropped while the broker was away",
          static_cast<unsigned long long>(info_.queue_drops - published_info_.queue_drops));
    }
    if (info_.driver_drops != published_info_.driver_drops) {
      Log("the base station lost %llu packets: this server fell behind its driver",
          static_cast<unsigned long long>(info_.driver_drops - published_info_.driver_drops));
    }
    PublishInfo();
  }

  std::string LostText() const {
    const std::uint64_t lost = driver_.Lost();
    return lost ? "; " + std::to_string(lost) + " lost by the base station's driver" : "";
  }

  // Someone else's word on this station's status (a stale "offline" left
  // by another program, garbage): while the station runs, it says "online"
  // again, so no client is turned away from a running station.
  void StatusSeen(const mqtt::Message& status) {
    if (stopping_ || !open_ || status.Text() == zebwire::kOnline) return;
    Log("someone published \"%.32s\" as this station's status; saying \"online\" again", status.Text().c_str());
    client_->Publish(mqtt::MakeMessage(topics_.status, Text(zebwire::kOnline), 1, true));
  }

  void PublishInfo() {
    client_->Publish(mqtt::MakeMessage(topics_.info, zebwire::EncodeInfo(info_), 1, true));
    published_info_ = info_;
  }

  // The catalogue as the one reader reads it, problems logged; a file that
  // cannot be read now keeps the last good one published.
  void LoadCatalogue() {
    std::vector<std::string> problems;
    std::optional<packet::Catalogue> loaded = packet::Catalogue::Load(options_.catalogue, problems);
    for (const std::string& problem : problems) Log("%s", problem.c_str());
    if (!loaded) return;
    catalogue_ = loaded->Text();
    Log("catalogue %s: %zu tags", options_.catalogue.c_str(), loaded->Size());
  }

  void PublishCatalogue() {
    if (!catalogue_) return;
    mqtt::Message message = mqtt::MakeMessage(topics_.catalogue, Bytes(catalogue_->begin(), catalogue_->end()), 1, true);
    message.droppable = false;
    client_->Publish(message);
  }

  void Announce() {
    PublishCatalogue();
    PublishInfo();
    client_->Publish(mqtt::MakeMessage(topics_.status, Text(zebwire::kOnline), 1, true));
  }

  // On the main thread (the client posts state changes to its context).
  void ConnectionChanged(bool up, const std::string& reason) {
    if (up) {
      Log("connected to %s as station \"%s\"", url_.ToString().c_str(), url_.path.c_str());
      broker_problem_.clear();
      // A restarted broker has forgotten the retained messages.
      if (open_) Announce();
    } else if (connected_) {
      Log("lost the broker: %s; reconnecting", reason.c_str());
    } else if (reason != broker_problem_) {
      // Each failed attempt is reported to us; a reason is said once.
      broker_problem_ = reason;
      Log("no broker: %s; retrying", reason.c_str());
    }
    connected_ = up;
  }

  // ---- calls ----

  // On the MQTT network thread: hands `message` to `handle` on the main
  // thread, which owns the station's state.
  void Hand(const mqtt::Message& message, void (Station::*handle)(const mqtt::Message&)) {
    struct Job {
      Station* station;
      mqtt::Message message;
      void (Station::*handle)(const mqtt::Message&);
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          (job->station->*job->handle)(job->message);
          return G_SOURCE_REMOVE;
        },
        new Job{this, message, handle}, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void Called(const mqtt::Message& request) { Hand(request, &Station::Accept); }

  void Malformed(const char* why) {
    ++malformed_;
    // Said at the first and then at every thousandth, so a flood cannot fill the log.
    if (malformed_ == 1 || malformed_ % 1000 == 0) {
      Log("dropped a malformed call (%s); %llu so far", why, static_cast<unsigned long long>(malformed_));
    }
  }

  // On the main thread: checks a call and queues it for the worker, or
  // answers busy at once when too many wait (a client then retries, as it
  // does after a restart).
  void Accept(const mqtt::Message& request) {
    if (request.response_topic.empty()) return Malformed("no response topic");
    std::optional<zebwire::Call> call = zebwire::DecodeCall(request.payload);
    if (!call) {
      const std::optional<std::uint8_t> version = zebwire::VersionOf(request.payload, "TQC");
      return Malformed(version && *version != zebwire::kWireVersion
                           ? "a client of another wire version: run the same release on both sides"
                           : "bad layout");
    }
    if (!open_ || stopping_) return;  // stopping: the client times out
    const std::vector<std::int32_t>& n = call->numbers;
    // Data the driver will read: `length` bytes, all of which came along.
    auto data_fits = [&](std::int32_t length) {
      return (call->nulls & 1) != 0 || length <= 0 || static_cast<std::size_t>(length) <= call->data.size();
    };
    switch (call->function) {
      case Function::kWritePacket:
        if (!data_fits(n[1])) return Malformed("less data than its length");
        AimAtAnsweredDevice(*call);
        break;
      case Function::kWriteModule:
        if (!data_fits(n[2])) return Malformed("less data than its length");
        break;
      case Function::kWriteRemote:
        if (!data_fits(n[3])) return Malformed("less data than its length");
        break;
      default:
        break;
    }
    {
      std::lock_guard lock(calls_mutex_);
      if (waiting_calls_.size() < kMostWaitingCalls) {
        waiting_calls_.push_back({request, std::move(*call)});
        calls_ready_.notify_one();
        return;
      }
    }
    ++calls_refused_;
    if (calls_refused_ == 1 || calls_refused_ % 1000 == 0) {
      Log("%zu calls waiting: answered busy; %llu so far", kMostWaitingCalls,
          static_cast<unsigned long long>(calls_refused_));
    }
    zebwire::Answer busy;
    busy.function = call->function;
    busy.result = ZEB_BUSY;
    const std::optional<zebwire::Shape> shape = zebwire::ShapeOf(static_cast<std::uint8_t>(call->function));
    busy.numbers.assign(shape->results, 0);
    Answer(request, busy);
  }

  void Answer(const mqtt::Message& request, const zebwire::Answer& answer) {
    mqtt::Message reply;
    reply.payload = zebwire::EncodeAnswer(answer);
    reply.qos = 1;
    client_->Reply(request, std::move(reply));
  }

  // The worker: carries out the waiting calls one at a time, in order.
  void Work() {
    for (;;) {
      Waiting next;
      {
        std::unique_lock lock(calls_mutex_);
        calls_ready_.wait(lock, [&] { return stop_worker_ || !waiting_calls_.empty(); });
        if (stop_worker_) return;
        next = std::move(waiting_calls_.front());
        waiting_calls_.pop_front();
      }
      Execute(next.request, next.call);
    }
  }

  void StopWorker() {
    {
      std::lock_guard lock(calls_mutex_);
      stop_worker_ = true;
      waiting_calls_.clear();  // their clients time out
    }
    calls_ready_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // On the worker: one driver call, checked by Accept.
  void Execute(const mqtt::Message& request, zebwire::Call& call_made) {
    zebwire::Call* call = &call_made;
    const std::vector<std::int32_t>& n = call->numbers;
    auto present = [&](int bit) { return (call->nulls & (1 << bit)) == 0; };
    zebwire::Answer answer;
    answer.function = call->function;
    call->data.reserve(1);  // a valid address for an empty data argument
    std::uint8_t buffer[zebwire::kBufferSize] = {};
    auto filled = [&](std::int32_t length) {
      const auto count = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, zebwire::kBufferSize));
      answer.data.assign(buffer, buffer + count);
    };
    const auto bs = static_cast<std::uint8_t>(n[0]);
    switch (call->function) {
      case Function::kWritePacket: {
        answer.result = driver_.write_packet(bs, present(0) ? call->data.data() : nullptr, n[1]);
        break;
      }
      case Function::kBind: {
        std::int32_t id = n[4], tag = n[5];
        answer.result = driver_.bind(bs, static_cast<std::uint8_t>(n[1]), static_cast<std::int16_t>(n[2]),
                                     static_cast<std::uint8_t>(n[3]), present(0) ? &id : nullptr,
                                     present(1) ? &tag : nullptr);
        answer.numbers = {id, tag};
        break;
      }
      case Function::kReadModule: {
        std::int32_t length = n[2];
        answer.result = driver_.read_module(bs, static_cast<std::int16_t>(n[1]), present(0) ? buffer : nullptr,
                                            present(1) ? &length : nullptr);
        answer.numbers = {length};
        if (present(0) && present(1)) filled(length);
        break;
      }
      case Function::kWriteModule: {
        answer.result = driver_.write_module(bs, static_cast<std::int16_t>(n[1]),
                                             present(0) ? call->data.data() : nullptr, n[2]);
        if (answer.result == ZEB_OK) {  // the channel may have changed
          g_idle_add([](gpointer data) -> gboolean {
            static_cast<Station*>(data)->RefreshInfo();
            return G_SOURCE_REMOVE;
          }, this);
        }
        break;
      }
      case Function::kReadRemote: {
        std::int32_t length = n[3];
        std::int16_t s[3] = {static_cast<std::int16_t>(n[4]), static_cast<std::int16_t>(n[5]),
                             static_cast<std::int16_t>(n[6])};
        answer.result = driver_.read_remote(bs, n[1], static_cast<std::uint8_t>(n[2]), present(0) ? buffer : nullptr,
                                            present(1) ? &length : nullptr, present(2) ? &s[0] : nullptr,
                                            present(3) ? &s[1] : nullptr, present(4) ? &s[2] : nullptr);
        answer.numbers = {length, s[0], s[1], s[2]};
        if (present(0) && present(1)) filled(length);
        break;
      }
      case Function::kWriteRemote: {
        std::int16_t s[3] = {static_cast<std::int16_t>(n[4]), static_cast<std::int16_t>(n[5]),
                             static_cast<std::int16_t>(n[6])};
        answer.result = driver_.write_remote(bs, n[1], static_cast<std::uint8_t>(n[2]),
                                             present(0) ? call->data.data() : nullptr, n[3],
                                             present(1) ? &s[0] : nullptr, present(2) ? &s[1] : nullptr,
                                             present(3) ? &s[2] : nullptr);
        answer.numbers = {s[0], s[1], s[2]};
        break;
      }
    }
    if (options_.verbose) Log("call %u answered %d", static_cast<unsigned>(call->function), answer.result);
    Answer(request, answer);
  }

  // A command for tag 65535 means "the device whose packet was just
  // received". The client answered a packet that reached it late; by now the
  // driver has delivered others here, so the command is aimed at the tag of
  // the packet the client answered.
  void AimAtAnsweredDevice(zebwire::Call& call) {
    Bytes& p = call.data;
    if (p.size() != 6 || (p[0] & 0x1F) != 3 || p[4] != 255) return;
    if ((p[1] << 8 | p[2]) != kAnsweredDevice) return;
    if (call.session != session_ || call.answering == zebwire::kNotAnswering || call.answering == last_delivered_) {
      return;
    }
    const Recent& recent = recent_[call.answering % kRecentPackets];
    if (recent.number != call.answering) return;  // too long ago: left as it is
    p[1] = static_cast<std::uint8_t>(recent.tag >> 8);
    p[2] = static_cast<std::uint8_t>(recent.tag);
  }

  struct Recent {
    std::uint64_t number = ~std::uint64_t{0};
    std::uint16_t tag = 0;
  };
  struct Waiting {
    mqtt::Message request;
    zebwire::Call call;
  };

  static Station* self_;
  Options options_;
  mqtt::Url url_;
  zebwire::Topics topics_;
  Driver driver_;
  std::unique_ptr<mqtt::Client> client_;
  GMainLoop* loop_ = nullptr;
  bool open_ = false;
  std::uint32_t session_ = 0;
  std::uint64_t next_number_ = 0;
  std::uint64_t last_delivered_ = zebwire::kNotAnswering;
  std::vector<Recent> recent_ = std::vector<Recent>(kRecentPackets);
  zebwire::Packets batch_;
  std::size_t batch_bytes_ = 0;
  bool flush_pending_ = false;
  zebwire::Info info_;
  zebwire::Info published_info_;
  std::uint64_t malformed_ = 0;
  zebwire::Backlog backlog_;
  std::optional<std::string> catalogue_;  // the text published
  std::unique_ptr<platform::FileWatch> catalogue_watch_;
  bool stopping_ = false;
  std::string broker_problem_;  // the last reason the broker could not be reached, said once
  bool connected_ = false;
  // The calls waiting for the worker, which owns them while it runs one.
  std::thread worker_;
  std::mutex calls_mutex_;
  std::condition_variable calls_ready_;
  std::deque<Waiting> waiting_calls_;
  bool stop_worker_ = false;
  std::uint64_t calls_refused_ = 0;  // main thread
};

Station* Station::self_ = nullptr;

bool Number(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return text && *text && !*end && errno == 0 && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --option=VALUE as well as --option VALUE.
    std::optional<std::string> inline_value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    auto value = [&]() -> const char* {
      if (inline_value) return inline_value->c_str();
      if (i + 1 >= argc) {
        std::fprintf(stderr, "telquin-station: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    long number = 0;
    if (inline_value && (arg == "--help" || arg == "--version" || arg == "--verbose")) {
      std::fprintf(stderr, "telquin-station: %s takes no value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("telquin-station %s\n", TELQUIN_VERSION);
      return 0;
    } else if (arg == "--port") {
      if (!Number(value(), 1, 32767, number)) {
        std::fprintf(stderr, "telquin-station: --port takes a number from 1 to 32767\n");
        return 2;
      }
      options.port = static_cast<std::int16_t>(number);
    } else if (arg == "--baud") {
      if (!Number(value(), 1, 0x7FFFFFFF, number)) {
        std::fprintf(stderr, "telquin-station: --baud takes a positive number\n");
        return 2;
      }
      options.baud = static_cast<std::int32_t>(number);
    } else if (arg == "--driver") {
      options.driver = value();
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--buffer-packets") {
      if (!Number(value(), 1, 1'000'000'000, number)) {
        std::fprintf(stderr, "telquin-station: --buffer-packets takes a number from 1 to 1000000000\n");
        return 2;
      }
      options.buffer_packets = static_cast<std::size_t>(number);
    } else if (arg == "--buffer-mb") {
      if (!Number(value(), 1, 1'000'000, number)) {
        std::fprintf(stderr, "telquin-station: --buffer-mb takes a number of MiB from 1 to 1000000\n");
        return 2;
      }
      options.buffer_mb = static_cast<std::size_t>(number);
    } else if (arg == "--catalogue") {
      options.catalogue = value();
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "telquin-station: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (options.url.empty()) {
      options.url = arg;
    } else {
      std::fprintf(stderr, "telquin-station: one URL only\n%s", kUsage);
      return 2;
    }
  }
  if (options.url.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.port && !options.baud) options.baud = 115200;
  if (options.baud && !options.port) {
    std::fprintf(stderr, "telquin-station: --baud needs --port\n");
    return 2;
  }
  std::string error;
  std::optional<mqtt::Url> url = mqtt::ParseUrl(options.url, error);
  if (!url) {
    std::fprintf(stderr, "telquin-station: %s\n", error.c_str());
    return 2;
  }
  std::optional<zebwire::Topics> topics = zebwire::TopicsFor(url->path);
  if (!topics) {
    std::fprintf(stderr, "telquin-station: \"%s\" cannot name a station (no '/', '+', '#', at most 64 bytes)\n",
                 url->path.c_str());
    return 2;
  }
  // The local driver must not turn remote itself and call this very station.
  if (std::getenv("ZEBDRV_STATION")) {
    Log("ignoring ZEBDRV_STATION: this program serves the local base station");
    unsetenv("ZEBDRV_STATION");
  }
  // The driver copy records what it delivers, raw, under the station's name.
  if (!options.record.empty()) {
    setenv("ZEBDRV_RECORD", options.record.c_str(), 1);
    setenv("ZEBDRV_RECORD_STATION", url->path.c_str(), 1);
  }
  Station station(options, *url, *topics);
  return station.Run();
}
