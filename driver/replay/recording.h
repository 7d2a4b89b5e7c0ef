#pragma once
// A recording of one base station: what its driver delivered, with the arrival
// times, and the calls its client made. Written by the driver copy that
// records (ZEBDRV_RECORD) and played by the replay backend (ZEBDRV_REPLAY).
// The layout is drawn above Reader in recording.cpp and in driver/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zebreplay {

// Version 2 gives each record a checksum; version 1 files are read as before.
inline constexpr std::uint16_t kFormatVersion = 2;
inline constexpr std::size_t kMaxPayload = 0xFFFF;  // a record's length field is 16 bits
inline constexpr std::uint32_t kUnknownStationId = 0xFFFFFFFF;

// Who was recorded, and when.
struct Header {
  float driver_version = 0;                    // what the recorded driver's VERSION returned
  std::int64_t start_us = 0;                   // wall clock at the start, microseconds since 1970 (UTC)
  std::uint32_t station_id = kUnknownStationId;  // module parameter 3, 24 bits
  std::uint8_t channel = 0;                    // module parameter 11; 0 unknown
  std::uint8_t address = 1;                    // the base station address calls name
  std::string station;                         // a name: "usb", "port 3", a station server's name
  bool operator==(const Header&) const = default;
};

enum class Kind : std::uint8_t {
  kPacket = 1,  // bytes exactly as the driver delivered them to its client
  kCall = 2,    // a command the client sent: see Call
};

struct Record {
  Kind kind = Kind::kPacket;
  std::uint64_t time_us = 0;  // since the start, from a monotonic clock; never decreases
  std::vector<std::uint8_t> bytes;
  bool operator==(const Record&) const = default;
};

// When a record was made by the recording station's wall clock: the start
// plus the record's time, in nanoseconds since 1970-01-01 UTC. 0 (not known)
// for a start so far from today that the sum does not fit 64 bits of
// nanoseconds (before 1678 or after 2262): a damaged header, not a time.
std::int64_t RecordTimeNs(const Header& header, std::uint64_t time_us);

// The driver functions whose calls are recorded: those that send something
// to the station or its devices. Reads change nothing and are left out.
enum class Function : std::uint8_t {
  kWritePacket = 1,  // arguments: the packet
  kBind = 2,         // use remote settings (1), mode (2), duration (1), then ID (4) and tag (4) found
  kWriteModule = 3,  // index (2), data
  kWriteRemote = 4,  // device ID (4), command (1), data
};

// A call record's bytes: function (1), base station (1), result (2), arguments.
struct Call {
  Function function = Function::kWritePacket;
  std::uint8_t base_station = 0;
  std::int16_t result = 0;
  std::vector<std::uint8_t> arguments;
  bool operator==(const Call&) const = default;
};

// The fixed bytes ahead of a call's arguments, and the least its arguments
// take for each function.
inline constexpr std::size_t kCallHead = 4;
std::size_t MinimumArguments(Function function);

// The bytes a record of `length` bytes takes in a file of `version`.
std::size_t RecordSize(std::uint16_t version, std::size_t length);

// Encoding, the one source of the layout besides the reader; in the format
// version given (1 has no checksums).
void AppendHeader(const Header& header, std::vector<std::uint8_t>& out, std::uint16_t version = kFormatVersion);
void AppendRecord(Kind kind, std::uint64_t time_us, std::span<const std::uint8_t> bytes,
                  std::vector<std::uint8_t>& out, std::uint16_t version = kFormatVersion);
std::vector<std::uint8_t> EncodeCall(const Call& call);
// False, with `error` set, when the bytes are not a call of a known function.
bool DecodeCall(std::span<const std::uint8_t> bytes, Call& call, std::string& error);

// Reads a recording from its start. Every length is checked before it is
// read; nothing past the file's end is trusted.
class Reader {
 public:
  enum class Status {
    kOk,         // Next gave a record
    kEnd,        // the file ended after a complete record (or the header)
    kTruncated,  // the file ends inside a record: everything before it is good
    kBad,        // not a recording, a newer version, or damaged
  };

  // Takes over `file` (closes it). `name` is used in messages.
  Reader(std::FILE* file, std::string name);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens `path` and reads the header. Status() tells how that went.
  static Reader Open(const std::string& path);

  Status State() const { return status_; }
  const std::string& Error() const { return error_; }  // the clear message for kTruncated and kBad
  const Header& Head() const { return header_; }
  std::uint64_t Offset() const { return offset_; }  // bytes of header and complete records read
  std::uint16_t Version() const { return version_; }

  // A record whose checksum fails is damage, which stops reading; with
  // `skip`, it is passed over (while the records' lengths still hold) and
  // counted instead.
  void SkipDamaged(bool skip) { skip_damaged_ = skip; }
  std::uint64_t Skipped() const { return skipped_; }
  std::uint64_t FirstSkippedAt() const { return first_skipped_at_; }

  // The next record, or false at the end or on an error (State, Error).
  bool Next(Record& record);

  // Goes on reading from the record that starts at byte `offset`, whose
  // time is `time_us` (an index's point): the records before it are taken
  // as read. False, with the state kBad, when the file cannot be positioned.
  bool SeekTo(std::uint64_t offset, std::uint64_t time_us);

  Reader(Reader&& other) noexcept;

 private:
  bool ReadHeader();
  // Reads exactly `size` bytes, which start at byte `at` of the file; false
  // with the state set when fewer remain.
  bool Take(std::uint8_t* into, std::size_t size, bool end_allowed, std::uint64_t at);
  bool Fail(Status status, std::string message);

  std::FILE* file_ = nullptr;
  std::string name_;
  Status status_ = Status::kOk;
  std::string error_;
  Header header_;
  std::uint64_t offset_ = 0;
  std::uint64_t last_time_ = 0;
  std::uint16_t version_ = 0;
  bool skip_damaged_ = false;
  std::uint64_t skipped_ = 0;
  std::uint64_t first_skipped_at_ = 0;
  std::vector<std::uint8_t> raw_;  // the record being read, head to checksum
};

// Appends to a recording, one write(2) per record and no buffering of our
// own, so a crash of the process loses nothing already recorded and a crash
// of the machine at most what the kernel had not yet written. A record that
// does not fit completely stops the recording (the file then ends in a
// truncated record, which readers report). May be called from any thread.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates or empties `path` and writes the header. The file is locked for
  // as long as it is open, so two stations of one machine never record into
  // the same file. False with `error` set (the path and the reason).
  bool Open(const std::string& path, const Header& header, std::string& error);
  bool IsOpen() const;
  // Syncs and closes; later records are dropped.
  void Close();

  // Records delivered packet bytes / a call, stamped now. False once the
  // recording has stopped (a failed write; LastError tells why).
  bool Packet(std::span<const std::uint8_t> bytes);
  bool CallMade(const Call& call);
  std::string LastError() const;

 private:
  bool Append(Kind kind, std::span<const std::uint8_t> bytes);

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::int64_t start_ns_ = 0;  // monotonic
  std::uint64_t last_time_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace zebreplay
