// The recording file as the replay backend reads it. Oracle: an independent
// walk over the layout (written out here from driver/README.md, not taken
// from the reader) says where the reading must stop and how; and what the
// reader gave, encoded again, must be the input up to that point.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "driver/replay/recording.h"

namespace {

using Status = zebreplay::Reader::Status;

struct Walk {
  Status status;
  std::size_t records = 0;
  std::size_t end = 0;  // where the good part ends
};

std::uint64_t Le(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

Walk WalkLayout(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t magic[8] = {0x89, 0x54, 0x51, 0x52, 0x45, 0x43, 0x0D, 0x0A};
  if (size == 0 || std::memcmp(data, magic, size < 8 ? size : 8) != 0) return {Status::kBad};
  std::uint64_t version = 0;
  if (size >= 10) {
    version = Le(data + 8, 2);
    if (version != 1 && version != 2) return {Status::kBad};
  }
  if (size < 29 || size < 29 + std::size_t{data[28]}) return {Status::kTruncated};
  Walk walk{Status::kEnd, 0, 29 + std::size_t{data[28]}};
  std::uint64_t last = 0;
  static const std::size_t least[] = {0, 0, 12, 2, 5};  // arguments per function 1 to 4
  for (;;) {
    const std::size_t at = walk.end;
    if (at == size) return walk;
    if (size - at < 11) return {Status::kTruncated, walk.records, at};
    const std::uint8_t kind = data[at];
    const std::uint64_t time = Le(data + at + 1, 8);
    const std::size_t length = Le(data + at + 9, 2);
    // In the reader's order: the kind, the whole record there, its
    // checksum, then what its fields say.
    if (kind != 1 && kind != 2) return {Status::kBad, walk.records, at};
    if (size - at - 11 < length) return {Status::kTruncated, walk.records, at};
    std::size_t whole = 11 + length;
    if (version == 2) {  // then the CRC-32 of the rest
      if (size - at - whole < 4) return {Status::kTruncated, walk.records, at};
      if (crc32(0L, data + at, static_cast<uInt>(whole)) != Le(data + at + whole, 4)) {
        return {Status::kBad, walk.records, at};
      }
      whole += 4;
    }
    if (time < last) return {Status::kBad, walk.records, at};
    if (time > 9'223'372'036'854'775ull) return {Status::kBad, walk.records, at};  // past what ns since 1970 hold
    if (kind == 2) {
      const std::uint8_t* call = data + at + 11;
      if (length < 4 || call[0] < 1 || call[0] > 4 || length - 4 < least[call[0]]) {
        return {Status::kBad, walk.records, at};
      }
    }
    last = time;
    walk.end = at + whole;
    ++walk.records;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen wants a buffer; the empty file is a unit test's
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!file) std::abort();
  zebreplay::Reader reader(file, "input");
  std::vector<std::uint8_t> again;
  if (reader.State() == Status::kOk) zebreplay::AppendHeader(reader.Head(), again, reader.Version());
  zebreplay::Record record;
  std::size_t records = 0;
  while (reader.Next(record)) {
    if (record.bytes.size() > zebreplay::kMaxPayload) std::abort();
    zebreplay::AppendRecord(record.kind, record.time_us, record.bytes, again, reader.Version());
    ++records;
  }

  const Walk walk = WalkLayout(data, size);
  if (reader.State() != walk.status) std::abort();
  if (reader.Error().empty() != (walk.status == Status::kEnd)) std::abort();  // every failure says why
  if (walk.end == 0) return 0;  // the header itself was refused
  if (records != walk.records || reader.Offset() != walk.end) std::abort();
  if (again.size() != walk.end || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  return 0;
}
