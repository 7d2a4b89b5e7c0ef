// Every decoder of the station wire format on the same bytes. Oracles: a
// packets batch is read again by a plain offset walk written apart from the
// decoder, and every message a decoder accepts encodes back to the bytes it
// came from (the format has one encoding for each message), so a decoder
// that skipped, misread or invented a field is caught, not only a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/remote/wire.h"

namespace {

// The packets layout, read by offsets: "TQP" 2, session(4) first(8) stamp(8) count(2),
// then count times time after(4) + length(2) + bytes; nothing after.
struct PlainPacket {
  std::uint32_t after_ns;
  std::vector<std::uint8_t> bytes;
};
bool PlainPackets(const std::uint8_t* d, std::size_t n, std::vector<PlainPacket>& out, std::uint64_t& first,
                  std::uint64_t& stamp, std::uint32_t& session) {
  if (n < 26 || n > (1u << 20) || d[0] != 'T' || d[1] != 'Q' || d[2] != 'P' || d[3] != 2) return false;
  session = static_cast<std::uint32_t>(d[4] | d[5] << 8 | d[6] << 16 | static_cast<std::uint32_t>(d[7]) << 24);
  first = 0;
  for (int i = 7; i >= 0; --i) first = first << 8 | d[8 + i];
  stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = stamp << 8 | d[16 + i];
  const std::size_t count = d[24] | d[25] << 8;
  if (count == 0) return false;
  std::size_t at = 26;
  for (std::size_t i = 0; i < count; ++i) {
    if (n - at < 6) return false;
    const std::uint32_t after =
        static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24);
    const std::size_t length = d[at + 4] | d[at + 5] << 8;
    at += 6;
    if (n - at < length) return false;
    out.push_back({after, std::vector<std::uint8_t>(d + at, d + at + length)});
    at += length;
  }
  return at == n;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> input(data, data + size);

  std::vector<PlainPacket> plain;
  std::uint64_t first = 0, stamp = 0;
  std::uint32_t session = 0;
  const bool plain_ok = PlainPackets(data, size, plain, first, stamp, session);
  const auto packets = zebwire::DecodePackets(bytes);
  Check(plain_ok == packets.has_value());
  if (packets) {
    Check(packets->packets.size() == plain.size() && packets->first == first && packets->stamp_ns == stamp &&
          packets->session == session);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      Check(packets->packets[i].after_ns == plain[i].after_ns && packets->packets[i].bytes == plain[i].bytes);
    }
    Check(zebwire::EncodePackets(*packets) == input);
  }

  if (const auto info = zebwire::DecodeInfo(bytes)) {
    const auto again = zebwire::EncodeInfo(*info);
    Check(again.size() == 58 && size >= 58 && std::memcmp(again.data(), data, 13) == 0 &&
          std::memcmp(again.data() + 14, data + 14, 44) == 0);  // byte 13 is reserved
  }
  if (const auto call = zebwire::DecodeCall(bytes)) {
    const auto shape = zebwire::ShapeOf(static_cast<std::uint8_t>(call->function));
    Check(shape && call->numbers.size() == shape->arguments && call->data.size() <= zebwire::kMaxCallData);
    Check(zebwire::EncodeCall(*call) == input);
  }
  if (const auto answer = zebwire::DecodeAnswer(bytes)) {
    const auto shape = zebwire::ShapeOf(static_cast<std::uint8_t>(answer->function));
    Check(shape && answer->numbers.size() == shape->results && answer->data.size() <= zebwire::kBufferSize);
    Check(zebwire::EncodeAnswer(*answer) == input);
  }
  if (const auto fetch = zebwire::DecodeFetch(bytes)) {
    Check(size == 24 && zebwire::EncodeFetch(*fetch) == input);
  }
  if (const auto fetched = zebwire::DecodeFetched(bytes)) {
    Check(size <= zebwire::kMostFetched && zebwire::EncodeFetched(*fetched) == input);
  }
  return 0;
}
