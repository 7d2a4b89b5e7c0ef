// The recording file: its encoder, its reader and its writer.
#include "driver/replay/recording.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

namespace zebreplay {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'T', 'Q', 'R', 'E', 'C', '\r', '\n'};
constexpr std::size_t kHeaderFixed = 29;  // magic to name length
constexpr std::size_t kRecordHead = 11;   // kind, time, length

template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

template <typename T>
T Get(const std::uint8_t* at) {
  std::make_unsigned_t<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::make_unsigned_t<T>>(at[i]) << (8 * i);
  return static_cast<T>(bits);
}

std::string ErrnoText() { return std::strerror(errno); }

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::size_t MinimumArguments(Function function) {
  switch (function) {
    case Function::kWritePacket: return 0;
    case Function::kBind: return 12;
    case Function::kWriteModule: return 2;
    case Function::kWriteRemote: return 5;
  }
  return 0;
}

// CRC-32 (zlib's) of a record's head and bytes.
std::uint32_t Checksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::int64_t RecordTimeNs(const Header& header, std::uint64_t time_us) {
  std::int64_t at_us = 0;
  std::int64_t at_ns = 0;
  if (time_us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(header.start_us, static_cast<std::int64_t>(time_us), &at_us) ||
      __builtin_mul_overflow(at_us, std::int64_t{1000}, &at_ns)) {
    return 0;
  }
  return at_ns;
}

std::size_t RecordSize(std::uint16_t version, std::size_t length) {
  return kRecordHead + length + (version >= 2 ? 4 : 0);
}

void AppendHeader(const Header& header, std::vector<std::uint8_t>& out, std::uint16_t version) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  Put<std::uint16_t>(out, version);
  Put<std::uint32_t>(out, std::bit_cast<std::uint32_t>(header.driver_version));
  Put<std::int64_t>(out, header.start_us);
  Put<std::uint32_t>(out, header.station_id);
  out.push_back(header.channel);
  out.push_back(header.address);
  const std::size_t name = std::min<std::size_t>(header.station.size(), 255);
  out.push_back(static_cast<std::uint8_t>(name));
  out.insert(out.end(), header.station.begin(), header.station.begin() + static_cast<std::ptrdiff_t>(name));
}

void AppendRecord(Kind kind, std::uint64_t time_us, std::span<const std::uint8_t> bytes,
                  std::vector<std::uint8_t>& out, std::uint16_t version) {
  const std::size_t size = std::min(bytes.size(), kMaxPayload);
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(kind));
  Put<std::uint64_t>(out, time_us);
  Put<std::uint16_t>(out, static_cast<std::uint16_t>(size));
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  if (version >= 2) Put<std::uint32_t>(out, Checksum(std::span(out).subspan(start)));
}

std::vector<std::uint8_t> EncodeCall(const Call& call) {
  std::vector<std::uint8_t> out;
  out.reserve(kCallHead + call.arguments.size());
  out.push_back(static_cast<std::uint8_t>(call.function));
  out.push_back(call.base_station);
  Put<std::int16_t>(out, call.result);
  out.insert(out.end(), call.arguments.begin(), call.arguments.end());
  return out;
}

bool DecodeCall(std::span<const std::uint8_t> bytes, Call& call, std::string& error) {
  if (bytes.size() < kCallHead) {
    error = "a call of " + std::to_string(bytes.size()) + " bytes, fewer than its " + std::to_string(kCallHead) +
            "-byte head";
    return false;
  }
  if (bytes[0] < 1 || bytes[0] > 4) {
    error = "a call of unknown function " + std::to_string(bytes[0]);
    return false;
  }
  call.function = static_cast<Function>(bytes[0]);
  call.base_station = bytes[1];
  call.result = Get<std::int16_t>(&bytes[2]);
  call.arguments.assign(bytes.begin() + kCallHead, bytes.end());
  if (call.arguments.size() < MinimumArguments(call.function)) {
    error = "a call of function " + std::to_string(bytes[0]) + " with " + std::to_string(call.arguments.size()) +
            " bytes of arguments, fewer than its " + std::to_string(MinimumArguments(call.function));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The file, every integer little-endian:
//
//   header
//   offset size
//    0      8   magic 89 54 51 52 45 43 0D 0A ("\x89TQREC\r\n": the high byte
//               and the line end catch a 7-bit or text-mode copy)
//    8      2   format version, 2 (1 is read too); a newer one is refused
//   10      4   driver version, IEEE 754 single (what VERSION returned)
//   14      8   start, microseconds since 1970-01-01 00:00 UTC, signed
//   22      4   station ID (module parameter 3), FFFFFFFF unknown
//   26      1   radio channel (module parameter 11), 0 unknown
//   27      1   base station address
//   28      1   N, length of the station's name
//   29      N   the station's name, UTF-8
//
//   then records, to the end of the file
//   offset size
//    0      1   kind: 1 packet, 2 call
//    1      8   time, microseconds since the start (monotonic; never less
//               than the record before)
//    9      2   L, length of the bytes
//   11      L   a packet: the bytes the driver delivered, as delivered
//               a call:   function (1), base station (1), result (2, signed),
//                         arguments (see Function in recording.h)
//   11+L    4   version 2: CRC-32 of the record's bytes 0 to 11+L (zlib's)
//
// A file that ends inside a record is truncated (a write cut short by a full
// disk or a crash of the machine): the records before it are good, and the
// reader says at which byte they end. Anything else out of place (the magic,
// a version, a kind, a call, a time going back, a checksum that fails) is
// damage and stops reading, unless damaged records are to be skipped.
// ---------------------------------------------------------------------------

Reader::Reader(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {
  if (!file_) {
    Fail(Status::kBad, name_ + ": cannot be opened");
    return;
  }
  // Records are a few dozen bytes: a larger buffer spares a read(2) per
  // hundred of them when a whole file is indexed.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  ReadHeader();
}

Reader::Reader(Reader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      status_(other.status_),
      error_(std::move(other.error_)),
      header_(std::move(other.header_)),
      offset_(other.offset_),
      last_time_(other.last_time_),
      version_(other.version_),
      skip_damaged_(other.skip_damaged_),
      skipped_(other.skipped_),
      first_skipped_at_(other.first_skipped_at_),
      raw_(std::move(other.raw_)) {}

Reader::~Reader() {
  if (file_) std::fclose(file_);
}

Reader Reader::Open(const std::string& path) {
  // Non-blocking: a FIFO in the file's place must not hang the opener.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string why;
  struct stat st {};
  if (fd < 0) {
    why = "cannot be opened: " + ErrnoText();
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "a folder, not a recording" : "not a regular file, so not a recording";
  }
  std::FILE* file = why.empty() ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    Reader reader(nullptr, path);
    reader.status_ = Status::kBad;
    reader.error_ = path + ": " + (why.empty() ? "cannot be opened: " + ErrnoText() : why);
    return reader;
  }
  return Reader(file, path);
}

bool Reader::Fail(Status status, std::string message) {
  status_ = status;
  error_ = std::move(message);
  return false;
}

bool Reader::Take(std::uint8_t* into, std::size_t size, bool end_allowed, std::uint64_t at) {
  // The reader's file is its own: no other thread shares its lock.
  const std::size_t got = size ? ::fread_unlocked(into, 1, size, file_) : 0;
  if (got == size) return true;
  if (std::ferror(file_)) return Fail(Status::kBad, name_ + ": read error at byte " + std::to_string(at + got));
  if (got == 0 && end_allowed) {
    status_ = Status::kEnd;
    return false;
  }
  return Fail(Status::kTruncated, name_ + ": truncated at byte " + std::to_string(at + got) +
                                      " (the last record is incomplete); the complete records end at byte " +
                                      std::to_string(offset_));
}

bool Reader::ReadHeader() {
  std::array<std::uint8_t, kHeaderFixed> fixed{};
  const std::size_t got = std::fread(fixed.data(), 1, fixed.size(), file_);
  if (got == 0 && !std::ferror(file_)) return Fail(Status::kBad, name_ + ": empty, not a recording");
  // The magic first: a foreign file is named as such however short it is.
  if (got == 0 || std::memcmp(fixed.data(), kMagic.data(), std::min(got, kMagic.size())) != 0) {
    return Fail(Status::kBad, name_ + ": not a recording (no recording's magic at its start)");
  }
  if (got >= 10) {
    const auto version = Get<std::uint16_t>(&fixed[8]);
    if (version > kFormatVersion) {
      return Fail(Status::kBad, name_ + ": recording format version " + std::to_string(version) +
                                    " is newer than this driver reads (" + std::to_string(kFormatVersion) + ")");
    }
    if (version == 0) return Fail(Status::kBad, name_ + ": recording format version 0 does not exist");
    version_ = version;
  }
  if (got < fixed.size()) {
    if (std::ferror(file_)) return Fail(Status::kBad, name_ + ": read error in the header");
    return Fail(Status::kTruncated, name_ + ": truncated inside the header (" + std::to_string(got) + " bytes)");
  }
  header_.driver_version = std::bit_cast<float>(Get<std::uint32_t>(&fixed[10]));
  header_.start_us = Get<std::int64_t>(&fixed[14]);
  header_.station_id = Get<std::uint32_t>(&fixed[22]);
  header_.channel = fixed[26];
  header_.address = fixed[27];
  header_.station.resize(fixed[28]);
  if (!Take(reinterpret_cast<std::uint8_t*>(header_.station.data()), header_.station.size(), false, fixed.size())) {
    if (status_ == Status::kTruncated) error_ = name_ + ": truncated inside the header (the station's name)";
    return false;  // no complete record: Offset stays 0
  }
  offset_ = fixed.size() + header_.station.size();
  return true;
}

bool Reader::Next(Record& record) {
  for (;;) {
    if (status_ != Status::kOk) return false;
    std::array<std::uint8_t, kRecordHead> head{};
    if (!Take(head.data(), head.size(), true, offset_)) return false;
    const std::uint8_t kind = head[0];
    if (kind != static_cast<std::uint8_t>(Kind::kPacket) && kind != static_cast<std::uint8_t>(Kind::kCall)) {
      return Fail(Status::kBad, name_ + ": damaged: unknown record kind " + std::to_string(kind) + " at byte " +
                                    std::to_string(offset_));
    }
    const auto time = Get<std::uint64_t>(&head[1]);
    const std::size_t length = Get<std::uint16_t>(&head[9]);
    record.kind = static_cast<Kind>(kind);
    record.time_us = time;
    // The head, the bytes and, in version 2, their checksum in one buffer:
    // one read, and the checksum in one pass over head and bytes.
    const std::size_t tail = version_ >= 2 ? 4 : 0;
    raw_.resize(kRecordHead + length + tail);
    std::copy(head.begin(), head.end(), raw_.begin());
    if (!Take(raw_.data() + kRecordHead, length + tail, false, offset_ + kRecordHead)) return false;
    record.bytes.assign(raw_.begin() + kRecordHead, raw_.begin() + static_cast<std::ptrdiff_t>(kRecordHead + length));
    std::array<std::uint8_t, 4> sum{};
    std::copy(raw_.end() - static_cast<std::ptrdiff_t>(tail), raw_.end(), sum.begin());
    std::size_t size = kRecordHead + length;
    if (version_ >= 2) {
      const bool intact = Checksum(std::span(raw_).first(size)) == Get<std::uint32_t>(sum.data());
      if (!intact) {
        if (!skip_damaged_) {
          return Fail(Status::kBad, name_ + ": damaged: the record at byte " + std::to_string(offset_) +
                                        " fails its checksum");
        }
        if (skipped_++ == 0) first_skipped_at_ = offset_;
        offset_ += size + sum.size();
        continue;
      }
      size += sum.size();
    }
    if (time < last_time_) {
      return Fail(Status::kBad, name_ + ": damaged: the time of the record at byte " + std::to_string(offset_) +
                                    " goes back");
    }
    // Beyond what nanoseconds since 1970 can hold, no replay could wait for it.
    if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) {
      return Fail(Status::kBad, name_ + ": damaged: the time of the record at byte " + std::to_string(offset_) +
                                    " is beyond any recording");
    }
    if (record.kind == Kind::kCall) {
      Call call;
      std::string why;
      if (!DecodeCall(record.bytes, call, why)) {
        return Fail(Status::kBad, name_ + ": damaged: " + why + " at byte " + std::to_string(offset_));
      }
    }
    last_time_ = time;
    offset_ += size;
    return true;
  }
}

bool Reader::SeekTo(std::uint64_t offset, std::uint64_t time_us) {
  if (!file_ || version_ == 0) return false;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return Fail(Status::kBad, name_ + ": cannot be read from byte " + std::to_string(offset));
  }
  status_ = Status::kOk;
  error_.clear();
  offset_ = offset;
  last_time_ = time_us;
  return true;
}

// ---------------------------------------------------------------------------

Writer::~Writer() { Close(); }

bool Writer::Open(const std::string& path, const Header& header, std::string& error) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    error = path + ": this station records into " + path_ + " already";
    return false;
  }
  // Not O_TRUNC: the lock is taken first, so a file another station records
  // into is left whole.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = path + ": cannot be written: " + ErrnoText();
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = path + ": another station records into it";
    ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  AppendHeader(header, bytes);
  if (::ftruncate(fd, 0) != 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    error = path + ": cannot be written: " + ErrnoText();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  error_.clear();
  start_ns_ = MonotonicNs();
  last_time_ = 0;
  return true;
}

bool Writer::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void Writer::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);  // and the lock with it
  fd_ = -1;
}

std::string Writer::LastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool Writer::Packet(std::span<const std::uint8_t> bytes) { return Append(Kind::kPacket, bytes); }

bool Writer::CallMade(const Call& call) { return Append(Kind::kCall, EncodeCall(call)); }

// One write(2) per record, taken under the lock with its time stamp, so
// records land whole and in the order of their times. No fsync per record:
// it would cost a disk flush per packet; once written, a record survives a
// crash of the process, and Close syncs.
bool Writer::Append(Kind kind, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  if (bytes.size() > kMaxPayload) {
    error_ = path_ + ": a record of " + std::to_string(bytes.size()) + " bytes does not fit; not recorded";
    return true;  // the recording goes on without it
  }
  const std::int64_t elapsed = (MonotonicNs() - start_ns_) / 1000;
  last_time_ = std::max(last_time_, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  buffer_.clear();
  AppendRecord(kind, last_time_, bytes, buffer_);
  ssize_t written;
  do {
    written = ::write(fd_, buffer_.data(), buffer_.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(buffer_.size())) return true;
  // A short or failed write leaves a truncated record at the end; writing on
  // after it would make the rest unreadable, so the recording stops here.
  error_ = path_ + ": recording stopped: " + (written < 0 ? ErrnoText() : std::string("the disk is full"));
  ::close(fd_);
  fd_ = -1;
  return false;
}

}  // namespace zebreplay
