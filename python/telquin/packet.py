"""A packet as Python sees it: the eight cells PacketArrived reports (the
value as the library's text) and the typed value, its data type and the
payload's bytes, with the station's time and the time it arrived.

The typed value comes from the packet itself where the provider offers it
(its packet info, asked while the event is raised): the received bytes, read
by decode_packet as every other consumer reads them. A server without it
leaves only the text, from which the type is read back: the library writes
numbers in fixed formats (the three integer types alike, DT_INT32 in single
precision), and a string or binary payload as one code-page character per
byte, padded with zero bytes to 117 characters, where a payload of four
bytes or fewer runs on into the signal and CV bytes after it."""

from __future__ import annotations

import datetime
import fractions
import math
import os
import re
import struct
from decimal import Decimal
from typing import NamedTuple, Optional, Tuple, Union

from .meaning import Meaning, scaled as _scaled

#: The data types by Data_Type value (DT_NONE to DT_BINARY): the name
#: (the enumeration's in lower case without "DT_") and, for a number, the
#: layout of its value bytes (high byte first). Strings and binary payloads
#: take any number of bytes.
_DATA_TYPES: Tuple[Tuple[str, Optional[str]], ...] = (
    ("none", None),
    ("uint8", ">B"),
    ("uint16", ">H"),
    ("int32", ">i"),
    ("float", ">f"),
    ("string", None),
    ("binary", None),
)
#: The names of `Packet.data_type`, by Data_Type value.
DATA_TYPES = tuple(name for name, _ in _DATA_TYPES)
#: What a value read from its text alone is named: the integer types alike.
TEXT_DATA_TYPES = ("none", "integer", "float", "string", "binary")

TypedValue = Union[None, int, float, str, bytes]

#: The environment variable that picks how a string's bytes become text, and
#: its values: the library's code page (the default), or UTF-8 for devices
#: that send it (a byte that is not UTF-8 becomes U+FFFD).
TEXT_ENCODING_VARIABLE = "TELQUIN_TEXT_ENCODING"
TEXT_ENCODINGS = ("cp1252", "utf-8")


def text_encoding(encoding: Optional[str] = None) -> str:
    """`encoding`, or else TELQUIN_TEXT_ENCODING's value (cp1252 when unset
    or empty), checked: ValueError names the variable and the values it
    takes, since a misspelt one would otherwise garble every text quietly."""
    given = encoding if encoding is not None else os.environ.get(TEXT_ENCODING_VARIABLE, "")
    chosen = given.strip().lower() or TEXT_ENCODINGS[0]
    if chosen not in TEXT_ENCODINGS:
        raise ValueError(f"{TEXT_ENCODING_VARIABLE}={given!r}: the text encoding is one of "
                         + ", ".join(TEXT_ENCODINGS))
    return chosen


# ---- the value text read back ----

_INTEGER = re.compile(r"-?[0-9]+")
# DT_INT32 from 1E+07 on, in single precision: 1.234568E+07.
_EXPONENT = re.compile(r"-?[0-9]([.,][0-9]+)?E[+-][0-9]{2}")
# DT_FLOAT: seven significant digits with the user's decimal separator;
# 1234567. keeps its separator.
_FLOAT = re.compile(r"-?[0-9]+[.,][0-9]*")
_SPECIAL = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
# Bytes of a text payload: printable in the code page, tab and line breaks.
_CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\x81\x8d\x8f\x90\x9d]")
# The five bytes Windows-1252 leaves unassigned, which the library reads as
# the C1 controls of the same value.
_UNASSIGNED = (0x81, 0x8D, 0x8F, 0x90, 0x9D)


def _code_page_bytes(text: str) -> bytes:
    """The bytes behind the library's text: one Windows-1252 byte a character."""
    out = bytearray()
    for c in text:
        code = ord(c)
        if code < 0x100 and (code < 0x80 or code >= 0xA0 or code in _UNASSIGNED):
            out.append(code)
        else:
            try:
                out += c.encode("cp1252")
            except UnicodeEncodeError:
                out += b"?"
    return bytes(out)


def _from_code_page(raw: bytes) -> str:
    """Characters of Windows-1252 bytes, as the library reads them."""
    if all(b < 0x80 for b in raw):
        return raw.decode("ascii")
    return "".join(chr(b) if b in _UNASSIGNED else bytes([b]).decode("cp1252") for b in raw)


def _text_of(raw: bytes, encoding: Optional[str]) -> str:
    if text_encoding(encoding) == "utf-8":
        return raw.decode("utf-8", errors="replace")
    return _from_code_page(raw)


class Single(float):
    """A single-precision value as a float that prints as the monitor prints
    it: the shortest text that reads back as the same single (4.9987316,
    not the double's 4.99873161315918). Arithmetic gives plain floats."""

    __slots__ = ()

    def __repr__(self) -> str:
        return single_text(self)

    __str__ = __repr__


def decode_value(data_type: int, value: bytes,
                 encoding: Optional[str] = None) -> Tuple[str, TypedValue, Optional[bytes]]:
    """(data type name, typed value, payload bytes) of a packet's data type
    (0 to 6) and its value bytes as sent. A numeric value of another size
    than its type's has none, as the library gives it no text. A string's
    text follows `encoding` (None: TELQUIN_TEXT_ENCODING)."""
    name, layout = _DATA_TYPES[data_type]
    if layout is not None:
        if len(value) != struct.calcsize(layout):
            return name, None, None
        number = struct.unpack(layout, value)[0]
        return name, Single(number) if name == "float" else number, None
    if name == "string":
        return name, _text_of(bytes(value), encoding), bytes(value)
    if name == "binary":
        return name, bytes(value), bytes(value)
    return name, None, None


def read_value(text: str, encoding: Optional[str] = None) -> Tuple[str, TypedValue, Optional[bytes]]:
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
    if text_encoding(encoding) == "utf-8":
        payload = raw.decode("utf-8", errors="replace")
    return "string", payload, raw


# ---- the value as the monitor prints it ----

def _single(x: float) -> float:
    return float(struct.unpack(">f", struct.pack(">f", x))[0])


def _shortest_digits(x: float) -> Tuple[str, int]:
    """The fewest significant digits that read back as the positive single
    `x` (the nearest such decimal where there are two), and the decimal
    exponent of the first: 17.730047 is ("17730047", 1). Exact arithmetic:
    a decimal reads back when it lies between the midpoints to the
    neighbouring singles, on a midpoint only when the single's mantissa is
    even (reading rounds half to even)."""
    bits = struct.unpack(">I", struct.pack(">f", x))[0]
    exact = fractions.Fraction(x)
    below = fractions.Fraction(struct.unpack(">f", struct.pack(">I", bits - 1))[0])
    # Above the largest single lies infinity; its gap is the one below.
    above = (fractions.Fraction(struct.unpack(">f", struct.pack(">I", bits + 1))[0])
             if bits + 1 < 0x7F800000 else 2 * exact - below)
    low, high = (below + exact) / 2, (exact + above) / 2
    even = bits % 2 == 0

    def reads_back(d: fractions.Fraction) -> bool:
        return low < d < high or (even and (d == low or d == high))

    exponent = Decimal(x).adjusted()
    for digits in range(1, 10):
        scale = fractions.Fraction(10) ** (exponent - digits + 1)
        floor = math.floor(exact / scale)
        fitting = [n for n in (floor, floor + 1) if reads_back(n * scale)]
        if fitting:
            best = min(fitting, key=lambda n: (abs(n * scale - exact), n % 2))
            text = str(best)
            # 9.99 rounded up to 10: one more integer digit.
            return text.rstrip("0") or "0", exponent + len(text) - digits
    raise AssertionError("a single always reads back from nine digits")


def single_text(x: float) -> str:
    """A single as the monitor prints it: the shortest text that reads back
    as the same single, in plain or exponent notation, whichever is shorter
    (plain on a tie): 1.5, 17.730047, 1e-05, 3e+09; nan, inf, -inf."""
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(_single(x))
    if x == 0:
        return sign + "0"
    digits, exponent = _shortest_digits(x)
    n = len(digits)
    if exponent >= n - 1:
        plain = digits + "0" * (exponent - n + 1)
    elif exponent >= 0:
        plain = digits[:exponent + 1] + "." + digits[exponent + 1:]
    else:
        plain = "0." + "0" * (-exponent - 1) + digits
    scientific = (digits[0] + ("." + digits[1:] if n > 1 else "")
                  + "e" + ("-" if exponent < 0 else "+") + f"{abs(exponent):02d}")
    return sign + (plain if len(plain) <= len(scientific) else scientific)


def value_text(typed: TypedValue) -> str:
    """A typed value as the monitor prints it: an integer in decimal, a
    float by single_text, a string's text, a binary payload's bytes in
    upper-case hex, "" for no value."""
    if typed is None:
        return ""
    if isinstance(typed, bytes):
        return typed.hex().upper()
    if isinstance(typed, float):
        return single_text(typed)
    return str(typed)


def _number(typed: TypedValue) -> Union[None, int, float]:
    return typed if isinstance(typed, (int, float)) else None


# ---- the received packet ----

#: The reception buffer: the received bytes from index 0, zero beyond them.
RECEPTION_BUFFER_BYTES = 129


class DecodedPacket(NamedTuple):
    """A received packet as every consumer reads it (decode_packet)."""

    station: int
    tag: int
    status: int
    battery_low: bool
    error: bool
    #: one of DATA_TYPES
    data_type: str
    #: a number, a string's text, a binary payload's bytes, or None
    typed_value: TypedValue
    #: the payload's bytes (string and binary payloads), exactly as sent
    raw: Optional[bytes]
    #: the signal byte, signed, minus 45; None when the packet does not carry it
    rssi: Optional[int]
    #: the CV (bits 0-6); None when the packet does not carry it
    link_quality: Optional[int]

    @property
    def text(self) -> str:
        """The typed value as the monitor prints it (value_text)."""
        return value_text(self.typed_value)

    @property
    def number(self) -> Union[None, int, float]:
        """The typed value where it is a number, else None."""
        return _number(self.typed_value)


# The received bytes, indexed as the reception buffer:
#
#   0-1   not read
#   2     base station address
#   3     kind in bits 0-4 (3), battery low bit 6, error bit 7
#   4-5   data tag, high byte first
#   6     status
#   7     data type in bits 0-3
#   8...  value: Length - 12 bytes
#   then  four bytes; the signal (index 12) and CV (index 13) are read at
#         those fixed indices, which a value of more than four or five
#         bytes covers and a packet of 12 or 13 bytes ends before: then the
#         packet carries no signal or no CV.
_STATION, _KIND, _TAG, _STATUS, _TYPE, _VALUE, _SIGNAL, _CV = 2, 3, 4, 6, 7, 8, 12, 13
_TRAILER = 4


def _fields_absent_under(value_bytes: int, length: int) -> Tuple[bool, bool]:
    """(signal absent, CV absent) in a packet of `length` bytes whose value
    has `value_bytes`: covered by the value, or past the packet's end."""
    def absent(index: int) -> bool:
        return _VALUE + value_bytes > index or index >= length
    return absent(_SIGNAL), absent(_CV)


def decode_packet(packet: bytes, encoding: Optional[str] = None) -> DecodedPacket:
    """The fields of a received packet: its bytes from index 0 of the
    reception buffer, as many as were received (the packet's Length). A
    string's text follows `encoding` (None: TELQUIN_TEXT_ENCODING).
    ValueError for what the library raises no event for: more bytes than
    the reception buffer holds, another kind of packet, data types 7-15."""
    if len(packet) > RECEPTION_BUFFER_BYTES:
        raise ValueError(f"{len(packet)} bytes: the reception buffer holds {RECEPTION_BUFFER_BYTES}")
    buffer = bytes(packet).ljust(RECEPTION_BUFFER_BYTES, b"\0")
    kind = buffer[_KIND]
    if kind & 0x1F != 3:
        raise ValueError(f"packet kind {kind & 0x1F}: not a Data Provider packet")
    code = buffer[_TYPE] & 0x0F
    if code >= len(_DATA_TYPES):
        raise ValueError(f"data type {code}: no value is raised for it")
    value = bytes(packet[_VALUE:max(_VALUE, len(packet) - _TRAILER)])
    data_type, typed, raw = decode_value(code, value, encoding)
    no_signal, no_cv = _fields_absent_under(len(value), len(packet))
    signal = buffer[_SIGNAL] - 256 if buffer[_SIGNAL] >= 128 else buffer[_SIGNAL]
    return DecodedPacket(station=buffer[_STATION], tag=buffer[_TAG] << 8 | buffer[_TAG + 1],
                         status=buffer[_STATUS], battery_low=bool(kind & 0x40), error=bool(kind & 0x80),
                         data_type=data_type, typed_value=typed, raw=raw,
                         rssi=None if no_signal else signal - 45,
                         link_quality=None if no_cv else buffer[_CV] & 0x7F)


class Losses(NamedTuple):
    """What the driver did not deliver, by cause: packets dropped because
    this client fell behind (its queue was full), missed in an outage and
    older than the station keeps, missing by sequence number; messages
    refused as malformed or forged; packets a remote station lost itself."""

    queue_full: int = 0
    station_buffer: int = 0
    gap: int = 0
    malformed: int = 0
    forged: int = 0
    at_station: int = 0

    @property
    def packets(self) -> int:
        """The packets lost: every cause but the refused messages."""
        return self.queue_full + self.station_buffer + self.gap + self.at_station

    def __str__(self) -> str:
        told = ", ".join(f"{count} {name}" for name, count in zip(self._fields, self) if count)
        return told or "nothing lost"


class Packet(NamedTuple):
    """One Data Provider packet. The first eight fields are PacketArrived's
    cells as the library raises them (`value` the library's text: a string
    or binary payload padded to 117 characters; `rssi` and `cv` read at
    their fixed indices even where the value covers them); then what the
    value is, and the signal and link quality only where the packet has
    them."""

    base_station: int
    tag: int
    value: str
    status: int
    rssi: int
    cv: int
    batt_low: bool
    error: bool
    #: the station's time where the provider tells it, else the arrival;
    #: an aware datetime in local time
    time: Optional[datetime.datetime] = None
    #: one of DATA_TYPES ("uint8", "float", ...); from a server without
    #: packet info one of TEXT_DATA_TYPES ("integer" for the three integer types)
    data_type: str = "none"
    #: a number, a string's text (by TELQUIN_TEXT_ENCODING), the payload's
    #: bytes, or None
    typed_value: TypedValue = None
    #: the payload's bytes (string and binary payloads), exactly as sent
    raw: Optional[bytes] = None
    #: when the packet reached this client, an aware datetime in local time
    arrival: Optional[datetime.datetime] = None
    #: the RSSI, None where the packet does not carry the signal byte
    signal_strength: Optional[int] = None
    #: the CV, None where the packet does not carry it
    link_quality: Optional[int] = None
    #: the packets the driver lost right before this one (the gap since the
    #: previous packet), None when it lost none or does not tell
    lost_before: Optional[Losses] = None
    #: what the tag meant when the packet arrived, by the catalogue in
    #: force; None for a tag the catalogue has no entry for, or a provider
    #: without one
    meaning: Optional[Meaning] = None
    #: the value as shown: the number times the tag's Scale plus its Offset
    #: (the number itself as a float when neither is given); None for a
    #: value that is no number and for a tag the catalogue has no entry for
    scaled: Optional[float] = None

    @property
    def name(self) -> Optional[str]:
        """The tag's name by the catalogue ("Tank level"), or None."""
        return None if self.meaning is None else self.meaning.name

    @property
    def unit(self) -> Optional[str]:
        """The unit of the scaled value by the catalogue ("m"), or None."""
        return None if self.meaning is None else self.meaning.unit

    @property
    def shown(self) -> str:
        """The value as a user reads it: the scaled value in the tag's
        places with its unit ("4.51 m") where the catalogue names the tag
        and the value is a number, else the typed value's text."""
        number, meaning = self.number, self.meaning
        if meaning is None or number is None:
            return self.text
        if meaning.places is None and meaning.scale is None and meaning.offset is None:
            # Unscaled: the value's own text, a float's in its own precision.
            return meaning.with_unit(self.text)
        return meaning.text(number)

    @property
    def text(self) -> str:
        """The typed value as the monitor prints it (value_text)."""
        return value_text(self.typed_value)

    @property
    def number(self) -> Union[None, int, float]:
        """The typed value where it is a number, else None."""
        return _number(self.typed_value)

    @classmethod
    def arrived(cls, base_station: int, tag: int, value: str, status: int, rssi: int, cv: int,
                batt_low: bool, error: bool, time: Optional[datetime.datetime] = None,
                payload: Optional[Tuple[int, bytes]] = None, packet: Optional[bytes] = None,
                arrival: Optional[datetime.datetime] = None,
                encoding: Optional[str] = None, lost_before: Optional[Losses] = None,
                meaning: Optional[Meaning] = None) -> "Packet":
        """The packet of PacketArrived's eight cells, arrived at `arrival`
        (default now), from the station at `time` (default its arrival).
        Typed from `packet`, the received bytes, when the provider gave
        them; else from `payload`, (data type, value bytes) as sent; else
        from the value text, where the signal and CV stay as the cells
        have them, since the text cannot tell what its value covers.
        `meaning` is the tag's by the catalogue in force, by which the value
        is scaled."""
        signal_strength: Optional[int] = rssi
        link_quality: Optional[int] = cv
        if packet is not None:
            fields = decode_packet(packet, encoding)
            data_type, typed, raw = fields.data_type, fields.typed_value, fields.raw
            no_signal, no_cv = fields.rssi is None, fields.link_quality is None
        elif payload is not None and 0 <= payload[0] < len(DATA_TYPES):
            data_type, typed, raw = decode_value(payload[0], payload[1], encoding)
            no_signal, no_cv = _fields_absent_under(len(payload[1]), _VALUE + len(payload[1]) + _TRAILER)
        else:
            data_type, typed, raw = read_value(value, encoding)
            no_signal = no_cv = False
        if no_signal:
            signal_strength = None
        if no_cv:
            link_quality = None
        if arrival is None:
            arrival = datetime.datetime.now().astimezone()
        return cls(base_station, tag, value, status, rssi, cv, batt_low, error,
                   time if time is not None else arrival,
                   data_type, typed, raw, arrival, signal_strength, link_quality, lost_before,
                   meaning, _scaled(meaning, typed))
