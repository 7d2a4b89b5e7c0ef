#include "platform/file_watch.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace platform {

namespace {

// An editor's save is several events (write, rename, attributes): one call
// after they settle.
constexpr guint kSettleMs = 200;

}  // namespace

// An inotify descriptor on the watching thread's own context: no thread of
// its own (GIO's file monitor keeps one for the process's life, which a
// forked child, a sanitizer's death test, sees as leaked). The folder is
// watched, so a file replaced by rename, deleted or created is seen too.
struct FileWatch::State {
  std::function<void()> changed;
  std::string name;  // the file's name within its folder
  int fd = -1;
  GSource* events = nullptr;  // the descriptor's source
  GSource* settle = nullptr;  // attached while a call is due
  GMainContext* context = nullptr;
};

namespace {

gboolean Settled(gpointer data) {
  auto* state = static_cast<FileWatch::State*>(data);
  g_source_unref(state->settle);
  state->settle = nullptr;
  state->changed();
  return G_SOURCE_REMOVE;
}

// Reads what inotify has; a change to the file (re)starts the wait for
// things to settle.
gboolean Readable(gint fd, GIOCondition, gpointer data) {
  auto* state = static_cast<FileWatch::State*>(data);
  alignas(inotify_event) char buffer[4096];
  bool ours = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && state->name == event->name) ours = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!ours) return G_SOURCE_CONTINUE;
  if (state->settle) {
    g_source_destroy(state->settle);
    g_source_unref(state->settle);
  }
  state->settle = g_timeout_source_new(kSettleMs);
  g_source_set_callback(state->settle, &Settled, state, nullptr);
  g_source_attach(state->settle, state->context);
  return G_SOURCE_CONTINUE;
}

}  // namespace

FileWatch::FileWatch(const std::string& path, std::function<void()> changed) : state_(new State) {
  state_->changed = std::move(changed);
  state_->context = g_main_context_ref_thread_default();
  const std::filesystem::path file = std::filesystem::absolute(path);
  state_->name = file.filename().string();
  state_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->fd < 0) return;
  const std::string folder = file.parent_path().string();
  if (inotify_add_watch(state_->fd, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
    return;  // a folder that cannot be watched: edits are seen at the next start
  }
  state_->events = g_unix_fd_source_new(state_->fd, G_IO_IN);
  g_source_set_callback(state_->events, G_SOURCE_FUNC(Readable), state_.get(), nullptr);
  g_source_attach(state_->events, state_->context);
}

FileWatch::~FileWatch() {
  for (GSource* source : {state_->events, state_->settle}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (state_->fd >= 0) ::close(state_->fd);
  g_main_context_unref(state_->context);
}

}  // namespace platform
