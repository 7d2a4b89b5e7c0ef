#pragma once
// Posting work to a thread's message queue (its GLib main context), for
// tests that make something happen while a call waits and processes
// messages, as a packet or a click would.
#include <glib.h>

#include <functional>
#include <utility>

namespace testsupport {

// The calling thread's context, with a reference the caller must drop
// (g_main_context_unref).
inline GMainContext* ThreadContext() { return g_main_context_ref_thread_default(); }

// Runs fn on the thread that owns ctx, the next time it processes messages.
inline void PostToContext(GMainContext* ctx, std::function<void()> fn) {
  // An attached idle source always runs later, on the thread iterating ctx;
  // g_main_context_invoke would run it at once when it could take the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, ctx);
  g_source_unref(source);
}

}  // namespace testsupport
