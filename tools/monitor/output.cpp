// Writing the monitor's output.
#include "tools/monitor/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace monitor {

// Writes the buffer out from a running offset; a state other than kOpen is final.
Output::State Output::Flush() {
  std::size_t done = 0;
  while (state_ == State::kOpen && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EPIPE) {
      // Reached because main ignores SIGPIPE, whose default action would end the process first.
      state_ = State::kReaderGone;
    } else {
      state_ = State::kFailed;
      error_ = n < 0 ? std::strerror(errno) : "nothing was written";
    }
  }
  // Cleared after a failure too, so unwritten bytes are dropped, not retried.
  buffer_.clear();
  return state_;
}

}  // namespace monitor
