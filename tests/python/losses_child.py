"""Run by test_losses.py in a process of its own: a provider on the recording
driver, packets delivered to it with the station times and losses the test
gives, and what the client made of them printed as JSON.

The process's first provider imports the driver the loader finds (the
simulated one, made absent here); the one under test runs its private copy
of the system folder's driver, the recording driver."""

import ctypes
import json
import os
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import telquin  # noqa: E402


def main():
    deliveries = json.loads(sys.argv[1])
    # "error": the warning made an error, as a strict user does.
    strict = sys.argv[2:] == ["error"]
    hub = ctypes.CDLL(os.path.join(os.environ["TELQUIN_LIBRARY_DIR"], "libzebrechub.so"))
    hub.zebrec_deliver.restype = ctypes.c_int
    hub.zebrec_deliver.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int64,
                                   ctypes.POINTER(ctypes.c_uint64), ctypes.c_int32]
    first = telquin.create()
    first.Initialise(0, 0)
    out = {"packets": [], "warnings": [], "raised": []}
    with telquin.Provider() as provider, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if strict else "always")
        out["before"] = list(provider.losses)
        for packet_hex, station_ns, lost in deliveries:
            data = bytes.fromhex(packet_hex)
            counts = (ctypes.c_uint64 * 6)(*(lost or [0] * 6))
            assert hub.zebrec_deliver(data, len(data), station_ns, counts, 6) == 0
            try:
                taken = list(provider.packets(seconds=5, count=1))
            except telquin.PacketsLostWarning as error:
                out["raised"].append(str(error))
                taken = list(provider.packets(seconds=5, count=1))
            for packet in taken:
                out["packets"].append({
                    "time": packet.time.isoformat(),
                    "lost_before": None if packet.lost_before is None else packet.lost_before._asdict()})
        for warning in caught:
            w = warning.message
            out["warnings"].append({
                "category": warning.category.__name__,
                "text": str(w),
                "losses": w.losses._asdict(),
                "since": None if w.since is None else w.since.isoformat(),
                "until": w.until.isoformat(),
            })
        totals = provider.losses
        out["losses"] = totals._asdict()
        out["packets_lost"] = totals.packets
    first.Terminate()
    first.release()
    print(json.dumps(out))


main()
