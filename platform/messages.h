#pragma once
// The thread's message queue is its GLib main context; Qt's event loop runs on
// the same context, so processing it here lets timers, clicks and packets run.

typedef struct _GMainContext GMainContext;

namespace platform {

// Dispatches what is pending on the calling thread's context, without
// blocking: returns when nothing is pending, or after about
// kPendingMessagesBudgetUs when something always is (a flood), so that the
// caller's loop goes on.
inline constexpr long kPendingMessagesBudgetUs = 5000;
void ProcessPendingMessages();

}  // namespace platform

namespace platform {

// Waits until something on the calling thread's context is dispatched or
// timeout_ms pass, dispatching what arrives; for waits that must keep the
// thread responsive without spinning.
void WaitForMessages(int timeout_ms);

}  // namespace platform
