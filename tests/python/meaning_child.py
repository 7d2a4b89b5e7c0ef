"""Run by test_meaning.py in a process of its own: a provider on the recording
driver with the catalogue file TELQUIN_CATALOGUE names, steps the test gives
(packets delivered with their station times, the file rewritten or deleted),
and what the client made of them printed as JSON. The steps come as
JSON on stdin, where a megabyte fits.

The process's first provider imports the driver the loader finds (the
simulated one, made absent here); the one under test runs its private copy
of the system folder's driver, the recording driver."""

import ctypes
import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import telquin  # noqa: E402


def replace(path, data):
    # Replaced by rename, as editors save.
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def settle(provider, changed, seconds):
    """Processes messages until `changed()` or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not changed():
        provider.pump(0.02)


def main():
    steps = json.load(sys.stdin)
    path = os.environ["TELQUIN_CATALOGUE"]
    hub = ctypes.CDLL(os.path.join(os.environ["TELQUIN_LIBRARY_DIR"], "libzebrechub.so"))
    hub.zebrec_deliver.restype = ctypes.c_int
    hub.zebrec_deliver.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int64,
                                   ctypes.POINTER(ctypes.c_uint64), ctypes.c_int32]
    first = telquin.create()
    first.Initialise(0, 0)
    out = []
    with telquin.Provider() as provider:
        for step in steps:
            what = step[0]
            if what == "packet":
                data = bytes.fromhex(step[1])
                assert hub.zebrec_deliver(data, len(data), step[2], None, 0) == 0
                packet = next(provider.packets(seconds=5, count=1))
                out.append({"tag": packet.tag, "name": packet.name, "unit": packet.unit,
                            "number": packet.number, "scaled": packet.scaled, "shown": packet.shown,
                            "meaning": None if packet.meaning is None else packet.meaning._asdict()})
            elif what == "changes":
                out.append([[a.tag, a.kind, a.raised, a.time.isoformat(), a.value]
                            for a in provider.alarm_changes()])
            elif what == "active":
                out.append([[a.tag, a.kind, a.raised, a.value] for a in provider.alarms()])
            elif what == "write":
                before = provider.catalogue_text
                replace(path, bytes.fromhex(step[1]))
                settle(provider, lambda: provider.catalogue_text != before, step[2])
                out.append(provider.catalogue_text)
            elif what == "delete":
                os.remove(path)
                settle(provider, lambda: False, step[1])
                out.append(provider.catalogue_text)
            elif what == "meaning":
                meaning = provider.meaning(step[1])
                out.append(None if meaning is None else meaning._asdict())
    first.Terminate()
    first.release()
    print(json.dumps(out))


main()
