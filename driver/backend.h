#pragma once
// What stands behind the driver functions of one loaded copy of ZebDrv.dll.
// The exports (exports.cpp) pick one backend per copy from the environment
// and pass every call on, argument for argument; a backend answers with the
// driver's own result codes (ZebDrv.h) and delivers packets through its own
// PacketPost (post.h) on the thread that called INITIALISEMULTI.
//
// Backends, by the setting that chooses them (the first one set wins):
//   ZEBDRV_STATION  a station on another machine, through an MQTT broker (remote/)
//   ZEBDRV_REPLAY   a recording played back (replay/)
//   neither         the simulated network (sim/)
// A new backend is a subclass, a factory declared below, and a row in the
// table of exports.cpp.
#include "driver/ZebDrv.h"
#include "driver/post.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zebdrv {

// Results besides ZEB_OK and ZEB_BUSY (documented in ZebDrv.h), named once
// for every backend.
inline constexpr std::int16_t kNotAvailable = 1;  // not open or another address; RT_NOBASE for remote calls
inline constexpr std::int16_t kBadArgument = 2;
inline constexpr std::int16_t kNoBaseStation = 3;
inline constexpr std::int16_t kNothingToPair = 5;
inline constexpr std::int16_t kUnusableRecording = 6;
// Response codes of the remote functions.
inline constexpr std::int16_t kAck = 0;
inline constexpr std::int16_t kNoBase = 1;
inline constexpr std::int16_t kNoResponse = 2;
inline constexpr std::int16_t kInvalidData = 4;
// The driver's own VERSION.
inline constexpr float kVersion = 2.5f;
inline constexpr std::uint8_t kWakeCommand = 50;

// Each member is the driver function of the same name (ZebDrv.h); it is
// called on whatever thread the client calls the driver from, possibly while
// packets are being delivered, so a backend guards its own state.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::int32_t InitialiseMulti(ZebPacketCallback* callback_cell, std::int32_t instance) = 0;
  virtual std::int16_t OpenPort(std::int16_t port, std::int32_t baudrate) = 0;
  virtual std::int16_t OpenUsb() = 0;
  virtual std::int16_t ClosePort() = 0;
  virtual std::int16_t WritePacket(std::uint8_t base_station, const std::uint8_t* packet, std::int32_t length) = 0;
  virtual float Version() = 0;
  virtual std::int16_t Bind(std::uint8_t base_station, std::uint8_t use_remote_settings, std::int16_t mode,
                            std::uint8_t duration, std::int32_t* id, std::int32_t* data_tag) = 0;
  virtual std::int16_t ReadModule(std::uint8_t base_station, std::int16_t index, std::uint8_t* buffer,
                                  std::int32_t* length) = 0;
  virtual std::int16_t WriteModule(std::uint8_t base_station, std::int16_t index, const std::uint8_t* data,
                                   std::int32_t length) = 0;
  virtual std::int16_t ReadRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command,
                                  std::uint8_t* buffer, std::int32_t* length, std::int16_t* scratch1,
                                  std::int16_t* scratch2, std::int16_t* scratch3) = 0;
  virtual std::int16_t WriteRemote(std::uint8_t base_station, std::int32_t id, std::uint8_t command,
                                   const std::uint8_t* data, std::int32_t length, std::int16_t* scratch1,
                                   std::int16_t* scratch2, std::int16_t* scratch3) = 0;

  // What this backend did not deliver since it was made, by cause (its
  // PacketPost counts them).
  virtual LossCounts Losses() const = 0;

  // The tag catalogue the station publishes, and a number that changes with
  // it; nullopt for a station that publishes none (every local one).
  virtual std::optional<std::string> StationCatalogue(std::uint32_t* version) const {
    if (version) *version = 0;
    return std::nullopt;
  }
};

// The simulated network of this copy (sim/simulator.cpp). It lives as long as
// the copy, so the simulator's test hooks (simulator.h) reach it whichever
// backend is chosen.
Backend& SimulatedBackend();

// A recording played back (replay/replay.cpp); `path` is ZEBDRV_REPLAY.
std::shared_ptr<Backend> ReplayBackend(const std::string& path);

// `inner` with every packet it delivers and every command its client sends
// recorded into the file `path` (replay/record.cpp); `inner` itself when
// `path` is empty. Chosen by ZEBDRV_RECORD, over whichever backend runs.
std::shared_ptr<Backend> Recorded(std::shared_ptr<Backend> inner, const std::string& path);

// A station on another machine, named by a ZEBDRV_STATION value
// (mqtt[s]://[user@]host[:port]/station; remote/remote.cpp). A value that
// cannot work gives a backend whose opening fails with 3 and says why.
std::shared_ptr<Backend> MakeRemoteBackend(const std::string& url);

}  // namespace zebdrv
