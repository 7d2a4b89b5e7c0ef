#include "platform/messages.h"

#include <glib.h>

namespace platform {

void ProcessPendingMessages() {
  GMainContext* ctx = g_main_context_ref_thread_default();
  // Everything pending, but never for long: under a flood something is always
  // pending, and the caller's own timers, signals and stop requests must get
  // their turn. The clock is read every few iterations, so a thread that is
  // merely preempted still handles a handful of messages per call.
  constexpr int kIterationsPerLook = 16;
  const gint64 deadline = g_get_monotonic_time() + kPendingMessagesBudgetUs;
  for (int i = 1; g_main_context_pending(ctx); ++i) {
    g_main_context_iteration(ctx, FALSE);
    if (i % kIterationsPerLook == 0 && g_get_monotonic_time() >= deadline) break;
  }
  g_main_context_unref(ctx);
}

}  // namespace platform

namespace platform {

void WaitForMessages(int timeout_ms) {
  GMainContext* ctx = g_main_context_ref_thread_default();
  GSource* timeout = g_timeout_source_new(static_cast<guint>(timeout_ms < 0 ? 0 : timeout_ms));
  g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr,
                        nullptr);
  g_source_attach(timeout, ctx);
  g_main_context_iteration(ctx, TRUE);
  ProcessPendingMessages();
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_main_context_unref(ctx);
}

}  // namespace platform
