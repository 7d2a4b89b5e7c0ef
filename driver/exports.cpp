// The exported driver functions of ZebDrv.dll. Each loaded copy is one base
// station: it chooses its backend from the environment (backend.h) at its
// first call and again at INITIALISEMULTI, where a client starts afresh, and
// passes every call on unchanged.
#pragma GCC visibility push(default)
#include "driver/ZebDrv.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "driver/backend.h"
#include "driver/post.h"

namespace zebdrv {
namespace {

using Factory = std::shared_ptr<Backend> (*)(const std::string& value);

std::shared_ptr<Backend> Simulated(const std::string&) {
  // The simulated network outlives every choice: never deleted through here.
  return std::shared_ptr<Backend>(&SimulatedBackend(), [](Backend*) {});
}

// The settings that choose a backend, in order of precedence; the last row,
// without a setting, is the default.
struct Choice {
  const char* variable;
  Factory make;
};
const Choice kChoices[] = {
    {"ZEBDRV_STATION", &MakeRemoteBackend},
    {"ZEBDRV_REPLAY", &ReplayBackend},
    {nullptr, &Simulated},
};

struct Chosen {
  const Choice* choice = nullptr;
  std::string value;
  std::shared_ptr<Backend> backend;
  std::string record;  // ZEBDRV_RECORD when chosen
};

std::mutex chosen_mutex;
Chosen chosen;

const Choice& Wanted(std::string& value) {
  for (const Choice& choice : kChoices) {
    if (!choice.variable) break;
    const char* set = std::getenv(choice.variable);
    if (set && *set) {
      value = set;
      return choice;
    }
  }
  value.clear();
  return kChoices[std::size(kChoices) - 1];
}

// The backend the environment asks for. With `again` a copy whose setting
// changed since its last choice closes the old backend and takes the new one.
std::shared_ptr<Backend> Current(bool again = false) {
  std::shared_ptr<Backend> old;
  std::shared_ptr<Backend> now;
  {
    std::lock_guard lock(chosen_mutex);
    if (chosen.backend && !again) return chosen.backend;
    std::string value;
    const Choice& wanted = Wanted(value);
    const char* record_setting = std::getenv("ZEBDRV_RECORD");
    const std::string record = record_setting ? record_setting : "";
    if (chosen.backend && chosen.choice == &wanted && chosen.value == value && chosen.record == record) {
      return chosen.backend;
    }
    old = std::move(chosen.backend);
    chosen = Chosen{&wanted, value, Recorded(wanted.make(value), record), record};
    now = chosen.backend;
  }
  if (old) old->ClosePort();
  return now;
}

}  // namespace
}  // namespace zebdrv

using zebdrv::Current;

extern "C" {

int32_t INITIALISEMULTI(ZebPacketCallback* callback_cell, int32_t instance) {
  return Current(true)->InitialiseMulti(callback_cell, instance);
}

int16_t OPENPORT(int16_t port, int32_t baudrate) { return Current()->OpenPort(port, baudrate); }

int16_t OPENUSB(void) { return Current()->OpenUsb(); }

int16_t CLOSEPORT(void) { return Current()->ClosePort(); }

int16_t WRITEPACKET(uint8_t base_station, const uint8_t* packet, int32_t length) {
  return Current()->WritePacket(base_station, packet, length);
}

float VERSION(void) { return Current()->Version(); }

int16_t BIND(uint8_t base_station, uint8_t use_remote_settings, int16_t mode, uint8_t duration, int32_t* id,
             int32_t* data_tag) {
  return Current()->Bind(base_station, use_remote_settings, mode, duration, id, data_tag);
}

int16_t READMODULE(uint8_t base_station, int16_t index, uint8_t* buffer, int32_t* length) {
  return Current()->ReadModule(base_station, index, buffer, length);
}

int16_t WRITEMODULE(uint8_t base_station, int16_t index, const uint8_t* data, int32_t length) {
  return Current()->WriteModule(base_station, index, data, length);
}

int16_t READREMOTE(uint8_t base_station, int32_t id, uint8_t command, uint8_t* buffer, int32_t* length,
                   int16_t* scratch1, int16_t* scratch2, int16_t* scratch3) {
  return Current()->ReadRemote(base_station, id, command, buffer, length, scratch1, scratch2, scratch3);
}

int16_t WRITEREMOTE(uint8_t base_station, int32_t id, uint8_t command, const uint8_t* data, int32_t length,
                    int16_t* scratch1, int16_t* scratch2, int16_t* scratch3) {
  return Current()->WriteRemote(base_station, id, command, data, length, scratch1, scratch2, scratch3);
}

// Whichever backend delivers, the time travels with the packet through this
// copy's delivery (post.h); a recording wraps the delivery and keeps it.
int64_t ZebPacketTimeNs(void) { return zebdrv::DeliveringStationTime(); }

// Losses likewise: the backend's totals, and those told with the packet
// being delivered on this thread.
int32_t ZebLosses(uint64_t* counts, int32_t size) { return zebdrv::CopyLosses(Current()->Losses(), counts, size); }

int32_t ZebStationCatalogue(char* buffer, int32_t size, uint32_t* version) {
  const std::optional<std::string> text = Current()->StationCatalogue(version);
  if (!text) return -1;
  if (buffer && size > 0) text->copy(buffer, std::min<std::size_t>(static_cast<std::size_t>(size), text->size()));
  return static_cast<int32_t>(text->size());
}

int32_t ZebPacketLosses(uint64_t* counts, int32_t size) {
  return zebdrv::CopyLosses(zebdrv::DeliveringLosses(), counts, size);
}

}  // extern "C"
