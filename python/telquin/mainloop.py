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


def process_pending():
    """Dispatches everything pending on the default context, without blocking."""
    while _glib.g_main_context_iteration(None, 0):
        pass


def run(seconds, until=None):
    """Runs the context for `seconds` (at least one pass), or until `until()`
    answers true."""
    deadline = time.monotonic() + max(0.0, seconds)
    while True:
        process_pending()
        if until is not None and until():
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        time.sleep(min(_IDLE, left))
