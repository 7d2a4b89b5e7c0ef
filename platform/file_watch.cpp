#include "platform/file_watch.h"

#include <gio/gio.h>

namespace platform {

namespace {

// An editor's save is several events (write, rename, attributes): one call
// after they settle.
constexpr guint kSettleMs = 200;

}  // namespace

struct FileWatch::State {
  std::function<void()> changed;
  GFileMonitor* monitor = nullptr;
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

// Each event starts the wait for things to settle afresh.
void Changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  auto* state = static_cast<FileWatch::State*>(data);
  if (state->settle) {
    g_source_destroy(state->settle);
    g_source_unref(state->settle);
  }
  state->settle = g_timeout_source_new(kSettleMs);
  g_source_set_callback(state->settle, &Settled, state, nullptr);
  g_source_attach(state->settle, state->context);
}

}  // namespace

FileWatch::FileWatch(const std::string& path, std::function<void()> changed) : state_(new State) {
  state_->changed = std::move(changed);
  state_->context = g_main_context_ref_thread_default();
  GFile* file = g_file_new_for_path(path.c_str());
  state_->monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(file);
  if (!state_->monitor) return;
  g_signal_connect(state_->monitor, "changed", G_CALLBACK(&Changed), state_.get());
}

FileWatch::~FileWatch() {
  if (state_->monitor) {
    g_signal_handlers_disconnect_matched(state_->monitor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, state_.get());
    g_file_monitor_cancel(state_->monitor);
    g_object_unref(state_->monitor);
  }
  if (state_->settle) {
    g_source_destroy(state_->settle);
    g_source_unref(state_->settle);
  }
  g_main_context_unref(state_->context);
}

}  // namespace platform
