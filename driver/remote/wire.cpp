#include "driver/remote/wire.h"

#include <cstring>

namespace zebwire {

namespace {

constexpr std::uint8_t kVersion = kWireVersion;

// Little-endian writing and bounds-checked reading: every read says whether
// the bytes were there, so no decoder reads past the end.
class Writer {
 public:
  explicit Writer(const char magic[3]) {
    bytes_.insert(bytes_.end(), magic, magic + 3);
    bytes_.push_back(kVersion);
  }
  template <typename T>
  void Put(T value) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void Put(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Put(bits);
  }
  void Append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  Bytes Take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The magic and the version this decoder knows.
  bool Header(const char magic[3]) {
    return bytes_.size() >= 4 && std::memcmp(bytes_.data(), magic, 3) == 0 && bytes_[3] == kVersion && Skip(4);
  }
  template <typename T>
  bool Get(T& value) {
    if (Left() < sizeof(T)) return false;
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(bytes_[at_ + i]) << (8 * i));
    value = static_cast<T>(u);
    at_ += sizeof(T);
    return true;
  }
  bool Get(float& value) {
    std::uint32_t bits = 0;
    if (!Get(bits)) return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
  }
  bool Take(std::size_t count, Bytes& out) {
    if (Left() < count) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return true;
  }
  bool Skip(std::size_t count) {
    if (Left() < count) return false;
    at_ += count;
    return true;
  }
  std::size_t Left() const { return bytes_.size() - at_; }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool Numbers(Reader& in, std::size_t expected, std::vector<std::int32_t>& numbers) {
  std::uint8_t count = 0;
  if (!in.Get(count) || count != expected) return false;
  numbers.resize(count);
  for (std::int32_t& number : numbers) {
    if (!in.Get(number)) return false;
  }
  return true;
}

bool Data(Reader& in, bool allowed, std::size_t limit, Bytes& data) {
  std::uint16_t length = 0;
  if (!in.Get(length)) return false;
  if (length > (allowed ? limit : 0)) return false;
  return in.Take(length, data);
}

}  // namespace

std::optional<Topics> TopicsFor(const std::string& station) {
  if (station.empty() || station.size() > 64) return std::nullopt;
  for (char c : station) {
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  const std::string base = "telquin/" + station + "/";
  // No name here is four hex digits: a monitor publishes a tag's records
  // at telquin/<station>/<tag> beside them.
  return Topics{base + "status", base + "info",  base + "packets",  base + "call",
                base + "fetch",  base + "catalogue", base + "reply/"};
}

std::optional<std::uint8_t> VersionOf(std::span<const std::uint8_t> bytes, const char magic[3]) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), magic, 3) != 0) return std::nullopt;
  return bytes[3];
}

std::optional<Shape> ShapeOf(std::uint8_t function) {
  switch (static_cast<Function>(function)) {
    //                         arguments pointers call_data results answer_data
    case Function::kWritePacket: return Shape{2, 1, true, 0, false};   // bs length | packet
    case Function::kBind:        return Shape{6, 2, false, 2, false};  // bs remote mode duration id tag | id tag
    case Function::kReadModule:  return Shape{3, 2, false, 1, true};   // bs index length | buffer length
    case Function::kWriteModule: return Shape{3, 1, true, 0, false};   // bs index length | data
    case Function::kReadRemote:  return Shape{7, 5, false, 4, true};   // bs id command length s1 s2 s3 | buffer length s1 s2 s3
    case Function::kWriteRemote: return Shape{7, 4, true, 3, false};   // bs id command length s1 s2 s3 | data s1 s2 s3
  }
  return std::nullopt;
}

// Info (telquin/<station>/info, retained), 58 bytes, little endian:
//   0  3  "TQI"
//   3  1  version 2
//   4  4  driver version, IEEE 754 single
//   8  4  station ID (module parameter 3; 24 bits used)
//  12  1  radio channel (module parameter 11), 0 when unknown
//  13  1  reserved, 0
//  14  4  session
//  18  8  packets published
//  26  8  packets the station's driver lost
//  34  8  messages the MQTT send queue dropped
//  42  8  the oldest packet number kept for Fetch
//  50  8  calls answered busy because too many were waiting
// Bytes after these are ignored, so a later version may add fields.
Bytes EncodeInfo(const Info& info) {
  Writer out("TQI");
  out.Put(info.version);
  out.Put(info.station_id);
  out.Put(info.channel);
  out.Put(std::uint8_t{0});
  out.Put(info.session);
  out.Put(info.packets);
  out.Put(info.driver_drops);
  out.Put(info.queue_drops);
  out.Put(info.oldest);
  out.Put(info.calls_refused);
  return out.Take();
}

std::optional<Info> DecodeInfo(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Info info;
  if (!in.Header("TQI") || !in.Get(info.version) || !in.Get(info.station_id) || !in.Get(info.channel) ||
      !in.Skip(1) || !in.Get(info.session) || !in.Get(info.packets) || !in.Get(info.driver_drops) ||
      !in.Get(info.queue_drops) || !in.Get(info.oldest) || !in.Get(info.calls_refused)) {
    return std::nullopt;
  }
  return info;
}

// Packets (telquin/<station>/packets), little endian:
//   0  3  "TQP"
//   3  1  version 2
//   4  4  session
//   8  8  sequence number of the first packet
//  16  8  the batch's station time: when the station's base station received
//         the first packet, nanoseconds since 1970 by the station's clock
//  24  2  count n, at least 1
//  26     n times: time after the batch's (4 bytes, ns), length L (2), then
//         L bytes as the driver delivered them
// The message ends with the last packet; at most 1 MiB.
namespace {

void PutBody(Writer& out, const Packets& batch, bool wide_count) {
  out.Put(batch.session);
  out.Put(batch.first);
  out.Put(batch.stamp_ns);
  if (wide_count) {
    out.Put(static_cast<std::uint32_t>(batch.packets.size()));
  } else {
    out.Put(static_cast<std::uint16_t>(batch.packets.size()));
  }
  for (const Packet& packet : batch.packets) {
    out.Put(packet.after_ns);
    out.Put(static_cast<std::uint16_t>(packet.bytes.size()));
    out.Append(packet.bytes);
  }
}

bool GetBody(Reader& in, Packets& batch, bool wide_count) {
  std::uint32_t count = 0;
  if (!in.Get(batch.session) || !in.Get(batch.first) || !in.Get(batch.stamp_ns)) return false;
  if (wide_count) {
    if (!in.Get(count)) return false;
  } else {
    std::uint16_t narrow = 0;
    if (!in.Get(narrow) || narrow == 0) return false;
    count = narrow;
  }
  // Each packet needs at least its six bytes of time and length: a count the
  // message cannot hold is refused before anything is reserved for it.
  if (in.Left() / 6 < count) return false;
  batch.packets.resize(count);
  for (Packet& packet : batch.packets) {
    std::uint16_t length = 0;
    if (!in.Get(packet.after_ns) || !in.Get(length) || !in.Take(length, packet.bytes)) return false;
  }
  return in.AtEnd();
}

}  // namespace

Bytes EncodePackets(const Packets& batch) {
  Writer out("TQP");
  PutBody(out, batch, false);
  return out.Take();
}

std::optional<Packets> DecodePackets(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPacketsMessage) return std::nullopt;
  Reader in(bytes);
  Packets batch;
  if (!in.Header("TQP") || !GetBody(in, batch, false)) return std::nullopt;
  return batch;
}

// Fetch (telquin/<station>/fetch; answered on the response topic with the
// correlation data, as a call), 24 bytes, little endian:
//   0  3  "TQF"
//   3  1  version 2
//   4  4  session the numbers belong to
//   8  8  from: the first number wanted
//  16  8  to: one past the last
Bytes EncodeFetch(const Fetch& fetch) {
  Writer out("TQF");
  out.Put(fetch.session);
  out.Put(fetch.from);
  out.Put(fetch.to);
  return out.Take();
}

std::optional<Fetch> DecodeFetch(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Fetch fetch;
  if (!in.Header("TQF") || !in.Get(fetch.session) || !in.Get(fetch.from) || !in.Get(fetch.to) || !in.AtEnd()) {
    return std::nullopt;
  }
  return fetch;
}

// Fetched (the answer to a Fetch), little endian:
//   0  3  "TQR"
//   3  1  version 2
//   4  8  the oldest number the station keeps
//  12  8  the number of its next packet
//  20  4  the station's session
//  24  8  number of the first packet sent
//  32  8  station time of the first packet sent
//  40  4  count n, possibly 0
//  44     n times: time after (4), length L (2), L bytes, as in Packets
// At most kMostFetched bytes.
Bytes EncodeFetched(const Fetched& fetched) {
  Writer out("TQR");
  out.Put(fetched.oldest);
  out.Put(fetched.next);
  PutBody(out, fetched.batch, true);
  return out.Take();
}

std::optional<Fetched> DecodeFetched(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMostFetched) return std::nullopt;
  Reader in(bytes);
  Fetched fetched;
  if (!in.Header("TQR") || !in.Get(fetched.oldest) || !in.Get(fetched.next) || !GetBody(in, fetched.batch, true)) {
    return std::nullopt;
  }
  return fetched;
}

// Call (telquin/<station>/call; MQTT 5 response topic and correlation data
// say where the answer goes), little endian:
//   0  3  "TQC"
//   3  1  version 2
//   4  1  function: 1 WRITEPACKET, 2 BIND, 3 READMODULE, 4 WRITEMODULE,
//         5 READREMOTE, 6 WRITEREMOTE
//   5  1  null mask: bit i set when the i-th address argument was null
//   6  4  session of the packet being answered
//  10  8  sequence number of the packet whose callback makes this call,
//         all ones when none
//  18  1  n, the function's count of numbers (ShapeOf)
//  19 4n  the arguments in order as 32-bit integers; for an address of a
//         cell, the cell's content
//     2   d, data length: 0 unless the function carries data; at most 4096
//     d   the data argument's bytes
// The message ends there.
Bytes EncodeCall(const Call& call) {
  Writer out("TQC");
  out.Put(static_cast<std::uint8_t>(call.function));
  out.Put(call.nulls);
  out.Put(call.session);
  out.Put(call.answering);
  out.Put(static_cast<std::uint8_t>(call.numbers.size()));
  for (std::int32_t number : call.numbers) out.Put(number);
  out.Put(static_cast<std::uint16_t>(call.data.size()));
  out.Append(call.data);
  return out.Take();
}

std::optional<Call> DecodeCall(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Call call;
  std::uint8_t function = 0;
  if (!in.Header("TQC") || !in.Get(function)) return std::nullopt;
  const std::optional<Shape> shape = ShapeOf(function);
  if (!shape) return std::nullopt;
  call.function = static_cast<Function>(function);
  if (!in.Get(call.nulls) || (call.nulls >> shape->pointers) != 0 || !in.Get(call.session) ||
      !in.Get(call.answering) || !Numbers(in, shape->arguments, call.numbers) ||
      !Data(in, shape->call_data, kMaxCallData, call.data) || !in.AtEnd()) {
    return std::nullopt;
  }
  return call;
}

// Answer (on the call's response topic, with its correlation data), little
// endian:
//   0  3  "TQA"
//   3  1  version 2
//   4  1  function, as called
//   5  2  result, 16-bit signed (99 busy passes through as it is)
//   7  1  n, the function's count of out cells (ShapeOf)
//   8 4n  the out cells after the call, in order
//     2   d: the filled buffer's length, at most 129; 0 for functions
//         without a buffer
//     d   the buffer's first d bytes
// The message ends there.
Bytes EncodeAnswer(const Answer& answer) {
  Writer out("TQA");
  out.Put(static_cast<std::uint8_t>(answer.function));
  out.Put(answer.result);
  out.Put(static_cast<std::uint8_t>(answer.numbers.size()));
  for (std::int32_t number : answer.numbers) out.Put(number);
  out.Put(static_cast<std::uint16_t>(answer.data.size()));
  out.Append(answer.data);
  return out.Take();
}

std::optional<Answer> DecodeAnswer(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Answer answer;
  std::uint8_t function = 0;
  if (!in.Header("TQA") || !in.Get(function)) return std::nullopt;
  const std::optional<Shape> shape = ShapeOf(function);
  if (!shape) return std::nullopt;
  answer.function = static_cast<Function>(function);
  if (!in.Get(answer.result) || !Numbers(in, shape->results, answer.numbers) ||
      !Data(in, shape->answer_data, kBufferSize, answer.data) || !in.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace zebwire
