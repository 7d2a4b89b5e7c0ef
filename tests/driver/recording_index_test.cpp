// The index of a recording: one reading gives a point every 4096 packets,
// each at the byte its packet starts; a seek by time lands on the first
// packet at or after that time, as a reading from the start would, also
// where packets of one time straddle a point and where damage was passed over.
#include "driver/replay/index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

using drivertest::TempCopies;
using Status = zebreplay::Reader::Status;

struct Written {
  std::string path;
  std::vector<std::uint64_t> times;  // of the packets, in order; a packet's bytes hold its number
};

// `packets` packets three to a time (7 us apart), a call every 1000th, so
// equal times straddle the index's points.
Written WriteRecording(const TempCopies& folder, std::uint32_t packets, std::uint16_t version = 2,
                       std::int64_t damaged = -1) {
  std::vector<std::uint8_t> bytes;
  zebreplay::Header header;
  header.start_us = 1'700'000'000'000'000;
  header.station = "usb";
  zebreplay::AppendHeader(header, bytes, version);
  Written w;
  for (std::uint32_t i = 0; i < packets; ++i) {
    const std::uint64_t time = std::uint64_t(i / 3) * 7;
    if (i % 1000 == 999) {
      zebreplay::AppendRecord(zebreplay::Kind::kCall, time, zebreplay::EncodeCall({}), bytes, version);
    }
    const std::uint8_t payload[4] = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16), std::uint8_t(i >> 24)};
    const std::size_t start = bytes.size();
    zebreplay::AppendRecord(zebreplay::Kind::kPacket, time, payload, bytes, version);
    if (std::int64_t(i) == damaged) {
      bytes[start + 11] ^= 0xFF;  // the payload no longer matches its checksum
      continue;
    }
    w.times.push_back(time);
  }
  w.path = folder.Write("recording.tqrec", std::string(bytes.begin(), bytes.end()));
  return w;
}

std::uint32_t Number(const zebreplay::Record& r) {
  return std::uint32_t(r.bytes[0]) | std::uint32_t(r.bytes[1]) << 8 | std::uint32_t(r.bytes[2]) << 16 |
         std::uint32_t(r.bytes[3]) << 24;
}

TEST(RecordingIndex, OneReadingGivesAPointEvery4096PacketsAtTheBytesItsPacketStarts) {
  TempCopies folder;
  for (std::uint16_t version : {1, 2}) {
    const Written w = WriteRecording(folder, 10000, version);
    zebreplay::Reader reader = zebreplay::Reader::Open(w.path);
    zebreplay::Index index;
    std::uint64_t handed = 0;
    EXPECT_EQ(zebreplay::BuildIndex(reader, index, [&](const zebreplay::Record&) { ++handed; }), Status::kEnd);
    EXPECT_EQ(index.Packets(), 10000u);
    EXPECT_EQ(handed, 10000u);
    EXPECT_EQ(index.FirstTime(), 0u);
    EXPECT_EQ(index.LastTime(), 9999u / 3 * 7);
    ASSERT_EQ(index.Points().size(), 3u);  // packets 0, 4096, 8192
    for (const zebreplay::IndexPoint& point : index.Points()) {
      zebreplay::Reader again = zebreplay::Reader::Open(w.path);
      ASSERT_TRUE(again.SeekTo(point.offset, point.time_us));
      zebreplay::Record r;
      // A call may stand first: the point is the packet's own record.
      ASSERT_TRUE(again.Next(r)) << again.Error();
      EXPECT_EQ(r.kind, zebreplay::Kind::kPacket) << "version " << version << ", point " << point.packet;
      EXPECT_EQ(Number(r), point.packet);
      EXPECT_EQ(r.time_us, point.time_us);
    }
  }
}

// Seeks compared with a reading from the start: the first packet at or
// after the time.
TEST(RecordingIndex, ASeekLandsOnTheFirstPacketAtOrAfterTheTime) {
  TempCopies folder;
  const Written w = WriteRecording(folder, 20000);
  zebreplay::Reader reader = zebreplay::Reader::Open(w.path);
  zebreplay::Index index;
  ASSERT_EQ(zebreplay::BuildIndex(reader, index), Status::kEnd);
  // Point 1 is packet 4096, whose time 1365 * 7 = 9555 packet 4095 shares.
  const std::uint64_t targets[] = {0, 1, 9555, 9556, 9548, 28672, 46662, 46655, 46663, 999999};
  for (std::uint64_t target : targets) {
    std::uint64_t want = 0;
    while (want < w.times.size() && w.times[want] < target) ++want;
    const zebreplay::IndexPoint from = index.Seek(target);
    EXPECT_TRUE(from.time_us < target || from.packet == 0) << target;
    zebreplay::Reader r = zebreplay::Reader::Open(w.path);
    ASSERT_TRUE(r.SeekTo(from.offset, from.time_us));
    zebreplay::Record record;
    std::uint64_t read = 0;
    bool found = false;
    while (r.Next(record)) {
      if (record.kind != zebreplay::Kind::kPacket) continue;
      ++read;
      if (record.time_us >= target) {
        found = true;
        EXPECT_EQ(Number(record), want) << "seek to " << target;
        break;
      }
    }
    EXPECT_EQ(found, want < w.times.size()) << target;
    EXPECT_LE(read, zebreplay::Index::kEvery + 1) << "read more than one point's packets for " << target;
  }
}

TEST(RecordingIndex, ADamagedRecordPassedOverLeavesThePointsOnTheirPackets) {
  TempCopies folder;
  const Written w = WriteRecording(folder, 9000, 2, 4000);  // the damage just before point 1
  zebreplay::Reader reader = zebreplay::Reader::Open(w.path);
  reader.SkipDamaged(true);
  zebreplay::Index index;
  ASSERT_EQ(zebreplay::BuildIndex(reader, index), Status::kEnd);
  EXPECT_EQ(reader.Skipped(), 1u);
  EXPECT_EQ(index.Packets(), 8999u);
  ASSERT_EQ(index.Points().size(), 3u);
  zebreplay::Reader again = zebreplay::Reader::Open(w.path);
  ASSERT_TRUE(again.SeekTo(index.Points()[1].offset, index.Points()[1].time_us));
  zebreplay::Record r;
  ASSERT_TRUE(again.Next(r)) << again.Error();
  EXPECT_EQ(Number(r), 4097u);  // the 4096th packet read, packet 4000 being lost
}

TEST(RecordingIndex, AnEmptyOrForeignFileGivesNoPoints) {
  TempCopies folder;
  const Written empty = WriteRecording(folder, 0);
  zebreplay::Reader reader = zebreplay::Reader::Open(empty.path);
  zebreplay::Index index;
  EXPECT_EQ(zebreplay::BuildIndex(reader, index), Status::kEnd);
  EXPECT_EQ(index.Packets(), 0u);
  EXPECT_TRUE(index.Points().empty());
  const std::string foreign = folder.Write("notes.txt", "not a recording at all");
  zebreplay::Reader other = zebreplay::Reader::Open(foreign);
  zebreplay::Index none;
  EXPECT_EQ(zebreplay::BuildIndex(other, none), Status::kBad);
  EXPECT_EQ(none.Packets(), 0u);
  EXPECT_FALSE(other.SeekTo(40, 0));
}

}  // namespace
