// The simulated base station. Every loaded copy of this file is a base
// station of its own: its state lives in this copy's globals, which no other
// module can see, so several providers in one process each drive their own.
// Only the driver functions are exported; everything else is hidden.
#pragma GCC visibility push(default)
#include "driver/ZebDrv.h"
#pragma GCC visibility pop

#include "driver/post.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Results besides ZEB_OK and ZEB_BUSY (documented in ZebDrv.h).
constexpr std::int16_t kNotAvailable = 1;  // not open, or not simulated yet; RT_NOBASE for remote calls
constexpr std::int16_t kBadArgument = 2;
constexpr std::int16_t kNoBaseStation = 3;

constexpr float kVersion = 2.5f;

enum class Link { kClosed, kSerial, kUsb };

// One base station: how it is reached and where its packets go. Packets are
// posted through `post` from whichever thread produces them and run on the
// thread that called INITIALISEMULTI.
struct Station {
  std::mutex mutex;
  Link link = Link::kClosed;
  std::int16_t port = 0;
  std::int32_t baudrate = 0;
  zebdrv::PacketPost post;

  // Opening an open station switches it over: the earlier link is closed
  // first and its undelivered packets dropped.
  void Open(Link how, std::int16_t at_port, std::int32_t at_baudrate) {
    std::lock_guard lock(mutex);
    if (link != Link::kClosed) post.CancelPending();
    link = how;
    port = at_port;
    baudrate = at_baudrate;
  }

  // A closed station delivers nothing more, not even what was already on its way.
  bool Close() {
    std::lock_guard lock(mutex);
    if (link == Link::kClosed) return false;
    link = Link::kClosed;
    port = 0;
    baudrate = 0;
    post.CancelPending();
    return true;
  }
};

Station station;

// Read at every call, so a test or a user can unplug the station at run time.
bool UsbAbsent() {
  const char* value = std::getenv("ZEBDRV_USB_ABSENT");
  return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

extern "C" {

int32_t INITIALISEMULTI(ZebPacketCallback* callback_cell, int32_t instance) {
  if (!callback_cell || !*callback_cell) return kBadArgument;
  station.post.Register(*callback_cell, instance);
  return ZEB_OK;
}

int16_t OPENPORT(int16_t port, int32_t baudrate) {
  if (port <= 0 || baudrate <= 0) return kBadArgument;
  station.Open(Link::kSerial, port, baudrate);
  return ZEB_OK;
}

int16_t OPENUSB(void) {
  if (UsbAbsent()) return kNoBaseStation;
  station.Open(Link::kUsb, 0, 0);
  return ZEB_OK;
}

int16_t CLOSEPORT(void) { return station.Close() ? std::int16_t{ZEB_OK} : kNotAvailable; }

float VERSION(void) { return kVersion; }

// Transmission, pairing, module and remote access come with the device
// network; until then they answer kNotAvailable and fill nothing but a zero length.

int16_t WRITEPACKET(uint8_t, const uint8_t*, int32_t) { return kNotAvailable; }

int16_t BIND(uint8_t, uint8_t, int16_t, uint8_t, int32_t*, int32_t*) { return kNotAvailable; }

int16_t READMODULE(uint8_t, int16_t, uint8_t*, int32_t* length) {
  if (length) *length = 0;
  return kNotAvailable;
}

int16_t WRITEMODULE(uint8_t, int16_t, const uint8_t*, int32_t) { return kNotAvailable; }

int16_t READREMOTE(uint8_t, int32_t, uint8_t, uint8_t*, int32_t* length, int16_t*, int16_t*,
                   int16_t*) {
  if (length) *length = 0;
  return kNotAvailable;
}

int16_t WRITEREMOTE(uint8_t, int32_t, uint8_t, const uint8_t*, int32_t, int16_t*, int16_t*,
                    int16_t*) {
  return kNotAvailable;
}

}  // extern "C"
