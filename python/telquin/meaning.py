"""What a data tag means and the alarms it raises, as the provider tells
them: the tag catalogue in force (the station's, under the client's own file
named by TELQUIN_CATALOGUE) and the one alarm engine every client shares.

Nothing here reads a catalogue file or judges a limit: the provider does
both, once for every client, and this module only reads its fixed layouts
(`TelquinMeaning`, 448 bytes; `TelquinAlarm`, 32 bytes) and turns them into
Python values."""

from __future__ import annotations

import ctypes
import datetime
import math
from typing import NamedTuple, Optional, Union

#: Alarm kinds by their number in the provider's alarms.
ALARM_KINDS = ("high", "low", "stale", "battery", "error")

# Which fields a TelquinMeaning carries: bits of its `present`.
_NAME, _UNIT, _SCALE, _OFFSET, _PLACES, _DEVICE_CLASS = 1, 2, 4, 8, 16, 32
_LOW, _HIGH, _HYSTERESIS, _STALE_SECONDS, _DEVICE = 64, 128, 256, 512, 1024


class TelquinMeaning(ctypes.Structure):
    """A tag's meaning as the provider lays it out; texts are UTF-8 and
    zero-terminated."""

    _fields_ = [("present", ctypes.c_uint32), ("places", ctypes.c_int32), ("device", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("scale", ctypes.c_double), ("offset", ctypes.c_double),
                ("low", ctypes.c_double), ("high", ctypes.c_double), ("hysteresis", ctypes.c_double),
                ("stale_seconds", ctypes.c_double), ("name", ctypes.c_char * 256),
                ("unit", ctypes.c_char * 64), ("device_class", ctypes.c_char * 64)]


class TelquinAlarm(ctypes.Structure):
    """An alarm change, or an active alarm, as the provider lays it out."""

    _fields_ = [("tag", ctypes.c_int32), ("kind", ctypes.c_int32), ("raised", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("time_ns", ctypes.c_int64), ("value", ctypes.c_double)]


# A wrong layout would read every field after the first mistake as garbage.
assert ctypes.sizeof(TelquinMeaning) == 448
assert ctypes.sizeof(TelquinAlarm) == 32


class Meaning(NamedTuple):
    """What a data tag means; None for each key the catalogue does not give."""

    name: Optional[str] = None
    unit: Optional[str] = None
    #: the shown value is value * scale + offset
    scale: Optional[float] = None
    offset: Optional[float] = None
    #: decimal places to show, 0 to 9
    places: Optional[int] = None
    #: Home Assistant's device class
    device_class: Optional[str] = None
    #: alarm limits on the shown value, and how far back inside a limit the
    #: value must come before its alarm clears
    low: Optional[float] = None
    high: Optional[float] = None
    hysteresis: Optional[float] = None
    #: a tag silent this long is stale (an alarm)
    stale_seconds: Optional[float] = None
    #: the 24-bit ID of the device that sends the tag
    device: Optional[int] = None

    def shown(self, number: Union[int, float]) -> float:
        """A raw number as shown: number * Scale + Offset, exactly as every
        other client computes it (Scale 1 and Offset 0 when not given)."""
        scale = 1.0 if self.scale is None else self.scale
        offset = 0.0 if self.offset is None else self.offset
        return float(number) * scale + offset

    def text(self, number: Union[int, float]) -> str:
        """A raw number as shown, in the tag's places, with its unit:
        "4.51 m". Without Places, the shortest text that reads back as the
        shown value (an integer unscaled stays an integer)."""
        value = self.shown(number)
        if not math.isfinite(value):
            shown = str(value)
        elif self.places is not None:
            shown = f"{value:.{self.places}f}"
        elif self.scale is None and self.offset is None and isinstance(number, int):
            shown = str(number)
        else:
            shown = repr(value)
        return self.with_unit(shown)

    def with_unit(self, text: str) -> str:
        """A value's text followed by the unit, where there is one."""
        return f"{text} {self.unit}" if self.unit else text

    @classmethod
    def from_layout(cls, layout: TelquinMeaning) -> "Meaning":
        """The meaning the provider's fixed layout carries."""
        present = layout.present

        def has(bit: int) -> bool:
            return bool(present & bit)

        def text(raw: bytes) -> str:
            return raw.decode("utf-8", errors="replace")

        return cls(name=text(layout.name) if has(_NAME) else None,
                   unit=text(layout.unit) if has(_UNIT) else None,
                   scale=layout.scale if has(_SCALE) else None,
                   offset=layout.offset if has(_OFFSET) else None,
                   places=layout.places if has(_PLACES) else None,
                   device_class=text(layout.device_class) if has(_DEVICE_CLASS) else None,
                   low=layout.low if has(_LOW) else None,
                   high=layout.high if has(_HIGH) else None,
                   hysteresis=layout.hysteresis if has(_HYSTERESIS) else None,
                   stale_seconds=layout.stale_seconds if has(_STALE_SECONDS) else None,
                   device=layout.device & 0xFFFFFF if has(_DEVICE) else None)


class Alarm(NamedTuple):
    """An alarm raised or cleared (`raised` False), or one active now."""

    tag: int
    #: one of ALARM_KINDS: "high", "low", "stale", "battery", "error"
    kind: str
    raised: bool
    #: the station's time of the packet that changed it (or of the check
    #: that found a tag silent); for an active alarm, since when. An aware
    #: datetime in local time
    time: datetime.datetime
    #: the shown value that passed a limit (high and low); None for the others
    value: Optional[float] = None

    def __str__(self) -> str:
        value = "" if self.value is None else f" at {self.value:g}"
        state = "raised" if self.raised else "cleared"
        return f"{self.tag:04X} {self.kind} {state}{value} ({self.time.isoformat()})"

    @classmethod
    def from_layout(cls, layout: TelquinAlarm) -> "Alarm":
        kind = ALARM_KINDS[layout.kind] if 0 <= layout.kind < len(ALARM_KINDS) else str(layout.kind)
        value = None if math.isnan(layout.value) else layout.value
        return cls(layout.tag, kind, bool(layout.raised), station_time(layout.time_ns), value)


def station_time(nanoseconds: int) -> datetime.datetime:
    """Nanoseconds since 1970 UTC as an aware datetime in local time, to the
    microsecond (a float would lose them)."""
    seconds, rest = divmod(nanoseconds, 1_000_000_000)
    utc = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return (utc + datetime.timedelta(microseconds=rest // 1000)).astimezone()


def scaled(meaning: Optional[Meaning], typed: object) -> Optional[float]:
    """A packet's value as shown by its tag's meaning: None for a tag the
    catalogue has no entry for, and for a value that is no number."""
    if meaning is None or isinstance(typed, bool) or not isinstance(typed, (int, float)):
        return None
    return meaning.shown(typed)


__all__ = ["Meaning", "Alarm", "ALARM_KINDS", "TelquinMeaning", "TelquinAlarm"]
