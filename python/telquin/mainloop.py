"""The thread's GLib main context, which carries the library's packets and
timers: running it is what the library calls processing the thread's
messages."""

import ctypes
import time

_glib = ctypes.CDLL("libglib-2.0.so.0")
_glib.g_main_context_iteration.restype = ctypes.c_int
_glib.g_main_context_iteration.argtypes = [ctypes.c_void_p, ctypes.c_int]

# How long to rest between looks at the context when nothing is pending.
_IDLE = 0.005
# The longest one pass over the context may take: under a flood something is
# always pending, and the caller's deadline, Ctrl-C and a sink's error must
# still get their turn.
BUDGET = 0.005
_PASSES_PER_LOOK = 16


def process_pending(until=None):
    """Dispatches what is pending on the default context, without blocking:
    returns when nothing is, after about BUDGET seconds when something always
    is, or as soon as `until()` answers true. True when it stopped with
    messages perhaps still pending."""
    deadline = time.monotonic() + BUDGET
    passes = 0
    while _glib.g_main_context_iteration(None, 0):
        passes += 1
        if until is not None and until():
            return True
        # Every few passes, so that a merely preempted thread still does some work.
        if passes % _PASSES_PER_LOOK == 0 and time.monotonic() >= deadline:
            return True
    return False


def run(seconds, until=None):
    """Runs the context for `seconds` (at least one pass), or until `until()`
    answers true."""
    deadline = time.monotonic() + max(0.0, seconds)
    while True:
        busy = process_pending(until)
        if until is not None and until():
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        if not busy:
            time.sleep(min(_IDLE, left))
