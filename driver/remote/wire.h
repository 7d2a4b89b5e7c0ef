#pragma once
// The wire format between a station server (telquin-station) and the remote
// backend of ZebDrv.dll, through an MQTT broker. The topics and the payload
// layouts are documented in driver/README.md; each layout is drawn above its
// decoder in wire.cpp. Encoders and decoders are pure functions: no MQTT, no
// threads, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zebwire {

using Bytes = std::vector<std::uint8_t>;

// ---- Topics, all under telquin/<station>/ ----
struct Topics {
  std::string status;   // retained text "online" / "offline" (the last will)
  std::string info;     // retained Info
  std::string packets;  // Packets batches
  std::string call;     // Call requests, answered on the request's response topic
  std::string reply_prefix;  // a client's response topic: reply_prefix + client id
};
// Returns nullopt for a station name that cannot be one topic level (empty,
// '/', '+', '#', control characters, longer than 64 bytes).
std::optional<Topics> TopicsFor(const std::string& station);

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";

// ---- Limits ----
inline constexpr std::size_t kBufferSize = 129;         // a read buffer, and the most a packet brings
inline constexpr std::size_t kMaxCallData = 4096;       // data a call carries
inline constexpr std::size_t kMaxPacketsMessage = 1 << 20;
inline constexpr std::uint64_t kNotAnswering = ~std::uint64_t{0};

// ---- The station's retained info ----
struct Info {
  float version = 0;             // VERSION of the station's driver
  std::uint32_t station_id = 0;  // module parameter 3, 24 bits
  std::uint8_t channel = 0;      // module parameter 11; 0 unknown
  std::uint32_t session = 0;     // picked at the server's start; packet numbers restart with it
  std::uint64_t packets = 0;     // packets published
  std::uint64_t driver_drops = 0;  // packets the driver's queue dropped
  std::uint64_t queue_drops = 0;   // messages the MQTT send queue dropped
  bool operator==(const Info&) const = default;
};
Bytes EncodeInfo(const Info& info);
std::optional<Info> DecodeInfo(std::span<const std::uint8_t> bytes);

// ---- Packets, batched ----
struct Packets {
  std::uint32_t session = 0;
  std::uint64_t first = 0;  // sequence number of packets[0]; the others follow one by one
  std::uint64_t stamp_ns = 0;  // the station's wall clock at packets[0]'s callback (CLOCK_REALTIME)
  std::vector<Bytes> packets;
  bool operator==(const Packets&) const = default;
};
// Appends packets to one message; Encode once, when the batch is done.
Bytes EncodePackets(const Packets& batch);
std::optional<Packets> DecodePackets(std::span<const std::uint8_t> bytes);

// ---- Calls ----
enum class Function : std::uint8_t {
  kWritePacket = 1,
  kBind = 2,
  kReadModule = 3,
  kWriteModule = 4,
  kReadRemote = 5,
  kWriteRemote = 6,
};
// How many numbers a call and its answer carry, and whether data goes along.
struct Shape {
  std::uint8_t arguments;   // numbers in the call
  std::uint8_t pointers;    // address arguments (bits of the null mask)
  bool call_data;           // the call carries the data argument
  std::uint8_t results;     // out cells in the answer
  bool answer_data;         // the answer carries the filled buffer
};
std::optional<Shape> ShapeOf(std::uint8_t function);

struct Call {
  Function function = Function::kWritePacket;
  std::uint8_t nulls = 0;  // bit i: the i-th address argument was null
  std::uint32_t session = 0;           // of the packet being answered
  std::uint64_t answering = kNotAnswering;  // sequence number of the packet whose callback calls
  std::vector<std::int32_t> numbers;   // the arguments, in order; an address argument's cell content
  Bytes data;
  bool operator==(const Call&) const = default;
};
Bytes EncodeCall(const Call& call);
std::optional<Call> DecodeCall(std::span<const std::uint8_t> bytes);

struct Answer {
  Function function = Function::kWritePacket;
  std::int16_t result = 0;
  std::vector<std::int32_t> numbers;  // out cells after the call, in order
  Bytes data;                         // the filled buffer, *length bytes
  bool operator==(const Answer&) const = default;
};
Bytes EncodeAnswer(const Answer& answer);
std::optional<Answer> DecodeAnswer(std::span<const std::uint8_t> bytes);

}  // namespace zebwire
