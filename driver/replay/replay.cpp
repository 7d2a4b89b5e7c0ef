// The replay backend: a recording played back as the station it was made
// from. Packets come at their recorded times (scaled by the speed) from the
// backend's own thread and reach the client through the shared delivery;
// calls are accepted and answered as the station would answer when nothing
// hears them, and change nothing.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/backend.h"
#include "driver/post.h"
#include "driver/replay/recording.h"

namespace zebdrv {
namespace {

constexpr std::uint8_t kDefaultChannel = 1;
// As fast as possible still waits for the client: never more than this many
// packets on their way, so a long recording is not queued whole.
constexpr std::size_t kMaxPending = 1024;

struct Settings {
  double speed = 1;  // 1 real time, 2 twice as fast, 0 as fast as the client takes them
  bool loop = false;
  bool skip_damaged = false;  // a record whose checksum fails is passed over, not the end
};

// Read at every open of a closed station; a bad value is named and the
// default kept.
Settings ReadSettings() {
  Settings settings;
  if (const char* speed = std::getenv("ZEBDRV_REPLAY_SPEED"); speed && *speed) {
    char* end = nullptr;
    const double value = std::strtod(speed, &end);
    if (*end || !(value >= 0) || value > 1e6) {
      std::fprintf(stderr, "ZebDrv: ZEBDRV_REPLAY_SPEED=%s: not a speed (0, or a factor such as 1 or 2.5); 1 used\n",
                   speed);
    } else {
      settings.speed = value;
    }
  }
  const char* loop = std::getenv("ZEBDRV_REPLAY_LOOP");
  settings.loop = loop && *loop && std::strcmp(loop, "0") != 0;
  if (const char* damaged = std::getenv("ZEBDRV_REPLAY_DAMAGED"); damaged && *damaged) {
    if (std::strcmp(damaged, "skip") == 0) {
      settings.skip_damaged = true;
    } else if (std::strcmp(damaged, "stop") != 0) {
      std::fprintf(stderr, "ZebDrv: ZEBDRV_REPLAY_DAMAGED=%s: expected stop or skip; stop used\n", damaged);
    }
  }
  return settings;
}

class Replay final : public Backend {
 public:
  explicit Replay(std::string path) : path_(std::move(path)) {
    // The header alone, so VERSION answers as the recorded driver did before
    // the station is opened; a bad file is reported when it is opened.
    zebreplay::Reader reader = zebreplay::Reader::Open(path_);
    if (reader.State() == zebreplay::Reader::Status::kOk) header_ = reader.Head();
  }
  ~Replay() override { Close(); }

  std::int32_t InitialiseMulti(ZebPacketCallback* callback_cell, std::int32_t instance) override {
    if (!callback_cell || !*callback_cell) return kBadArgument;
    post_.Register(*callback_cell, instance);
    return ZEB_OK;
  }

  std::int16_t OpenPort(std::int16_t port, std::int32_t baudrate) override {
    if (port <= 0 || baudrate <= 0) return kBadArgument;
    return Open();
  }
  std::int16_t OpenUsb() override { return Open(); }
  std::int16_t ClosePort() override { return Close() ? std::int16_t{ZEB_OK} : kNotAvailable; }

  LossCounts Losses() const override { return post_.Losses(); }

  float Version() override {
    std::lock_guard lock(mutex_);
    return header_ ? header_->driver_version : kVersion;
  }

  std::int16_t WritePacket(std::uint8_t base_station, const std::uint8_t* packet, std::int32_t length) override {
    if (!packet || length < 1 || length > 128) return kBadArgument;
    return Reaches(base_station) ? std::int16_t{ZEB_OK} : kNotAvailable;
  }

  // No recorded device can offer itself.
  std::int16_t Bind(std::uint8_t base_station, std::uint8_t, std::int16_t mode, std::uint8_t, std::int32_t* id,
                    std::int32_t* data_tag) override {
    if (!id || !data_tag || (mode != 0 && mode != 1)) return kBadArgument;
    return Reaches(base_station) ? kNothingToPair : kNotAvailable;
  }

  // The station's ID and channel as recorded.
  std::int16_t ReadModule(std::uint8_t base_station, std::int16_t index, std::uint8_t* buffer,
                          std::int32_t* length) override {
    if (length) *length = 0;
    if (!buffer || !length) return kBadArgument;
    if (!Reaches(base_station)) return kNotAvailable;
    std::lock_guard lock(mutex_);
    switch (index) {
      case 3:
        if (header_->station_id == zebreplay::kUnknownStationId) return kBadArgument;
        buffer[0] = static_cast<std::uint8_t>(header_->station_id >> 16);
        buffer[1] = static_cast<std::uint8_t>(header_->station_id >> 8);
        buffer[2] = static_cast<std::uint8_t>(header_->station_id);
        *length = 3;
        return ZEB_OK;
      case 11:
        buffer[0] = header_->channel ? header_->channel : kDefaultChannel;
        *length = 1;
        return ZEB_OK;
      default:
        return kBadArgument;
    }
  }

  // Accepted as the station accepts them; the recording plays on unchanged.
  std::int16_t WriteModule(std::uint8_t base_station, std::int16_t index, const std::uint8_t* data,
                           std::int32_t length) override {
    if (!Reaches(base_station)) return kNotAvailable;
    switch (index) {
      case 11: return (!data || length != 1 || data[0] < 1 || data[0] > 16) ? kBadArgument : std::int16_t{ZEB_OK};
      case 24:
      case 25: return ZEB_OK;
      default: return kBadArgument;
    }
  }

  // Recorded devices hear nothing: no answer, but a wake is taken as sent.
  std::int16_t ReadRemote(std::uint8_t base_station, std::int32_t, std::uint8_t, std::uint8_t* buffer,
                          std::int32_t* length, std::int16_t*, std::int16_t*, std::int16_t*) override {
    if (length) *length = 0;
    if (!Reaches(base_station)) return kNoBase;
    if (!buffer || !length) return kInvalidData;
    return kNoResponse;
  }
  std::int16_t WriteRemote(std::uint8_t base_station, std::int32_t, std::uint8_t command, const std::uint8_t* data,
                           std::int32_t length, std::int16_t*, std::int16_t*, std::int16_t*) override {
    if (!Reaches(base_station)) return kNoBase;
    if (length < 0 || (length > 0 && !data)) return kInvalidData;
    return command == kWakeCommand ? kAck : kNoResponse;
  }

 private:
  // Opening a closed station reads the whole recording first, so a damaged
  // or cut file is refused at once rather than halfway through; opening an
  // open one drops what was on its way and plays on.
  std::int16_t Open() {
    {
      std::lock_guard lock(mutex_);
      if (open_) {
        post_.CancelPending();
        return ZEB_OK;
      }
    }
    const Settings settings = ReadSettings();
    zebreplay::Reader reader = zebreplay::Reader::Open(path_);
    reader.SkipDamaged(settings.skip_damaged);
    zebreplay::Record record;
    while (reader.Next(record)) {
    }
    if (reader.Skipped() > 0) {
      std::fprintf(stderr, "ZebDrv: ZEBDRV_REPLAY: %s: %llu damaged records skipped, the first at byte %llu\n",
                   path_.c_str(), static_cast<unsigned long long>(reader.Skipped()),
                   static_cast<unsigned long long>(reader.FirstSkippedAt()));
    }
    if (reader.State() != zebreplay::Reader::Status::kEnd) {
      std::string advice;
      if (reader.State() == zebreplay::Reader::Status::kTruncated && reader.Offset() > 0) {
        advice = "; to play the complete records: truncate -s " + std::to_string(reader.Offset()) + " " + path_;
      }
      std::fprintf(stderr, "ZebDrv: ZEBDRV_REPLAY: %s%s\n", reader.Error().c_str(), advice.c_str());
      return kUnusableRecording;
    }
    std::lock_guard lock(mutex_);
    if (open_) return ZEB_OK;  // opened meanwhile on another thread
    header_ = reader.Head();
    settings_ = settings;
    open_ = true;
    stop_ = false;
    player_ = std::thread([this] { Play(); });
    return ZEB_OK;
  }

  bool Close() {
    std::thread player;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      open_ = false;
      stop_ = true;
      player = std::move(player_);
    }
    wake_.notify_all();
    if (player.joinable()) player.join();
    post_.CancelPending();
    return true;
  }

  // Calls name the recorded station's address; address 0 in the header means
  // it was not known, and every address is taken.
  bool Reaches(std::uint8_t base_station) {
    std::lock_guard lock(mutex_);
    return open_ && (header_->address == 0 || header_->address == base_station);
  }

  // The player thread: each packet at its time since the start of this
  // round, scaled by the speed; a loop starts the next round where the last
  // record of this one stood.
  void Play() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point round_start = Clock::now();
    for (;;) {
      zebreplay::Reader reader = zebreplay::Reader::Open(path_);
      reader.SkipDamaged(settings_.skip_damaged);
      zebreplay::Record record;
      std::uint64_t last_time = 0;
      bool played = false;
      while (reader.Next(record)) {
        last_time = record.time_us;
        if (record.kind != zebreplay::Kind::kPacket) continue;  // the client's calls, not the station's
        std::unique_lock lock(mutex_);
        if (settings_.speed > 0) {
          const auto due = round_start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::micro>(record.time_us / settings_.speed));
          wake_.wait_until(lock, due, [this] { return stop_; });
        } else {
          while (!stop_ && post_.Pending() >= kMaxPending) wake_.wait_for(lock, std::chrono::milliseconds(1));
        }
        if (stop_) return;
        // When the recorded station received it, not now: a replay shows
        // when its packets were really taken, every round alike.
        post_.Post(std::move(record.bytes), zebreplay::RecordTimeNs(*header_, record.time_us));
        played = true;
      }
      if (reader.State() != zebreplay::Reader::Status::kEnd) {
        std::fprintf(stderr, "ZebDrv: ZEBDRV_REPLAY: %s; the replay stops here\n", reader.Error().c_str());
        return;
      }
      std::lock_guard lock(mutex_);
      if (!settings_.loop || !played || stop_) return;
      if (settings_.speed > 0) {
        round_start += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::micro>(last_time / settings_.speed));
      }
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  PacketPost post_;
  std::optional<zebreplay::Header> header_;
  Settings settings_;
  bool open_ = false;
  bool stop_ = false;
  std::thread player_;
};

}  // namespace

std::shared_ptr<Backend> ReplayBackend(const std::string& path) { return std::make_shared<Replay>(path); }

}  // namespace zebdrv
