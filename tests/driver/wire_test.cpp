// The station wire's decoders on bytes typed from its layouts, and what a
// station keeps for clients that missed packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "driver/remote/backlog.h"
#include "driver/remote/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces for typing messages.
Bytes Le(std::uint64_t value, int size) {
  // Low byte first: Le(1000, 2) gives E8 03. The size may be at most 8, as a larger one would
  // shift by 64 bits or more.
  Bytes out;
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Three letters and a version byte open every message. The default of 2 is the version the
// accepted cases below use.
Bytes Magic(const char* magic, std::uint8_t version = 2) {
  return {static_cast<std::uint8_t>(magic[0]), static_cast<std::uint8_t>(magic[1]),
          static_cast<std::uint8_t>(magic[2]), version};
}

// Which decoder takes the bytes, if any.
std::string TakenBy(const Bytes& bytes) {
  // All six decoders are tried even after one accepts, so bytes taken by two of them yield two
  // names and match no expected value.
  std::string taken;
  if (zebwire::DecodeInfo(bytes)) taken += "info ";
  if (zebwire::DecodePackets(bytes)) taken += "packets ";
  if (zebwire::DecodeCall(bytes)) taken += "call ";
  if (zebwire::DecodeAnswer(bytes)) taken += "answer ";
  if (zebwire::DecodeFetch(bytes)) taken += "fetch ";
  if (zebwire::DecodeFetched(bytes)) taken += "fetched ";
  // Each name was added with a space after it, and the last space is dropped here.
  return taken.empty() ? "none" : taken.substr(0, taken.size() - 1);
}

// One packet of a batch: its time after the batch's, its length, its bytes.
Bytes PacketEntry(std::uint32_t after_ns, const Bytes& bytes) {
  // The fixed part is six bytes, so the 13-byte packet used below makes an entry of 19.
  return Cat({Le(after_ns, 4), Le(bytes.size(), 2), bytes});
}

// Most refused cases differ from an accepted one in a single respect, such as a version, a count
// or a surplus byte, so a failure points at the check that let it through.
TEST(Wire, EachDecoderTakesItsOwnLayoutAndNothingElse) {
  const Bytes packet = {0, 0, 1, 3, 0x00, 0xA1, 0, 1, 42, 0xF6, 0x10, 0, 0};
  // Session 7, first packet number 100 and station time 5000. The cases append the two-byte packet
  // count and the entries.
  const Bytes batch_head = Cat({Magic("TQP"), Le(7, 4), Le(100, 8), Le(5'000, 8)});
  // A BIND call's head: function 2, no nulls, session 7, not answering a packet, six numbers.
  const Bytes bind_head = Cat({Magic("TQC"), {2, 0}, Le(7, 4), Le(~std::uint64_t{0}, 8), {6}, Le(1, 4), Le(0, 4),
                               Le(0, 4), Le(30, 4), Le(0, 4), Le(0, 4)});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* taken_by;
  };
  // The info message adds up to 4 + 4 + 4 + 2 + 4 bytes and five numbers of eight, which is 58.
  // Its version 1 form here ends two numbers earlier. Counts must agree with the bytes present:
  // three packets announced with one supplied is refused, and so is a million.
  const Case cases[] = {
      {"info, 58 bytes", Cat({Magic("TQI"), Le(0x40200000, 4), Le(0x5A0001, 4), {11, 0}, Le(7, 4), Le(100, 8),
                              Le(1, 8), Le(2, 8), Le(40, 8), Le(3, 8)}),
       "info"},
      {"info of version 1", Cat({Magic("TQI", 1), Le(0x40200000, 4), Le(0x5A0001, 4), {11, 0}, Le(7, 4), Le(100, 8),
                                 Le(1, 8), Le(2, 8)}),
       "none"},
      {"info cut short", Cat({Magic("TQI"), Le(0x40200000, 4), Le(0x5A0001, 4), {11, 0}, Le(7, 4)}), "none"},
      {"packets, two", Cat({batch_head, Le(2, 2), PacketEntry(0, packet), PacketEntry(1000, packet)}), "packets"},
      {"packets with one byte after the last", Cat({batch_head, Le(1, 2), PacketEntry(0, packet), {0}}), "none"},
      {"packets with a count of none", Cat({batch_head, Le(0, 2)}), "none"},
      {"packets counting more than they hold", Cat({batch_head, Le(3, 2), PacketEntry(0, packet)}), "none"},
      {"packets of version 1", Cat({Magic("TQP", 1), Le(7, 4), Le(100, 8), Le(5'000, 8), Le(1, 2), Le(13, 2), packet}),
       "none"},
      {"a BIND call", Cat({bind_head, Le(0, 2)}), "call"},
      {"a BIND call with a data byte, which it does not take", Cat({bind_head, Le(1, 2), {9}}), "none"},
      {"a call of an unknown function", Cat({Magic("TQC"), {9, 0}, Le(7, 4), Le(0, 8), {0}, Le(0, 2)}), "none"},
      {"a WRITEPACKET call with its packet",
       Cat({Magic("TQC"), {1, 0}, Le(7, 4), Le(12, 8), {2}, Le(1, 4), Le(6, 4), Le(6, 2), {3, 0xFF, 0xFF, 0, 0xFF, 1}}),
       "call"},
      {"a READMODULE answer with three bytes",
       Cat({Magic("TQA"), {3}, Le(0, 2), {1}, Le(3, 4), Le(3, 2), {0x5A, 0x01, 0x07}}), "answer"},
      {"an answer with a buffer over 129 bytes",
       Cat({Magic("TQA"), {3}, Le(0, 2), {1}, Le(130, 4), Le(130, 2), Bytes(130, 1)}), "none"},
      {"a fetch", Cat({Magic("TQF"), Le(7, 4), Le(10, 8), Le(20, 8)}), "fetch"},
      {"a fetch with a byte after it", Cat({Magic("TQF"), Le(7, 4), Le(10, 8), Le(20, 8), {0}}), "none"},
      {"a fetched answer with nothing kept", Cat({Magic("TQR"), Le(0, 8), Le(0, 8), Le(7, 4), Le(0, 8), Le(0, 8),
                                                  Le(0, 4)}),
       "fetched"},
      {"a fetched answer with one packet", Cat({Magic("TQR"), Le(3, 8), Le(9, 8), Le(7, 4), Le(3, 8), Le(50, 8),
                                                Le(1, 4), PacketEntry(0, packet)}),
       "fetched"},
      {"a fetched answer counting a million packets in a few bytes",
       Cat({Magic("TQR"), Le(3, 8), Le(9, 8), Le(7, 4), Le(3, 8), Le(50, 8), Le(1'000'000, 4), PacketEntry(0, packet)}),
       "none"},
      {"nothing", {}, "none"},
      {"a magic alone", Magic("TQP"), "none"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails.
  for (const Case& c : cases) EXPECT_EQ(TakenBy(c.bytes), c.taken_by) << c.name;
}

TEST(Wire, WhatIsDecodedIsWhatWasTyped) {
  const Bytes packet = {0, 0, 1, 3, 0x00, 0xA1, 0, 1, 42, 0xF6, 0x10, 0, 0};
  // The second packet has one byte instead of 13, so the decoder must step by each entry's own
  // length.
  const auto batch = zebwire::DecodePackets(Cat({Magic("TQP"), Le(7, 4), Le(100, 8), Le(5'000, 8), Le(2, 2),
                                                 PacketEntry(0, packet), PacketEntry(1000, {9})}));
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (zebwire::Packets{7, 100, 5'000, {{0, packet}, {1000, {9}}}}));
  // One past the last number: 100 plus two packets.
  EXPECT_EQ(batch->End(), 102u);

  const auto info = zebwire::DecodeInfo(Cat({Magic("TQI"), Le(0x40200000, 4), Le(0x5A0001, 4), {11, 0}, Le(7, 4),
                                            Le(100, 8), Le(1, 8), Le(2, 8), Le(40, 8), Le(3, 8)}));
  ASSERT_TRUE(info);
  // 2.5f is the value of the float whose bits were typed as 0x40200000.
  zebwire::Info expected{2.5f, 0x5A0001, 11, 7, 100, 1, 2, 40, 3};
  EXPECT_EQ(*info, expected);

  const auto fetch = zebwire::DecodeFetch(Cat({Magic("TQF"), Le(7, 4), Le(10, 8), Le(20, 8)}));
  EXPECT_EQ(fetch, (zebwire::Fetch{7, 10, 20}));

  // The version can be read from a message that DecodeInfo refuses, here an old and incomplete
  // one. A different magic gives no version at all.
  EXPECT_EQ(zebwire::VersionOf(Cat({Magic("TQI", 1), Le(0, 4)}), "TQI"), std::optional<std::uint8_t>(1));
  EXPECT_EQ(zebwire::VersionOf(Magic("TQP"), "TQI"), std::nullopt);
}

// ---- What a station keeps ----

zebwire::Packets Numbered(std::uint64_t first, std::size_t count, std::uint64_t stamp) {
  // The session is fixed at 7, and the stamp is the time that the packets' offsets are added to.
  zebwire::Packets batch{7, first, stamp, {}};
  for (std::size_t i = 0; i < count; ++i) {
    // Packets lie 10 ns apart, and each starts with the low byte of its own number so that
    // NumbersOf can recognise it.
    batch.packets.push_back({static_cast<std::uint32_t>(i * 10), {static_cast<std::uint8_t>(first + i), 0xEE}});
  }
  return batch;
}

// The backlog takes a batch together with its encoded bytes, so the two must describe the same
// packets.
void Keep(zebwire::Backlog& backlog, const zebwire::Packets& batch) {
  backlog.Keep(batch, zebwire::EncodePackets(batch));
}

// The numbers follow from the position in the batch; comparing each packet's first byte is what
// reveals a gap or a wrong order. Every packet must have at least one byte.
std::vector<std::uint64_t> NumbersOf(const zebwire::Packets& batch) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < batch.packets.size(); ++i) {
    EXPECT_EQ(batch.packets[i].bytes.front(), static_cast<std::uint8_t>(batch.first + i)) << "in order, unbroken";
    numbers.push_back(batch.first + i);
  }
  return numbers;
}

TEST(Backlog, GivesWhatItKeepsOfARangeInOrderWithTheirTimes) {
  zebwire::Backlog backlog(1000, 1 << 20);
  Keep(backlog, Numbered(0, 4, 1'000));
  Keep(backlog, Numbered(4, 4, 2'000));
  EXPECT_EQ(backlog.Oldest(), 0u);
  EXPECT_EQ(backlog.Next(), 8u);

  // The end is exclusive, so 2 to 6 gives two packets from each of the two batches.
  const zebwire::Packets across = backlog.Take(7, 2, 6, 1 << 20);
  EXPECT_EQ(NumbersOf(across), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  std::vector<std::uint64_t> times;
  // The result has a single stamp, so the offsets of packets from the second batch must have been
  // reworked. Packet 3 was 1000 + 30, and packet 4 is the start of the batch stamped 2000.
  for (const zebwire::Packet& packet : across.packets) times.push_back(across.stamp_ns + packet.after_ns);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{1'020, 1'030, 2'000, 2'010})) << "each packet's own station time";

  // An end beyond the newest packet is cut back to it instead of failing.
  EXPECT_EQ(NumbersOf(backlog.Take(7, 6, 100, 1 << 20)), (std::vector<std::uint64_t>{6, 7})) << "up to the newest";
  EXPECT_TRUE(backlog.Take(7, 8, 100, 1 << 20).packets.empty()) << "nothing newer";
  // Each packet costs its two bytes and six of time and length.
  EXPECT_EQ(NumbersOf(backlog.Take(7, 0, 8, 3 * 8)), (std::vector<std::uint64_t>{0, 1, 2})) << "cut to the size";
  // A limit below the eight bytes of one packet still yields that packet, so a caller asking again
  // from the next number always gets on.
  EXPECT_EQ(NumbersOf(backlog.Take(7, 0, 8, 1)), (std::vector<std::uint64_t>{0})) << "at least one";
}

// Whole batches are dropped, never part of one. With room for 10 packets, the third batch makes 12
// and pushes out 0 to 3; the fourth and fifth do the same, leaving 12 to 19.
TEST(Backlog, TheOldestBatchesGoWhenItIsFullByCountOrBySize) {
  struct Case {
    const char* name;
    std::size_t most_packets;
    std::size_t most_bytes;
    std::uint64_t oldest_after_five;  // of five batches of four
  };
  // The size limit is exactly two encoded batches. All five batches encode to the same length, so
  // the last two fit and the oldest number is again 12.
  const Case cases[] = {
      {"by count", 10, 1 << 20, 12},
      {"by size", 1000, 2 * zebwire::EncodePackets(Numbered(0, 4, 0)).size(), 12},
      {"neither", 1000, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zebwire::Backlog backlog(c.most_packets, c.most_bytes);
    for (std::uint64_t first = 0; first < 20; first += 4) Keep(backlog, Numbered(first, 4, first));
    EXPECT_EQ(backlog.Oldest(), c.oldest_after_five);
    EXPECT_EQ(backlog.Next(), 20u);
    // The request starts at 0, but the answer's first number tells where the kept packets really
    // begin: at 12, with 20 - 12 = 8 packets.
    const zebwire::Packets from_start = backlog.Take(7, 0, 20, 1 << 20);
    EXPECT_EQ(from_start.first, c.oldest_after_five) << "what is older is gone";
    EXPECT_EQ(from_start.packets.size(), 20 - c.oldest_after_five);
  }
}

}  // namespace
