// The recording file: what the writer puts down is read back byte for byte;
// foreign, newer, damaged and truncated files are told apart, clearly.
#include "driver/replay/recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using drivertest::TempCopies;
using Bytes = std::vector<std::uint8_t>;
using Status = zebreplay::Reader::Status;

// Stream buffer iterators copy raw bytes, whitespace included. A file that cannot be opened gives
// an empty result rather than an error, so callers check the size before they index.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // Truncation matters because the tests write one path again and again: a shorter file must not
  // keep the tail of a longer one. The stream is flushed and closed on return, before a reader
  // opens the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The header of the layout in driver/README.md, typed out: version 1, driver
// 2.5, start 1 s after 1970, ID 5A0001, channel 3, address 1, name "usb".
const Bytes kHeader = {0x89, 'T',  'Q',  'R',  'E',  'C',  '\r', '\n',  // magic
                       0x01, 0x00,                                      // version
                       0x00, 0x00, 0x20, 0x40,                          // 2.5f
                       0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1000000 us
                       0x01, 0x00, 0x5A, 0x00,                          // ID
                       0x03, 0x01, 0x03, 'u',  's',  'b'};

// A record: kind, time (8 bytes), length (2 bytes), bytes.
Bytes RecordBytes(std::uint8_t kind, std::uint64_t time, const Bytes& payload) {
  // The head takes 1 + 8 + 2 = 11 bytes, which is where the offsets in the tests below come from.
  // Numbers go lowest byte first: a time of 10 becomes 0A and seven zero bytes.
  Bytes out = {kind};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
  // The length has two bytes, lowest first, so a payload may have up to 65535 bytes; 300 would be
  // 2C 01.
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The same header in version 2, whose records end in their CRC-32.
Bytes HeaderV2() {
  Bytes header = kHeader;
  // Byte 8 follows the eight bytes of magic and is the low byte of the version. Nothing else
  // differs, so both headers are 32 bytes long.
  header[8] = 2;
  return header;
}

// A version 2 record: as above, then the CRC-32 (zlib's) of all of it.
Bytes RecordBytesV2(std::uint8_t kind, std::uint64_t time, const Bytes& payload) {
  Bytes out = RecordBytes(kind, time, payload);
  // Taken before the checksum is appended, so it covers kind, time, length and payload but not
  // itself. A record with n bytes of payload is 11 + n + 4 bytes long.
  const auto sum = static_cast<std::uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every record of the file, and how the reading ended.
struct Read {
  // Copied out of the reader, which is gone when ReadAll returns.
  Status status;
  std::string error;
  zebreplay::Header header;
  std::vector<zebreplay::Record> records;
  std::uint64_t offset;
  std::uint16_t version;
};

Read ReadAll(const std::string& path) {
  zebreplay::Reader reader = zebreplay::Reader::Open(path);
  Read read{};
  zebreplay::Record record;
  while (reader.Next(record)) read.records.push_back(record);
  // Next returns false at the end of the file as well as at a fault, so the state has to be asked
  // after the loop to tell them apart.
  read.status = reader.State();
  read.error = reader.Error();
  read.header = reader.Head();
  read.offset = reader.Offset();
  read.version = reader.Version();
  return read;
}

// The same values that kHeader spells out in bytes, so the two must be changed together. The ID
// 0x5A0001, for example, stands there as 01 00 5A 00.
zebreplay::Header UsbHeader() {
  zebreplay::Header header;
  header.driver_version = 2.5f;
  header.start_us = 1000000;
  header.station_id = 0x5A0001;
  header.channel = 3;
  header.address = 1;
  header.station = "usb";
  return header;
}

class Recording : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (copies_.Folder() / name).string(); }
  TempCopies copies_;
};

TEST_F(Recording, WhatIsWrittenIsReadBackByteForByte) {
  const std::string path = Path("session.rec");
  Bytes big(300);
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so lost or shifted bytes
  // would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<Bytes> packets = {
      {0, 0, 1, 3, 0x00, 0xA1, 0, 4, 0x3F, 0xC0, 0, 0, 0xC4, 0x40},  // what a station delivers
      {},                                                            // an empty delivery
      {0xFF},
      big,  // longer than the library keeps: recorded as delivered
  };
  const zebreplay::Call sleep{zebreplay::Function::kWritePacket, 1, 0, {3, 0x00, 0xA1, 0, 0xFF, 1}};
  {
    // The inner block ends the writer's life before the file is read back.
    zebreplay::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, UsbHeader(), error)) << error;
    for (const Bytes& packet : packets) ASSERT_TRUE(writer.Packet(packet));
    ASSERT_TRUE(writer.CallMade(sleep));
  }
  const Bytes file = ReadFile(path);
  ASSERT_GE(file.size(), kHeader.size());
  // The writer is given no version, and what it writes is version 2.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kHeader.size())), HeaderV2())
      << "the header as documented";


  const Read read = ReadAll(path);
  EXPECT_EQ(read.status, Status::kEnd) << read.error;
  EXPECT_EQ(read.header, UsbHeader());
  ASSERT_EQ(read.records.size(), packets.size() + 1);
  // 29 is the size of the first record: 11 bytes of head, the 14 bytes of packets[0] and 4 of
  // checksum.
  ASSERT_GE(file.size(), kHeader.size() + 29);
  const auto first = file.begin() + static_cast<std::ptrdiff_t>(kHeader.size());
  // The time comes from the writer and cannot be known beforehand, so the expected record is built
  // with the time that was read. The bytes around it and the checksum are still compared in full.
  EXPECT_EQ(Bytes(first, first + 29), RecordBytesV2(1, read.records[0].time_us, packets[0]))
      << "the first record as documented, its checksum last";
  std::uint64_t time = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.records[i].kind, zebreplay::Kind::kPacket);
    EXPECT_EQ(read.records[i].bytes, packets[i]);
    // Times may be equal but must not go back, since the reader refuses a record earlier than the
    // one before it.
    EXPECT_GE(read.records[i].time_us, time);
    time = read.records[i].time_us;
  }
  const zebreplay::Record& last = read.records.back();
  EXPECT_EQ(last.kind, zebreplay::Kind::kCall);
  // The result takes two bytes, so the head of a call has four; the packet follows without a
  // length of its own, up to the end of the record.
  EXPECT_EQ(last.bytes, (Bytes{1, 1, 0, 0, 3, 0x00, 0xA1, 0, 0xFF, 1})) << "function, station, result, packet";
  zebreplay::Call call;
  std::string why;
  ASSERT_TRUE(zebreplay::DecodeCall(last.bytes, call, why)) << why;
  EXPECT_EQ(call, sleep);
  EXPECT_EQ(read.offset, file.size());

  // Encoding what was read gives the file again.
  EXPECT_EQ(read.version, 2);
  Bytes again;
  // Called without a version, as is AppendRecord below, so this also holds their default to the
  // version the writer uses.
  zebreplay::AppendHeader(read.header, again);
  for (const zebreplay::Record& record : read.records) zebreplay::AppendRecord(record.kind, record.time_us, record.bytes, again);
  EXPECT_EQ(again, file);
}

TEST_F(Recording, ForeignDamagedAndTruncatedFilesAreToldApart) {
  // With 8 bytes of payload this record has 19 bytes, so after the 32-byte header the second one
  // starts at byte 51. That one has 13 bytes, which makes good 64 bytes long.
  const Bytes packet = RecordBytes(1, 10, {0, 0, 1, 3, 0, 0xA0, 0, 0});
  const Bytes good = Concat({kHeader, packet, RecordBytes(1, 25, {7, 7})});
  Bytes newer = kHeader;
  newer[8] = 3;
  Bytes version0 = kHeader;
  version0[8] = 0;
  Bytes lost_name = kHeader;
  // The length byte of the name still says 3, but only two letters follow.
  lost_name.pop_back();
  struct Case {
    const char* what;
    Bytes file;
    Status status;
    std::size_t records;  // read before the status
    const char* message;  // part of the error
  };
  // The cut positions follow from good: without its last 8 bytes it ends at 56, inside the 11-byte
  // head that starts at 51; without the last one it ends at 63, inside the payload. Both leave one
  // complete record. The cases with a second bad record also read one first, while those that fail
  // in the header or first record read none.
  const std::vector<Case> cases = {
      {"complete", good, Status::kEnd, 2, ""},
      {"only a header", kHeader, Status::kEnd, 0, ""},
      {"empty", {}, Status::kBad, 0, "not a recording"},
      {"a text file", {'h', 'e', 'l', 'l', 'o', '\n'}, Status::kBad, 0, "not a recording"},
      {"a ZIP archive", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 0, 0, 0, 0}, Status::kBad, 0, "not a recording"},
      {"magic cut short", {0x89, 'T', 'Q'}, Status::kTruncated, 0, "truncated inside the header"},
      {"a newer version", Concat({newer, packet}), Status::kBad, 0, "version 3 is newer than this driver reads (2)"},
      {"version 2, intact", Concat({HeaderV2(), RecordBytesV2(1, 10, {1, 2}), RecordBytesV2(1, 20, {3})}),
       Status::kEnd, 2, ""},
      {"version 2, a byte of a record flipped",
       [] {
         Bytes file = Concat({HeaderV2(), RecordBytesV2(1, 10, {1, 2}), RecordBytesV2(1, 20, {3})});
         // 32 bytes of header and 11 of head lead to the first payload byte, which turns from 1
         // into 5. The length is left alone, so the record still ends where it should and just its
         // checksum fails.
         file[32 + 11] ^= 0x04;
         return file;
       }(),
       Status::kBad, 0, "damaged: the record at byte 32 fails its checksum"},
      {"version 2, a checksum cut short",
       [] {
         Bytes file = Concat({HeaderV2(), RecordBytesV2(1, 10, {1, 2})});
         // Leaves two of the four checksum bytes. This has to count as truncated and not as
         // damaged, and since the only record is incomplete, the complete ones end right after the
         // header.
         file.resize(file.size() - 2);
         return file;
       }(),
       Status::kTruncated, 0, "the complete records end at byte 32"},
      {"version 0", Concat({version0, packet}), Status::kBad, 0, "version 0"},
      {"header cut short", Bytes(kHeader.begin(), kHeader.begin() + 20), Status::kTruncated, 0,
       "truncated inside the header"},
      {"name cut short", lost_name, Status::kTruncated, 0, "truncated inside the header"},
      {"record head cut short", Bytes(good.begin(), good.end() - 8), Status::kTruncated, 1,
       "the complete records end at byte 51"},
      {"record bytes cut short", Bytes(good.begin(), good.end() - 1), Status::kTruncated, 1,
       "truncated at byte 63 (the last record is incomplete); the complete records end at byte 51"},
      {"a time beyond any recording", Concat({kHeader, packet, RecordBytes(1, std::uint64_t{1} << 63, {1})}),
       Status::kBad, 1, "the time of the record at byte 51 is beyond any recording"},
      {"unknown kind", Concat({kHeader, packet, RecordBytes(9, 30, {1})}), Status::kBad, 1,
       "unknown record kind 9 at byte 51"},
      {"time going back", Concat({kHeader, packet, RecordBytes(1, 9, {1})}), Status::kBad, 1, "goes back"},
      {"a call without its head", Concat({kHeader, RecordBytes(2, 0, {1, 1})}), Status::kBad, 0, "damaged"},
      {"a call of no function", Concat({kHeader, RecordBytes(2, 0, {77, 1, 0, 0})}), Status::kBad, 0,
       "unknown function 77"},
      {"a module write without its index", Concat({kHeader, RecordBytes(2, 0, {3, 1, 0, 0, 11})}), Status::kBad, 0,
       "damaged"},
  };
  const std::string path = Path("case.rec");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.file);
    const Read read = ReadAll(path);
    EXPECT_EQ(read.status, c.status) << read.error;
    EXPECT_EQ(read.records.size(), c.records);
    // An empty message is found in any string, so for the files that read to their end this line
    // demands nothing.
    EXPECT_NE(read.error.find(c.message), std::string::npos) << read.error;
    if (c.status != Status::kEnd) {
      EXPECT_NE(read.error.find(path), std::string::npos) << "names the file";
    }
  }
  // Only a regular file is read: a FIFO would hang the opener.
  const std::string fifo = Path("fifo.rec");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(ReadAll(fifo).error.find("not a regular file"), std::string::npos) << ReadAll(fifo).error;
  EXPECT_NE(ReadAll(copies_.Folder().string()).error.find("a folder, not a recording"), std::string::npos);
  // A header cut inside the station's name holds no complete record to keep.
  {
    WriteFile(path, lost_name);
    zebreplay::Reader reader = zebreplay::Reader::Open(path);
    // Asked right after Open, without a call of Next. It must be 0 and not 31, the length of the
    // cut file.
    EXPECT_EQ(reader.Offset(), 0u);
  }
  EXPECT_EQ(ReadAll(Path("missing.rec")).status, Status::kBad);
  EXPECT_NE(ReadAll(Path("missing.rec")).error.find("No such file"), std::string::npos);
}

// A damaged record among good ones stops the reading, or, when the reader is
// asked to, is passed over and counted with where the first one was; a
// version 1 file, which has no checksums, reads as before.
TEST_F(Recording, ADamagedRecordStopsTheReadingOrIsSkippedAndCounted) {
  // Each of these records has 11 + 1 + 4 = 16 bytes, so they start at bytes 32, 48 and 64.
  Bytes file = Concat({HeaderV2(), RecordBytesV2(1, 10, {1}), RecordBytesV2(1, 20, {2}), RecordBytesV2(1, 30, {3})});
  file[32 + 16 + 11] ^= 0x80;  // the second record's byte
  const std::string path = Path("flipped.rec");
  WriteFile(path, file);
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping" : "stopping");
    zebreplay::Reader reader = zebreplay::Reader::Open(path);
    // Has to be set before the first Next, as it decides what that does on reaching the damaged
    // record.
    reader.SkipDamaged(skip);
    std::vector<std::uint8_t> got;
    zebreplay::Record record;
    while (reader.Next(record)) got.push_back(record.bytes.at(0));
    // Skipping resumes at the record after the damaged one, so 3 is still read; stopping keeps
    // just what came before.
    EXPECT_EQ(got, skip ? Bytes({1, 3}) : Bytes({1}));
    EXPECT_EQ(reader.State(), skip ? Status::kEnd : Status::kBad) << reader.Error();
    EXPECT_EQ(reader.Skipped(), skip ? 1u : 0u);
    if (skip) {
      // 48 is the start of the damaged record, not the byte at 59 that was flipped.
      EXPECT_EQ(reader.FirstSkippedAt(), 48u);
    }
  }
  WriteFile(path, Concat({kHeader, RecordBytes(1, 10, {1}), RecordBytes(1, 20, {2})}));
  EXPECT_EQ(ReadAll(path).records.size(), 2u) << "version 1 has no checksums";
}

TEST_F(Recording, AFileBeingRecordedIsNotTakenByASecondWriter) {
  const std::string path = Path("busy.rec");
  zebreplay::Writer first, second;
  std::string error;
  ASSERT_TRUE(first.Open(path, UsbHeader(), error)) << error;
  ASSERT_TRUE(first.Packet(Bytes{1, 2, 3}));
  // The refused Open must leave the file as it is. The records before and after this attempt are
  // both read back below, so a second writer that emptied the file first would be noticed.
  EXPECT_FALSE(second.Open(path, UsbHeader(), error));
  EXPECT_NE(error.find("another station records into it"), std::string::npos) << error;
  ASSERT_TRUE(first.Packet(Bytes{4}));
  first.Close();
  const Read read = ReadAll(path);
  EXPECT_EQ(read.status, Status::kEnd) << read.error;
  EXPECT_EQ(read.records.size(), 2u) << "the first recording is whole";
  EXPECT_FALSE(first.Packet(Bytes{5})) << "nothing is recorded after Close";
}

// A process killed while recording loses nothing it had recorded.
TEST_F(Recording, AKilledRecorderLeavesEveryRecordReadable) {
  const std::string path = Path("killed.rec");
  // The child writes a byte here once its 100 records are made, so the parent does not kill it too
  // early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zebreplay::Writer writer;
    std::string error;
    // The child leaves with _exit so that it neither runs the exit handlers nor flushes the stdio
    // buffers it inherited from the test process. Its exit codes tell which step failed.
    if (!writer.Open(path, UsbHeader(), error)) _exit(2);
    for (std::uint8_t i = 0; i < 100; ++i) writer.Packet(Bytes{3, i, i});
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) pause();  // killed here, its writer never closed
  }
  // With the parent's write end closed, a child that exits early makes the read below return 0,
  // and the test fails instead of waiting for ever.
  close(ready[1]);
  char signal_byte;
  ASSERT_EQ(read(ready[0], &signal_byte, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no destructor or final flush runs in the child; what is read back
  // had already left the process.
  kill(child, SIGKILL);
  int status = 0;
  // Reaps the child and makes sure that it is gone before its file is read.
  waitpid(child, &status, 0);
  const Read read = ReadAll(path);
  EXPECT_EQ(read.status, Status::kEnd) << read.error;
  ASSERT_EQ(read.records.size(), 100u);
  EXPECT_EQ(read.records[99].bytes, (Bytes{3, 99, 99}));
}

// A record's wall-clock time is the start plus its own time, in nanoseconds;
// a start no 64 bits of nanoseconds can hold is a damaged header and tells
// no time rather than a wrapped one.
TEST(RecordTime, IsTheStartPlusTheRecordsTimeOrNothingWhenItCannotBeTold) {
  struct Case {
    const char* name;
    int64_t start_us;
    uint64_t time_us;
    int64_t ns;
  };
  // A signed 64-bit count of nanoseconds ends at 9223372036854775807, so 9223372036854775 is the
  // last whole microsecond that fits, and one more gives 0. Before 1970 the sum is negative:
  // -1000000 + 250000 = -750000 us, or -750000000 ns.
  const Case cases[] = {
      {"at the start", 1'700'000'000'000'000, 0, 1'700'000'000'000'000'000},
      {"an hour in", 1'700'000'000'000'000, 3'600'000'000, 1'700'003'600'000'000'000},
      {"a microsecond in", 1'700'000'000'000'000, 1, 1'700'000'000'000'001'000},
      {"before 1970", -1'000'000, 250'000, -750'000'000},
      {"the last representable microsecond", 9'223'372'036'854'775, 0, 9'223'372'036'854'775'000},
      {"a start beyond 2262", 9'223'372'036'854'776, 0, 0},
      {"a start before 1678", -9'223'372'036'854'776, 0, 0},
      {"a time that overflows the sum", 1'700'000'000'000'000, 0xFFFF'FFFF'FFFF'FFFF, 0},
      {"a time past 2262", 0, 9'300'000'000'000'000, 0},
  };
  for (const Case& c : cases) {
    zebreplay::Header header;
    header.start_us = c.start_us;
    // A result of 0 stands for a time that cannot be told; no case here has 0 as its true time, so
    // the two are not confused.
    EXPECT_EQ(zebreplay::RecordTimeNs(header, c.time_us), c.ns) << c.name;
  }
}

}  // namespace
