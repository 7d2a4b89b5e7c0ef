"""A packet as Python sees it: the eight cells PacketArrived reports (the
value as the library's text) and the typed value, its data type and the
payload's bytes, with the time it arrived.

The typed value comes from the packet itself where the provider offers it
(its packet info, asked while the event is raised): the data type as sent
and exactly the value bytes. A server without it leaves only the text, from
which the type is read back: the library writes numbers in fixed formats
(the three integer types alike, DT_INT32 in single precision), and a string
or binary payload as one code-page character per byte, padded with zero
bytes to 117 characters, where a payload of four bytes or fewer runs on
into the signal and CV bytes after it. The same rules as telquin-monitor's
records."""

from __future__ import annotations

import datetime
import math
import re
import struct
from typing import NamedTuple, Optional, Tuple, Union

#: The names of `Packet.data_type`, by Data_Type value (DT_NONE to DT_BINARY):
#: the enumeration's names in lower case without "DT_".
DATA_TYPES = ("none", "uint8", "uint16", "int32", "float", "string", "binary")
#: What a value read from its text alone is named: the integer types alike.
TEXT_DATA_TYPES = ("none", "integer", "float", "string", "binary")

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


def _from_code_page(raw: bytes) -> str:
    """Characters of Windows-1252 bytes; its five unassigned bytes read as
    the C1 controls of the same value, as the library reads them."""
    return "".join(chr(b) if b in (0x81, 0x8D, 0x8F, 0x90, 0x9D) else bytes([b]).decode("cp1252")
                   for b in raw) if any(b >= 0x80 for b in raw) else raw.decode("ascii")


_NUMBERS = {1: ">B", 2: ">H", 3: ">i", 4: ">f"}


def decode_value(data_type: int, value: bytes) -> Tuple[str, TypedValue, Optional[bytes]]:
    """(data type name, typed value, payload bytes) of a packet's data type
    (0 to 6) and its value bytes as sent. A numeric value of another size
    than its type's has none, as the library gives it no text."""
    name = DATA_TYPES[data_type]
    if data_type in _NUMBERS:
        layout = _NUMBERS[data_type]
        if len(value) != struct.calcsize(layout):
            return name, None, None
        return name, struct.unpack(layout, value)[0], None
    if data_type == 5:
        return name, _from_code_page(value), bytes(value)
    if data_type == 6:
        return name, bytes(value), bytes(value)
    return name, None, None


def read_value(text: str) -> Tuple[str, TypedValue, Optional[bytes]]:
    """(data type, typed value, payload bytes) of a value text alone; the
    payload bytes are there for string and binary payloads, without their
    padding. The data type is one of TEXT_DATA_TYPES."""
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
    cells as the library raises them (`value` the library's text: a string or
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
    #: one of DATA_TYPES ("uint8", "float", ...); from a server without
    #: packet info one of TEXT_DATA_TYPES ("integer" for the three integer types)
    data_type: str = "none"
    #: a number, the text without padding, the payload's bytes, or None
    typed_value: TypedValue = None
    #: the payload's bytes (string and binary payloads), exactly as sent
    raw: Optional[bytes] = None

    @classmethod
    def arrived(cls, base_station: int, tag: int, value: str, status: int, rssi: int, cv: int,
                batt_low: bool, error: bool, time: Optional[datetime.datetime] = None,
                payload: Optional[Tuple[int, bytes]] = None) -> "Packet":
        """The packet of PacketArrived's eight cells, stamped now unless `time`
        is given; typed from `payload`, (data type, value bytes) as sent, when
        the provider gave it, else from the value text."""
        if payload is not None and 0 <= payload[0] < len(DATA_TYPES):
            data_type, typed, raw = decode_value(*payload)
        else:
            data_type, typed, raw = read_value(value)
        if time is None:
            time = datetime.datetime.now().astimezone()
        return cls(base_station, tag, value, status, rssi, cv, batt_low, error, time, data_type, typed, raw)
