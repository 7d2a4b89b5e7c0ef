// Recording a session (ZEBDRV_RECORD): any backend wrapped so that every
// packet it delivers and every command its client sends go into a recording,
// as the client met them. Recording here, at the driver boundary, is what
// makes it work for every client alike (the viewer, the monitor, the Python
// client, a station server), and it captures the raw bytes, which no client
// above the library ever sees.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "driver/backend.h"
#include "driver/replay/recording.h"

namespace zebdrv {
namespace {

class Recording;

// One per loaded copy: the recording whose client the packets go to. The
// callback the backend calls has no room for data of ours. Nothing here has
// a destructor: the copy's backends may outlive it while the copy unloads.
struct Tap {
  std::mutex mutex;
  Recording* active = nullptr;
  std::atomic<bool> warned{false};
};
Tap tap;
static_assert(std::is_trivially_destructible_v<Tap>);

// A recording stops at its first failed write (a full disk); say so once.
void Stopped(const zebreplay::Writer& writer) {
  if (!tap.warned.exchange(true)) std::fprintf(stderr, "ZebDrv: ZEBDRV_RECORD: %s\n", writer.LastError().c_str());
}

void Delivered(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance);

void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class Recording final : public Backend {
 public:
  Recording(std::shared_ptr<Backend> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)), writer_(std::make_shared<zebreplay::Writer>()) {}

  ~Recording() override {
    // The inner backend may be gone already when the copy is unloaded: only
    // what is ours is touched here.
    {
      std::lock_guard lock(tap.mutex);
      if (tap.active == this) tap.active = nullptr;
    }
    writer_->Close();
  }

  // What a delivered packet needs: the client and the recording.
  void Receivers(ZebPacketCallback& client, std::shared_ptr<zebreplay::Writer>& writer) {
    client = client_;
    writer = writer_;
  }

  std::int32_t InitialiseMulti(ZebPacketCallback* callback_cell, std::int32_t instance) override {
    if (!callback_cell || !*callback_cell) return inner_->InitialiseMulti(callback_cell, instance);
    {
      std::lock_guard lock(tap.mutex);
      client_ = *callback_cell;
      tap.active = this;
    }
    return inner_->InitialiseMulti(&delivered_, instance);
  }

  std::int16_t OpenPort(std::int16_t port, std::int32_t baudrate) override {
    return Opened(inner_->OpenPort(port, baudrate),
                  "port " + std::to_string(port) + " at " + std::to_string(baudrate) + " baud");
  }
  std::int16_t OpenUsb() override { return Opened(inner_->OpenUsb(), "usb"); }
  // The recording goes on over a close: a station opened again in the same
  // session adds to it. It ends when the copy is unloaded.
  std::int16_t ClosePort() override { return inner_->ClosePort(); }
  float Version() override { return inner_->Version(); }
  LossCounts Losses() const override { return inner_->Losses(); }
  std::optional<std::string> StationCatalogue(std::uint32_t* version) const override {
    return inner_->StationCatalogue(version);
  }

  std::int16_t WritePacket(std::uint8_t base_station, const std::uint8_t* packet, std::int32_t length) override {
    const std::int16_t result = inner_->WritePacket(base_station, packet, length);
    std::vector<std::uint8_t> arguments;
    if (packet && length > 0) arguments.assign(packet, packet + std::min<std::int32_t>(length, 0xFFF0));
    Note(zebreplay::Function::kWritePacket, base_station, result, std::move(arguments));
    return result;
  }

  std::int16_t Bind(std::uint8_t base_station, std::uint8_t use_remote_settings, std::int16_t mode,
                    std::uint8_t duration, std::int32_t* id, std::int32_t* data_tag) override {
    const std::int16_t result = inner_->Bind(base_station, use_remote_settings, mode, duration, id, data_tag);
    std::vector<std::uint8_t> arguments = {use_remote_settings};
    PutLittleEndian(arguments, static_cast<std::uint16_t>(mode), 2);
    arguments.push_back(duration);
    PutLittleEndian(arguments, static_cast<std::uint32_t>(id ? *id : 0), 4);
    PutLittleEndian(arguments, static_cast<std::uint32_t>(data_tag ? *data_tag : 0), 4);
    Note(zebreplay::Function::kBind, base_station, result, std::move(arguments));
    return result;
  }

  std::int16_t ReadModule(std::uint8_t base_station, std::int16_t index, std::uint8_t* buffer,
                          std::int32_t* length) override {
    return inner_->ReadModule(base_station, index, buffer, length);
  }

  std::int16_t WriteModule(std::uint8_t base_station, std::int16_t index, const std::uint8_t* data,
                           std::int32_t length) override {
    const std::int16_t result = inner_->WriteModule(base_station, index, data, length);
    std::vector<std::uint8_t> arguments;
    PutLittleEndian(arguments, static_cast<std::uint16_t>(index), 2);
    if (data && length > 0) arguments.insert(arguments.end(), data, data + std::min<std::int32_t>(length, 0xFFF0));
    Note(zebreplay::Function::kWriteModule, base_station, result, std::move(arguments));
    return result;
  }

  std::int16_t ReadRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command, std::uint8_t* buffer,
                          std::int32_t* length, std::int16_t* scratch1, std::int16_t* scratch2,
                          std::int16_t* scratch3) override {
    return inner_->ReadRemote(base_station, id, command, buffer, length, scratch1, scratch2, scratch3);
  }

  std::int16_t WriteRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command,
                           const std::uint8_t* data, std::int32_t length, std::int16_t* scratch1,
                           std::int16_t* scratch2, std::int16_t* scratch3) override {
    const std::int16_t result =
        inner_->WriteRemote(base_station, id, command, data, length, scratch1, scratch2, scratch3);
    std::vector<std::uint8_t> arguments;
    PutLittleEndian(arguments, static_cast<std::uint32_t>(id), 4);
    arguments.push_back(command);
    if (data && length > 0) arguments.insert(arguments.end(), data, data + std::min<std::int32_t>(length, 0xFFF0));
    Note(zebreplay::Function::kWriteRemote, base_station, result, std::move(arguments));
    return result;
  }

 private:
  // The recording starts with the first successful open. A file that cannot
  // be written fails the open: a session the user asked to keep is not run
  // unrecorded.
  std::int16_t Opened(std::int16_t result, const std::string& link) {
    if (result != ZEB_OK || writer_->IsOpen()) return result;
    zebreplay::Header header;
    header.driver_version = inner_->Version();
    header.start_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    header.station = link;
    if (const char* name = std::getenv("ZEBDRV_RECORD_STATION"); name && *name) header.station = name;
    // The station's identity as base station 1 reports it; a station at
    // another address is recorded as answering every address.
    std::uint8_t buffer[129] = {};
    std::int32_t length = 0;
    if (inner_->ReadModule(1, 11, buffer, &length) == ZEB_OK && length == 1) {
      header.channel = buffer[0];
      header.address = 1;
      if (inner_->ReadModule(1, 3, buffer, &length) == ZEB_OK && length == 3) {
        header.station_id = static_cast<std::uint32_t>(buffer[0] << 16 | buffer[1] << 8 | buffer[2]);
      }
    } else {
      header.address = 0;
    }
    std::string error;
    tap.warned = false;
    if (!writer_->Open(path_, header, error)) {
      std::fprintf(stderr, "ZebDrv: ZEBDRV_RECORD: %s\n", error.c_str());
      inner_->ClosePort();
      return kUnusableRecording;
    }
    return result;
  }

  // Busy answers are left out: a client retries them without limit.
  void Note(zebreplay::Function function, std::uint8_t base_station, std::int16_t result,
            std::vector<std::uint8_t> arguments) {
    if (result == ZEB_BUSY || !writer_->IsOpen()) return;
    if (!writer_->CallMade({function, base_station, result, std::move(arguments)})) Stopped(*writer_);
  }

  std::shared_ptr<Backend> inner_;
  const std::string path_;
  std::shared_ptr<zebreplay::Writer> writer_;
  ZebPacketCallback client_ = nullptr;  // guarded by tap.mutex
  ZebPacketCallback delivered_ = &Delivered;
};

// On the initialising thread, just before the client sees the packet; no
// lock is held while the client runs (it may call the driver).
void Delivered(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  ZebPacketCallback client = nullptr;
  std::shared_ptr<zebreplay::Writer> writer;
  {
    std::lock_guard lock(tap.mutex);
    if (tap.active) tap.active->Receivers(client, writer);
  }
  if (writer && bytes && *bytes && count && *count >= 0 &&
      !writer->Packet({*bytes, static_cast<std::size_t>(*count)})) {
    Stopped(*writer);
  }
  if (client) client(bytes, count, instance);
}

}  // namespace

std::shared_ptr<Backend> Recorded(std::shared_ptr<Backend> inner, const std::string& path) {
  if (path.empty()) return inner;
  return std::make_shared<Recording>(std::move(inner), path);
}

}  // namespace zebdrv
