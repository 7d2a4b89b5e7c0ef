// The simulated base station: the default backend of the driver. Every
// loaded copy of the driver is a base station of its own: its state lives in
// this copy's globals, which no other module can see, so several providers in
// one process each drive their own. The simulator's hooks are exported beside
// the driver functions.
#pragma GCC visibility push(default)
#include "driver/ZebDrv.h"
#include "driver/simulator.h"
#pragma GCC visibility pop

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/sim/device.h"
#include "driver/sim/network.h"
#include "driver/backend.h"
#include "driver/post.h"
#include "packet/layout.h"

namespace {

using zebdrv::kAck, zebdrv::kBadArgument, zebdrv::kInvalidData, zebdrv::kNoBase, zebdrv::kNoBaseStation,
    zebdrv::kNoResponse, zebdrv::kNotAvailable, zebdrv::kNothingToPair, zebdrv::kVersion, zebdrv::kWakeCommand;

constexpr std::uint32_t kEveryDevice = 0xFFFFFF;
constexpr std::uint16_t kAnsweredDevice = 65535;  // a command for the device just answered
constexpr std::size_t kSentKept = 1024;
constexpr auto kTick = std::chrono::milliseconds(10);

enum class Link { kClosed, kSerial, kUsb };

struct SentPacket {
  std::uint8_t base_station;
  std::vector<std::uint8_t> bytes;
};

// The station's milliseconds: the monotonic clock, or a clock that tests move.
class Clock {
 public:
  std::int64_t Now() const {
    if (manual_) return manual_now_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool Manual() const { return manual_; }
  void Stop() {
    manual_now_ = Now();
    manual_ = true;
  }
  void Advance(std::int64_t ms) { manual_now_ += ms; }

 private:
  bool manual_ = false;
  std::int64_t manual_now_ = 0;
};

void Deliver(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance);

// One base station and the devices it may hear. Devices run on the station's
// thread; their packets are posted to the initialising thread's context and
// reach the client there. Everything here is guarded by `mutex`, which is
// never held while the client runs.
struct Station {
  std::mutex mutex;
  Link link = Link::kClosed;
  std::int16_t port = 0;
  std::int32_t baudrate = 0;
  zebdrv::PacketPost post;
  ZebPacketCallback client = nullptr;
  Clock clock;

  zebsim::StationSpec spec;
  std::uint8_t channel = 1;
  std::optional<std::uint8_t> saved_channel;  // module parameter 24 keeps it over a close
  std::int64_t restart_until = 0;
  std::vector<zebsim::Device> devices;
  int answered = -1;  // the device whose packet the client saw last

  std::deque<SentPacket> sent;
  std::int64_t sent_total = 0;

  std::thread thread;
  std::condition_variable wake_thread;
  bool stop_thread = false;

  ~Station() { StopThread(); }

  // Opening a closed station powers the network up from its description;
  // opening an open one switches the link over and drops what was on its way.
  void Open(Link how, std::int16_t at_port, std::int32_t at_baudrate) {
    {
      std::lock_guard lock(mutex);
      if (link != Link::kClosed) {
        post.CancelPending();
      } else {
        Load();
      }
      link = how;
      port = at_port;
      baudrate = at_baudrate;
    }
    StartThread();
  }

  // A closed station delivers nothing more, not even what was already on its way.
  bool Close() {
    {
      std::lock_guard lock(mutex);
      if (link == Link::kClosed) return false;
      link = Link::kClosed;
      port = 0;
      baudrate = 0;
      devices.clear();
      answered = -1;
      post.CancelPending();
    }
    StopThread();
    return true;
  }

  void Load() {
    std::vector<std::string> warnings;
    const zebsim::Network network = zebsim::LoadNetwork(std::getenv("ZEBDRV_NETWORK"), warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "ZebDrv: %s\n", warning.c_str());
    spec = network.station;
    channel = saved_channel.value_or(spec.channel);
    restart_until = 0;
    answered = -1;
    const std::int64_t now = clock.Now();
    devices.clear();
    for (const zebsim::DeviceSpec& device : network.devices) devices.emplace_back(device, now);
  }

  void StartThread() {
    std::lock_guard lock(mutex);
    if (thread.joinable() || clock.Manual() || link == Link::kClosed) return;
    stop_thread = false;
    thread = std::thread([this] { Run(); });
  }

  void StopThread() {
    {
      std::lock_guard lock(mutex);
      stop_thread = true;
    }
    wake_thread.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  void Run() {
    std::unique_lock lock(mutex);
    while (!stop_thread) {
      Tick();
      wake_thread.wait_for(lock, kTick);
    }
  }

  bool Restarting() const { return clock.Now() < restart_until; }
  bool Hears(const zebsim::Device& device) const { return device.Spec().channel == channel; }

  // Each device sends what is due; the station passes on what it hears.
  void Tick() {
    if (link == Link::kClosed) return;
    const std::int64_t now = clock.Now();
    const bool deaf = Restarting();
    // The station receives a tick's packets together: they carry its time.
    const std::int64_t received_ns = zebdrv::WallClockNs();
    std::vector<std::vector<std::uint8_t>> packets;
    for (zebsim::Device& device : devices) {
      packets.clear();
      device.Produce(now, spec.address, packets);
      if (deaf || !Hears(device)) continue;
      for (auto& packet : packets) post.Post(std::move(packet), received_ns);
    }
  }

  // The heard, running device with this ID.
  zebsim::Device* Find(std::uint32_t id) {
    for (zebsim::Device& device : devices) {
      if (device.Spec().id == id && Hears(device) && device.State() != zebsim::DeviceState::kDisabled) return &device;
    }
    return nullptr;
  }

  // Whether calls for this address reach an open station.
  bool Reaches(std::uint8_t address) const { return link != Link::kClosed && address == spec.address; }

  // A one-byte command packet: 1 sleep, 2 pause, 3 stay awake. Tag 65535
  // addresses the device whose packet was answered; any other tag the heard
  // devices that send under it.
  void Command(std::uint16_t tag, std::uint8_t command) {
    const std::int64_t now = clock.Now();
    auto apply = [&](zebsim::Device& device) {
      switch (command) {
        case 1: device.Sleep(); break;
        case 2: device.Pause(now); break;
        case 3: device.StayAwake(now); break;
        default: break;  // not a command devices know
      }
    };
    if (tag == kAnsweredDevice) {
      if (answered >= 0 && static_cast<std::size_t>(answered) < devices.size() && Hears(devices[answered])) {
        apply(devices[answered]);
      }
      return;
    }
    for (zebsim::Device& device : devices) {
      if (device.Spec().tag == tag && Hears(device)) apply(device);
    }
  }

  void Record(std::uint8_t base_station, const std::uint8_t* packet, std::int32_t length) {
    sent.push_back({base_station, std::vector<std::uint8_t>(packet, packet + length)});
    if (sent.size() > kSentKept) sent.pop_front();
    ++sent_total;
  }
};

Station station;

// Every packet passes here on the initialising thread: the station notes whose
// packet the client is about to answer, then hands it on.
void Deliver(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  ZebPacketCallback client = nullptr;
  {
    std::lock_guard lock(station.mutex);
    client = station.client;
    if (*count > packet::received::kTagLow) {
      const std::uint16_t tag = packet::DecodePacketFields(packet::PacketBytes{*bytes, 0, static_cast<std::size_t>(*count)}).tag;
      station.answered = -1;
      for (std::size_t i = 0; i < station.devices.size(); ++i) {
        if (station.devices[i].Spec().tag == tag && station.Hears(station.devices[i])) {
          station.answered = static_cast<int>(i);
          break;
        }
      }
    }
  }
  if (client) client(bytes, count, instance);
}

// Read at every call, so a test or a user can unplug the station at run time.
bool UsbAbsent() {
  const char* value = std::getenv("ZEBDRV_USB_ABSENT");
  return value && *value && std::strcmp(value, "0") != 0;
}

// The driver functions (ZebDrv.h), on the one station of this copy.
class Simulated final : public zebdrv::Backend {
 public:
  int32_t InitialiseMulti(ZebPacketCallback* callback_cell, int32_t instance) override {
    if (!callback_cell || !*callback_cell) return kBadArgument;
    {
      std::lock_guard lock(station.mutex);
      station.client = *callback_cell;
    }
    station.post.Register(&Deliver, instance);
    return ZEB_OK;
  }

  int16_t OpenPort(int16_t port, int32_t baudrate) override {
    if (port <= 0 || baudrate <= 0) return kBadArgument;
    station.Open(Link::kSerial, port, baudrate);
    return ZEB_OK;
  }

  int16_t OpenUsb() override {
    if (UsbAbsent()) return kNoBaseStation;
    station.Open(Link::kUsb, 0, 0);
    return ZEB_OK;
  }

  int16_t ClosePort() override { return station.Close() ? std::int16_t{ZEB_OK} : kNotAvailable; }

  float Version() override { return kVersion; }
  zebdrv::LossCounts Losses() const override { return station.post.Losses(); }

  int16_t WritePacket(uint8_t base_station, const uint8_t* packet, int32_t length) override {
    if (!packet || length < 1 || length > 128) return kBadArgument;
    std::lock_guard lock(station.mutex);
    if (!station.Reaches(base_station)) return kNotAvailable;
    if (station.Restarting()) return ZEB_BUSY;
    station.Record(base_station, packet, length);
    // Only a Data Provider packet of the one-byte interface type commands a device.
    if (length == 6 && (packet[0] & 0x1F) == 3 && packet[4] == 255) {
      station.Command(static_cast<std::uint16_t>(packet[1] << 8 | packet[2]), packet[5]);
    }
    return ZEB_OK;
  }

  // Listens for a device that offers itself, up to `duration` seconds; mode 1
  // puts the paired device into configuration mode. Remote settings are the
  // device's own business here and change nothing.
  int16_t Bind(uint8_t base_station, uint8_t, int16_t mode, uint8_t duration, int32_t* id, int32_t* data_tag) override {
    if (!id || !data_tag || (mode != 0 && mode != 1)) return kBadArgument;
    std::unique_lock lock(station.mutex);
    if (!station.Reaches(base_station)) return kNotAvailable;
    if (station.Restarting()) return ZEB_BUSY;
    const std::int64_t deadline = station.clock.Now() + std::int64_t{duration} * 1000;
    for (;;) {
      for (zebsim::Device& device : station.devices) {
        if (!device.Offering() || !station.Hears(device)) continue;
        *id = static_cast<int32_t>(device.Spec().id);
        *data_tag = device.Spec().tag;
        if (mode == 1) device.Configure();
        return ZEB_OK;
      }
      // A stopped clock never reaches the deadline: no one will offer.
      if (station.clock.Manual() || station.clock.Now() >= deadline || !station.Reaches(base_station)) {
        return kNothingToPair;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
    }
  }

  int16_t ReadModule(uint8_t base_station, int16_t index, uint8_t* buffer, int32_t* length) override {
    if (length) *length = 0;
    if (!buffer || !length) return kBadArgument;
    std::lock_guard lock(station.mutex);
    if (!station.Reaches(base_station)) return kNotAvailable;
    if (station.Restarting()) return ZEB_BUSY;
    switch (index) {
      case 3:  // the station's 24-bit ID, most significant byte first
        buffer[0] = static_cast<uint8_t>(station.spec.id >> 16);
        buffer[1] = static_cast<uint8_t>(station.spec.id >> 8);
        buffer[2] = static_cast<uint8_t>(station.spec.id);
        *length = 3;
        return ZEB_OK;
      case 11:  // the radio channel
        buffer[0] = station.channel;
        *length = 1;
        return ZEB_OK;
      default:
        return kBadArgument;
    }
  }

  int16_t WriteModule(uint8_t base_station, int16_t index, const uint8_t* data, int32_t length) override {
    std::lock_guard lock(station.mutex);
    if (!station.Reaches(base_station)) return kNotAvailable;
    if (station.Restarting()) return ZEB_BUSY;
    switch (index) {
      case 11:  // the radio channel: heard at once
        if (!data || length != 1 || data[0] < 1 || data[0] > 16) return kBadArgument;
        station.channel = data[0];
        station.answered = -1;
        return ZEB_OK;
      case 24:  // keep the settings over a close
        station.saved_channel = station.channel;
        return ZEB_OK;
      case 25:  // restart the radio: deaf and busy for a while
        station.restart_until = station.clock.Now() + station.spec.restart_ms;
        return ZEB_OK;
      default:
        return kBadArgument;
    }
  }

  int16_t ReadRemote(uint8_t base_station, int32_t id, uint8_t command, uint8_t* buffer, int32_t* length, int16_t*,
                     int16_t*, int16_t*) override {
    if (length) *length = 0;
    std::lock_guard lock(station.mutex);
    if (!station.Reaches(base_station)) return kNoBase;
    if (!buffer || !length) return kInvalidData;
    if (station.Restarting()) return ZEB_BUSY;
    zebsim::Device* device = station.Find(static_cast<std::uint32_t>(id));
    if (!device || !device->Listening()) return kNoResponse;
    return device->ReadParameter(command, buffer, length);
  }

  int16_t WriteRemote(uint8_t base_station, int32_t id, uint8_t command, const uint8_t* data, int32_t length,
                      int16_t*, int16_t*, int16_t*) override {
    std::lock_guard lock(station.mutex);
    if (!station.Reaches(base_station)) return kNoBase;
    if (length < 0 || (length > 0 && !data)) return kInvalidData;
    if (station.Restarting()) return ZEB_BUSY;
    const std::int64_t now = station.clock.Now();
    const auto to = static_cast<std::uint32_t>(id);
    if (command == kWakeCommand) {
      // A broadcast wake is not acknowledged; a device that heard its own does.
      if (to == kEveryDevice) {
        for (zebsim::Device& device : station.devices) {
          if (station.Hears(device)) device.Wake(now);
        }
        return kAck;
      }
      zebsim::Device* device = station.Find(to);
      if (!device) return kNoResponse;
      device->Wake(now);
      return kAck;
    }
    zebsim::Device* device = station.Find(to);
    if (!device || !device->Listening()) return kNoResponse;
    return device->WriteParameter(command, data, length);
  }
};

Simulated simulated;

}  // namespace

zebdrv::Backend& zebdrv::SimulatedBackend() { return simulated; }

extern "C" {

void ZebSimManualClock(void) {
  {
    std::lock_guard lock(station.mutex);
    station.clock.Stop();
  }
  station.StopThread();
}

int32_t ZebSimAdvance(int32_t ms) {
  std::lock_guard lock(station.mutex);
  if (!station.clock.Manual()) return 1;
  station.clock.Advance(ms < 0 ? 0 : ms);
  station.Tick();
  return 0;
}

int32_t ZebSimSentCount(void) {
  std::lock_guard lock(station.mutex);
  return static_cast<int32_t>(station.sent_total);
}

int32_t ZebSimSentPacket(int32_t index, uint8_t* base_station, uint8_t* buffer, int32_t size) {
  std::lock_guard lock(station.mutex);
  const std::int64_t first = station.sent_total - static_cast<std::int64_t>(station.sent.size());
  if (index < first || index >= station.sent_total) return -1;
  const SentPacket& packet = station.sent[static_cast<std::size_t>(index - first)];
  if (base_station) *base_station = packet.base_station;
  if (buffer && size > 0) {
    std::memcpy(buffer, packet.bytes.data(), std::min(packet.bytes.size(), static_cast<std::size_t>(size)));
  }
  return static_cast<int32_t>(packet.bytes.size());
}

int32_t ZebSimDeviceState(int32_t id) {
  std::lock_guard lock(station.mutex);
  for (const zebsim::Device& device : station.devices) {
    if (device.Spec().id == static_cast<std::uint32_t>(id)) return static_cast<int32_t>(device.State());
  }
  return -1;
}


}  // extern "C"
