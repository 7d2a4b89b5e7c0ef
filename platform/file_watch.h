#pragma once
// A file watched for changes (inotify on its folder): an edit, a
// replacement by rename as editors save, a deletion or a creation calls
// `changed` once things settle, on the GLib context of the thread that made
// the watch, when that thread next processes its messages.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class FileWatch {
 public:
  FileWatch(const std::string& path, std::function<void()> changed);
  ~FileWatch();  // no call after it returns
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
