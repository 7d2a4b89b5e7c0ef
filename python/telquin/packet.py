"""A packet as Python sees it: the eight cells PacketArrived reports (the
value as the library's text) and, read from that text, the typed value, its
data type and the payload's bytes, with the time it arrived.

The event carries the library's value text, not the packet's data type, so
the type is read back from the text: the library writes numbers in fixed
formats (the three integer types alike), and a string or binary payload as
one code-page character per byte, padded with zero bytes to 117 characters.
The same rules as telquin-monitor's records."""

from __future__ import annotations

import datetime
import math
import re
from typing import NamedTuple, Optional, Tuple, Union

#: What `Packet.typed_value` holds for each `Packet.data_type`.
DATA_TYPES = ("none", "integer", "float", "string", "binary")

TypedValue = Union[None, int, float, str, bytes]

_INTEGER = re.compile(r"-?[0-9]+")
# DT_INT32 from 1E+07 on, in single precision: 1.234568E+07.
_EXPONENT = re.compile(r"-?[0-9]([.,][0-9]+)?E[+-][0-9]{2}")
# DT_FLOAT: seven significant digits with the user's decimal separator;
# 1234567. keeps its separator.
_FLOAT = re.compile(r"-?[0-9]+[.,][0-9]*")
_SPECIAL = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
# Bytes of a text payload: printable in the code page, tab and line breaks.
_CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\x81\x8d\x8f\x90\x9d]")


def _code_page_bytes(text: str) -> bytes:
    """The bytes behind the library's text: one Windows-1252 byte a character
    (its five unassigned bytes read as the C1 controls of the same value)."""
    out = bytearray()
    for c in text:
        code = ord(c)
        if code < 0x100 and (code < 0x80 or code >= 0xA0 or code in (0x81, 0x8D, 0x8F, 0x90, 0x9D)):
            out.append(code)
        else:
            try:
                out += c.encode("cp1252")
            except UnicodeEncodeError:
                out += b"?"
    return bytes(out)


def read_value(text: str) -> Tuple[str, TypedValue, Optional[bytes]]:
    """(data type, typed value, payload bytes) of a value text; the payload
    bytes are there for string and binary payloads, without their padding."""
    if text == "":
        return "none", None, None
    if len(text) <= 24:
        if _INTEGER.fullmatch(text):
            return "integer", int(text), None
        if _EXPONENT.fullmatch(text):
            return "integer", int(float(text.replace(",", "."))), None
        if _FLOAT.fullmatch(text):
            return "float", float(text.replace(",", ".").rstrip(".")), None
        if text in _SPECIAL:
            return "float", _SPECIAL[text], None
    payload = text.rstrip("\0")
    raw = _code_page_bytes(payload)
    if _CONTROL.search(raw):
        return "binary", raw, raw
    return "string", payload, raw


class Packet(NamedTuple):
    """One Data Provider packet. The first eight fields are PacketArrived's
    cells as the contract has them (`value` the library's text: a string or
    binary payload padded to 117 characters); then what the value is."""

    base_station: int
    tag: int
    value: str
    status: int
    rssi: int
    cv: int
    batt_low: bool
    error: bool
    #: when the packet arrived, an aware datetime in local time
    time: Optional[datetime.datetime] = None
    #: "none", "integer", "float", "string" or "binary"
    data_type: str = "none"
    #: a number, the text without padding, the payload's bytes, or None
    typed_value: TypedValue = None
    #: the payload's bytes (string and binary payloads), without padding
    raw: Optional[bytes] = None

    @classmethod
    def arrived(cls, base_station: int, tag: int, value: str, status: int, rssi: int, cv: int,
                batt_low: bool, error: bool, time: Optional[datetime.datetime] = None) -> "Packet":
        """The packet of PacketArrived's eight cells, stamped now unless `time` is given."""
        data_type, typed, raw = read_value(value)
        if time is None:
            time = datetime.datetime.now().astimezone()
        return cls(base_station, tag, value, status, rssi, cv, batt_low, error, time, data_type, typed, raw)
