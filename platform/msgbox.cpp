/*
 * Routes each message box to one process-wide handler, or to standard error when none is
 * installed; a mutex guards the swap and the copy.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex handler_mutex;
MessageBoxHandler& installed() {
  static MessageBoxHandler handler;
  return handler;
}

int WriteToStandardError(const std::string& text, const std::string& title, unsigned) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  return IDOK;
}

}  // namespace

int MessageBox(const std::string& text, const std::string& title, unsigned style) {
  MessageBoxHandler handler;
  {
    // Only the copy is made under the lock, so a handler may itself call MessageBox or
    // SetMessageBoxHandler without deadlock.
    std::lock_guard lock(handler_mutex);
    handler = installed();
  }
  return handler ? handler(text, title, style) : WriteToStandardError(text, title, style);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard lock(handler_mutex);
  MessageBoxHandler previous = std::move(installed());
  installed() = std::move(handler);
  return previous;
}

}  // namespace platform
