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
  std::string fetch;    // Fetch requests for packets a client missed, answered likewise
  std::string catalogue;  // retained text: the tag catalogue, in the catalogue file's form
  std::string reply_prefix;  // a client's response topic: reply_prefix + client id
};
// Returns nullopt for a station name that cannot be one topic level (empty,
// '/', '+', '#', control characters, longer than 64 bytes).
std::optional<Topics> TopicsFor(const std::string& station);

// The layout version every payload carries after its magic; a peer of
// another version is refused by name (VersionOf), not taken for garbage.
inline constexpr std::uint8_t kWireVersion = 2;
// The version a payload with this magic says it is written in, if it has the magic.
std::optional<std::uint8_t> VersionOf(std::span<const std::uint8_t> bytes, const char magic[3]);

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";

// ---- Limits ----
inline constexpr std::size_t kBufferSize = 129;         // a read buffer, and the most a packet brings
inline constexpr std::size_t kMaxCallData = 4096;       // data a call carries
inline constexpr std::size_t kMaxPacketsMessage = 1 << 20;
inline constexpr std::size_t kMostCatalogueMessage = std::size_t{4} << 20;
inline constexpr std::uint64_t kNotAnswering = ~std::uint64_t{0};

// ---- The station's retained info ----
struct Info {
  float version = 0;             // VERSION of the station's driver
  std::uint32_t station_id = 0;  // module parameter 3, 24 bits
  std::uint8_t channel = 0;      // module parameter 11; 0 unknown
  std::uint32_t session = 0;     // picked at the server's start; packet numbers restart with it
  std::uint64_t packets = 0;     // packets published
  std::uint64_t driver_drops = 0;  // packets the station's driver lost (all causes)
  std::uint64_t queue_drops = 0;   // messages the MQTT send queue dropped
  std::uint64_t oldest = 0;        // the oldest packet number the station keeps for Fetch
  std::uint64_t calls_refused = 0; // calls answered busy at once: too many were waiting
  bool operator==(const Info&) const = default;
};
Bytes EncodeInfo(const Info& info);
std::optional<Info> DecodeInfo(std::span<const std::uint8_t> bytes);

// ---- Packets, batched ----
struct Packet {
  std::uint32_t after_ns = 0;  // station time after the batch's stamp
  Bytes bytes;                 // as the station's driver delivered them
  bool operator==(const Packet&) const = default;
};
struct Packets {
  std::uint32_t session = 0;
  std::uint64_t first = 0;     // sequence number of packets[0]; the others follow one by one
  std::uint64_t stamp_ns = 0;  // station time of the batch: packet i's is stamp_ns + packets[i].after_ns
  std::vector<Packet> packets;
  bool operator==(const Packets&) const = default;
  std::uint64_t End() const { return first + packets.size(); }
};
// The most after_ns can say: a packet later than this after the batch's
// stamp starts a new batch.
inline constexpr std::uint64_t kMostAfterNs = 0xFFFFFFFF;
// Appends packets to one message; Encode once, when the batch is done.
Bytes EncodePackets(const Packets& batch);
std::optional<Packets> DecodePackets(std::span<const std::uint8_t> bytes);

// ---- Fetch: packets a client missed, from the station's buffer ----
struct Fetch {
  std::uint32_t session = 0;
  std::uint64_t from = 0;  // the first number wanted
  std::uint64_t to = 0;    // one past the last
  bool operator==(const Fetch&) const = default;
};
Bytes EncodeFetch(const Fetch& fetch);
std::optional<Fetch> DecodeFetch(std::span<const std::uint8_t> bytes);

// The answer: what the station keeps of the range, from its start, in
// order; as much as fits one message (kMostFetched bytes), so a client asks
// again from where it ends. `batch.session` is the station's current one: a
// client of an older session learns that it restarted.
struct Fetched {
  std::uint64_t oldest = 0;  // the oldest number the station still keeps
  std::uint64_t next = 0;    // the number its next packet will have
  Packets batch;             // may hold no packet
  bool operator==(const Fetched&) const = default;
};
inline constexpr std::size_t kMostFetched = 1 << 20;
Bytes EncodeFetched(const Fetched& fetched);
std::optional<Fetched> DecodeFetched(std::span<const std::uint8_t> bytes);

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
