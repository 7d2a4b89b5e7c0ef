"""Telquin from Python: a pure-Python automation client of the Telquin COM
server, on ctypes.

    import telquin
    with telquin.Provider() as p:
        print(p.version, p.channel)
        for packet in p.packets(seconds=5):
            print(packet)

`Provider` is the idiomatic layer; `create(progid)` gives the late-bound
object itself, whose members are called by name through IDispatch
(`ByRef(value, VT_...)` passes an argument the member may change).
Failures raise `ComError` with the HRESULT, description and source the
server reported; a closed provider raises `ClosedError` (a ValueError).
Packets the driver lost are told: `PacketsLostWarning` once per gap, the
gap on the packet after it (`Packet.lost_before`), and the totals by cause
in `Provider.losses`.
What a tag means comes from the tag catalogue the provider holds (the
station's, under the file TELQUIN_CATALOGUE names): `Packet.name`,
`Packet.unit` and `Packet.scaled` (value * Scale + Offset), the whole
`Meaning` from `Provider.meaning(tag)`; the alarms it raises are
`Provider.alarms()` (active now) and `Provider.alarm_changes()` (raised and
cleared since the last call).
"""

from ._com import (ComError, GUID, VT_ARRAY, VT_BOOL, VT_BSTR, VT_I2, VT_I4, VT_R4, VT_R8,
                   VT_UI1, VT_VARIANT)
from .dispatch import ByRef, Dispatch
from .meaning import ALARM_KINDS, Alarm, Meaning
from .provider import (CLSID, PROGID, ClosedError, Losses, NoBaseStationError, OutOfRangeError, Packet, PacketsLostWarning,
                       Provider, RemoteError)
from .packet import (DATA_TYPES, TEXT_DATA_TYPES, TEXT_ENCODINGS, DecodedPacket, decode_packet, decode_value,
                     Single, read_value, value_text)
from . import mainloop

#: The release of this package, the library and the programs (their
#: --version); `Provider.version` is the library's interface version (2.1),
#: which changes only when the interface does.
__version__ = "3.5.0"

DT_NONE, DT_UINT8, DT_UINT16, DT_INT32, DT_FLOAT, DT_STRING, DT_BINARY = range(7)
DT_INTERFACE = 255
RT_ACK, RT_NOBASE, RT_NORESPONSE, RT_NAK, RT_INVALID_DATA = range(5)


def create(cls: str = PROGID) -> Dispatch:
    """A late-bound object of a registered class (ProgID or class identifier)."""
    from . import _com
    return Dispatch(_com.create_instance(cls))


__all__ = ["Provider", "OutOfRangeError", "Packet", "Losses", "PacketsLostWarning", "Meaning", "Alarm", "ALARM_KINDS", "DATA_TYPES", "TEXT_DATA_TYPES", "TEXT_ENCODINGS", "DecodedPacket", "decode_packet",
           "decode_value", "read_value", "value_text", "Single", "__version__",
           "ComError", "ClosedError", "NoBaseStationError", "RemoteError", "ByRef",
           "Dispatch", "GUID", "create", "mainloop", "PROGID", "CLSID", "VT_ARRAY", "VT_BOOL",
           "VT_BSTR", "VT_I2", "VT_I4", "VT_R4", "VT_R8", "VT_UI1", "VT_VARIANT"]
