#pragma once
// Where the records go: a file descriptor, written in whole buffers.
//
// Policy: records collect in a buffer that is written at the end of each
// round of message processing (and whenever it passes 64 KB), so a reader
// sees every packet within one round and a flood costs few system calls. A
// reader that goes away ends the output quietly, as Ctrl-C does; any other
// failed write (a full disk) is an error the caller reports.
#include <string>

namespace monitor {

class Output {
 public:
  enum class State { kOpen, kReaderGone, kFailed };

  explicit Output(int fd) : fd_(fd) {}

  // The buffer to append to; Flush writes it.
  std::string& Buffer() { return buffer_; }
  // Writes the buffer if it is large; call after each record.
  void MaybeFlush() {
    if (buffer_.size() >= kFlushSize) Flush();
  }
  // Writes the whole buffer (retrying short writes and interruptions); the
  // state says how it went. Once not open, nothing more is written.
  State Flush();

  State state() const { return state_; }
  // The failure, as strerror says it, once the state is kFailed.
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kFlushSize = 64 * 1024;
  int fd_;
  std::string buffer_;
  State state_ = State::kOpen;
  std::string error_;
};

}  // namespace monitor
