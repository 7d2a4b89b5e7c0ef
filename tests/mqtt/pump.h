#pragma once
// Runs a GLib context until a condition holds or a generous timeout passes.
#include <glib.h>

#include <chrono>
#include <functional>

namespace brokertest {

inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000,
                      GMainContext* context = nullptr) {
  if (!context) context = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A tick that wakes the blocking iteration, so the condition is looked at
  // even when nothing is delivered.
  GSource* tick = g_timeout_source_new(20);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    ok = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return ok;
}

}  // namespace brokertest
