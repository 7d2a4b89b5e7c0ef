"""The idiomatic layer: a data provider as a Python object.

    with telquin.Provider() as p:
        for packet in p.packets(seconds=5):
            print(packet.tag, packet.value)
"""

from __future__ import annotations

import collections
import ctypes
import datetime
import math
import threading
import time
from typing import Any, Deque, Dict, Iterator, List, Optional, Union
import warnings
import weakref

from . import _com, mainloop
from ._com import GUID, ComError, VT_BSTR, VT_I4, VT_UI1
from .dispatch import ByRef, Connection, Dispatch, EventSink, from_variant
from .meaning import Alarm, Meaning, TelquinAlarm, TelquinMeaning, station_time
from .packet import RECEPTION_BUFFER_BYTES, Losses, Packet
from .packet import text_encoding as _text_encoding

PROGID = "Telquin.DataProvider"
CLSID = "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}"
# The event interface, and the identifiers it had in earlier versions.
EVENTS = GUID.parse("{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}")
EARLIER_EVENTS = [GUID.parse(text) for text in (
    "{5DC39CB0-ABF7-43A4-9C6D-A6A931A379E2}", "{284167B7-45AF-447A-A952-CD8F03823EBF}",
    "{B58192BB-2E31-4969-A16C-D83017C4D8B4}", "{AFB4D03F-D09A-4C10-B316-A951AE278873}",
    "{C046B995-C2B0-4A3D-B555-20CA671FCC10}")]
DISPID_PACKET_ARRIVED = 1
# The provider's packet info, beside the automation interface: while
# PacketArrived is raised, CurrentPacket (vtable slot 3, after IUnknown's
# three) gives the received bytes. Its second version adds the station's
# clock: CurrentStationTime (slot 5, after CurrentValue) answers the
# nanoseconds since 1970 UTC, or S_FALSE when the driver does not tell. Its
# third adds what was lost: CurrentLosses (slot 6), the packets lost right
# before the one being raised, S_OK when any were; Losses (slot 7), the
# totals at any time. Both fill counts by cause and tell how many causes the
# driver counts.
PACKET_INFO = GUID.parse("{7FF3462A-36A2-4E7B-8114-9D0531196D6E}")
PACKET_INFO2 = GUID.parse("{A1A6921D-0829-4AB6-9157-261644482157}")
PACKET_INFO3 = GUID.parse("{30F255FE-1EA2-4E4E-9538-B46390E75E67}")
_CURRENT_PACKET = 3
_CURRENT_STATION_TIME = 5
_CURRENT_LOSSES = 6
_LOSSES = 7
_LOSS_CAUSES = len(Losses._fields)
# What each tag means by the catalogue in force, and the alarms it raises:
# CatalogueVersion (slot 3), CatalogueText (4), TagMeaning (5),
# TakeAlarmChanges (6), ActiveAlarms (7). Alarms are kept from the first
# QueryInterface for it on, so a provider asks at once.
CATALOGUE = GUID.parse("{FB876C83-33A2-4FD5-8417-B70DCD0D6270}")
_VERSION, _TEXT, _TAG_MEANING, _TAKE_ALARM_CHANGES, _ACTIVE_ALARMS = 3, 4, 5, 6, 7
# Silent tags are found stale only when alarm changes are taken: at least
# this often while the provider's messages are processed.
_ALARM_CHECK_SECONDS = 1.0

RESPONSES = {0: "RT_ACK", 1: "RT_NOBASE", 2: "RT_NORESPONSE", 3: "RT_NAK", 4: "RT_INVALID_DATA"}


class NoBaseStationError(Exception):
    """Initialise could not open the base station; `result` is the driver's."""

    def __init__(self, result: int) -> None:
        self.result = result
        super().__init__(f"no base station (the driver's open result is {result})")


class PacketsLostWarning(UserWarning):
    """Packets were lost right before a packet that arrived: warned once per
    gap. `losses` counts them by cause; `since` is the station time of the
    packet before the gap (None before the first), `until` that of the
    packet after it."""

    def __init__(self, losses: Losses, since: Optional[datetime.datetime],
                 until: Optional[datetime.datetime]) -> None:
        self.losses, self.since, self.until = losses, since, until
        where = (f"between {since.isoformat()} and {until.isoformat()}" if since and until
                 else f"before {until.isoformat()}" if until else "before a packet")
        count = losses.packets
        super().__init__(f"lost {count} packet{'' if count == 1 else 's'} {where}: {losses}")


class ClosedError(ValueError):
    """A member of a provider that is closed: after close(), or after an open
    that failed."""

    def __init__(self):
        super().__init__("the provider is closed")


class _Catalogue:
    """The provider's catalogue interface, held by a provider: meanings
    cached by tag until the catalogue in force changes, alarm changes and
    active alarms. Used on the provider's thread."""

    # Alarm changes taken a call at a time; more are taken in turn.
    _BATCH = 256

    def __init__(self, interface: int) -> None:
        self.interface: Optional[int] = interface
        self._version: Optional[int] = None
        self._meanings: Dict[int, Optional[Meaning]] = {}
        self._layout = TelquinMeaning()
        self._changes = (TelquinAlarm * self._BATCH)()

    def release(self) -> None:
        if self.interface:
            _com.release(self.interface)
        self.interface = None

    def version(self) -> int:
        out = ctypes.c_uint32()
        _com.check(_com.call(self.interface, _VERSION, ctypes.byref(out),
                             argtypes=(ctypes.POINTER(ctypes.c_uint32),)), "CatalogueVersion")
        return out.value

    def _current(self) -> None:
        """Forgets the cached meanings when the catalogue in force changed."""
        version = self.version()
        if version != self._version:
            self._version = version
            self._meanings.clear()

    def meaning(self, tag: int) -> Optional[Meaning]:
        """What `tag` means, or None when the catalogue has no entry for it."""
        self._current()
        if tag in self._meanings:
            return self._meanings[tag]
        hr = _com.check(_com.call(self.interface, _TAG_MEANING, tag, ctypes.byref(self._layout),
                                  argtypes=(ctypes.c_int32, ctypes.POINTER(TelquinMeaning))), "TagMeaning")
        meaning = Meaning.from_layout(self._layout) if hr == _com.S_OK else None
        self._meanings[tag] = meaning
        return meaning

    def text(self) -> str:
        """The catalogue in force, in the catalogue file's form."""
        length = ctypes.c_int32()
        argtypes = (ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32))
        while True:
            _com.check(_com.call(self.interface, _TEXT, None, 0, ctypes.byref(length), argtypes=argtypes),
                       "CatalogueText")
            size = length.value
            buffer = ctypes.create_string_buffer(max(size, 1))
            hr = _com.check(_com.call(self.interface, _TEXT, buffer, size, ctypes.byref(length),
                                      argtypes=argtypes), "CatalogueText")
            # Changed between the two calls: asked again at its new length.
            if hr == _com.S_OK and length.value <= size:
                return buffer.raw[:length.value].decode("utf-8", errors="replace")

    def take_changes(self) -> List[Alarm]:
        """The alarm changes not taken yet, oldest first (silent tags are
        checked first)."""
        taken: List[Alarm] = []
        count = ctypes.c_int32()
        while True:
            _com.check(_com.call(self.interface, _TAKE_ALARM_CHANGES, self._changes, self._BATCH,
                                 ctypes.byref(count),
                                 argtypes=(ctypes.POINTER(TelquinAlarm), ctypes.c_int32,
                                           ctypes.POINTER(ctypes.c_int32))), "TakeAlarmChanges")
            taken.extend(Alarm.from_layout(self._changes[i]) for i in range(count.value))
            if count.value < self._BATCH:
                return taken

    def active(self) -> List[Alarm]:
        """The alarms active now, by tag."""
        count = ctypes.c_int32()
        argtypes = (ctypes.POINTER(TelquinAlarm), ctypes.c_int32, ctypes.POINTER(ctypes.c_int32))
        size = 64
        while True:
            alarms = (TelquinAlarm * size)()
            hr = _com.check(_com.call(self.interface, _ACTIVE_ALARMS, alarms, size, ctypes.byref(count),
                                      argtypes=argtypes), "ActiveAlarms")
            if hr == _com.S_OK:
                return [Alarm.from_layout(alarms[i]) for i in range(count.value)]
            size = max(count.value, size * 2)


class _Held:
    """What a provider holds of the server. Kept apart from the Provider so
    that a provider dropped without close() can still be closed (its driver
    copy removed) when it goes, or at the latest when Python exits."""

    def __init__(self, dispatch: Dispatch) -> None:
        self.dispatch = dispatch
        # The newest packet info the server answers; another build without
        # any leaves the values to be read from their texts.
        self.packet_info: Optional[int] = None
        self.station_clock = False
        self.losses = False
        for iid in (PACKET_INFO3, PACKET_INFO2, PACKET_INFO):
            try:
                self.packet_info = _com.query_interface(dispatch.pointer, iid)
            except ComError:
                continue
            self.station_clock = iid != PACKET_INFO
            self.losses = iid == PACKET_INFO3
            break
        # An older server without a catalogue leaves every meaning None.
        self.catalogue: Optional[_Catalogue] = None
        try:
            self.catalogue = _Catalogue(_com.query_interface(dispatch.pointer, CATALOGUE))
        except ComError:
            pass
        self.connection: Optional[Connection] = None
        self.open = False
        self.thread = threading.get_ident()

    def close(self):
        if self.dispatch is None:
            return
        try:
            if self.connection:
                self.connection.close()
                self.connection = None
            if self.open:
                self.open = False
                self.dispatch.Terminate()
        finally:
            if self.packet_info:
                _com.release(self.packet_info)
                self.packet_info = None
            if self.catalogue:
                self.catalogue.release()
                self.catalogue = None
            self.dispatch.release()
            self.dispatch = None
            _com.CoUninitialize()

    def close_if_on_its_thread(self):
        # A COM object is used on the thread that created it; one dropped on
        # another thread is left to the library's own clean-up.
        if threading.get_ident() == self.thread:
            self.close()


class RemoteError(Exception):
    """A remote device command answered something other than RT_ACK."""

    def __init__(self, response: int, command: str) -> None:
        self.response = response
        self.name = RESPONSES.get(response, str(response))
        super().__init__(f"{command}: the device answered {self.name}")


class Provider:
    """One base station connection: a Telquin.DataProvider created through
    COM (`cls` is its ProgID or class identifier), opened on `port` (0: USB)
    when entered as a context manager or by open(), terminated by close().

    Packets arrive while the thread's messages are processed: in packets(),
    pump(), and the waits of the provider's own members. Like every COM
    object here, a provider is used on the thread that created it. After
    close(), every member raises ClosedError; a provider dropped without
    close() is closed when it goes (at the latest when Python exits)."""

    def __init__(self, cls: str = PROGID, port: int = 0, baudrate: int = 0, base_station: int = 1,
                 keep: int = 10000, text_encoding: Optional[str] = None) -> None:
        self.port, self.baudrate, self.base_station = port, baudrate, base_station
        #: how a string's bytes become its typed value: "cp1252" or "utf-8";
        #: by default TELQUIN_TEXT_ENCODING's (ValueError for another value)
        self.text_encoding = _text_encoding(text_encoding)
        _com.CoInitialize(None)
        try:
            self._held = _Held(Dispatch(_com.create_instance(cls)))
        except BaseException:
            _com.CoUninitialize()
            raise
        weakref.finalize(self, self._held.close_if_on_its_thread)
        self._queue: Deque[Packet] = collections.deque(maxlen=keep)  # unread packets; the oldest go first
        self._sink = EventSink(self._event, [EVENTS] + EARLIER_EVENTS)
        self._packet_bytes = (ctypes.c_uint8 * RECEPTION_BUFFER_BYTES)()
        self._loss_counts = (ctypes.c_uint64 * _LOSS_CAUSES)()
        self._previous_time: Optional[datetime.datetime] = None  # where a gap begins
        # Alarm changes taken from the provider and not yet read; the oldest
        # go first, counted.
        self._alarm_queue: Deque[Alarm] = collections.deque(maxlen=keep)
        self._alarm_changes_dropped = 0
        self._alarms_checked = time.monotonic()

    @property
    def dispatch(self) -> Any:
        """The late-bound provider itself; None once closed."""
        return self._held.dispatch

    def _live(self) -> Any:
        if self._held.dispatch is None:
            raise ClosedError()
        return self._held.dispatch

    # ---- life ----

    def open(self) -> "Provider":
        """Connects to PacketArrived and opens the base station; a failed
        open closes the provider."""
        held = self._held
        self._live()
        if held.open:
            return self
        try:
            held.connection = Connection(held.dispatch.pointer, EVENTS, self._sink)
            # Terminated on failure too: Initialise may have registered the
            # provider before it failed.
            held.open = True
            result = held.dispatch.Initialise(self.port, self.baudrate)
        except BaseException:
            self.close()
            raise
        if result != 0:
            self.close()
            raise NoBaseStationError(result)
        return self

    def close(self) -> None:
        """Terminates the connection and releases the provider; idempotent.
        Ctrl-C pressed while it waits for the driver is raised here."""
        self._held.close()
        error = self._sink.error
        if error is not None and not isinstance(error, Exception):
            self._sink.error = None
            raise error

    def __enter__(self) -> "Provider":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- packets ----

    def _event(self, dispid: int, args: Any) -> bool:
        if dispid != DISPID_PACKET_ARRIVED:
            return False
        arrival = datetime.datetime.now().astimezone()
        station, tag, value, status, rssi, cv, batt_low, error = (from_variant(a) for a in args)
        lost = self._current_losses()
        catalogue = self._held.catalogue
        packet = Packet.arrived(station, tag, value, status, rssi, cv, batt_low, error,
                                time=self._station_time(), packet=self._packet(),
                                arrival=arrival, encoding=self.text_encoding, lost_before=lost,
                                meaning=catalogue.meaning(tag) if catalogue else None)
        self._queue.append(packet)
        # Taken after each packet, so that the provider's own bounded queue
        # of changes never overflows while this client reads.
        self._take_alarm_changes()
        since, self._previous_time = self._previous_time, packet.time
        if lost is not None:
            # Queued first: a filter that turns the warning into an error
            # raises it from the reader's call, and the packet is not lost too.
            warnings.warn(PacketsLostWarning(lost, since, packet.time))
        return True

    def _ask_losses(self, slot: int) -> Optional[Losses]:
        """The counts a loss method of the packet info fills, or None when
        it answers other than S_OK (nothing lost, or nothing counted)."""
        info = self._held.packet_info
        if not info or not self._held.losses:
            return None
        causes = ctypes.c_int32()
        hr = _com.call(info, slot, self._loss_counts, _LOSS_CAUSES, ctypes.byref(causes),
                       argtypes=(ctypes.POINTER(ctypes.c_uint64), ctypes.c_int32,
                                 ctypes.POINTER(ctypes.c_int32)))
        if hr != _com.S_OK:
            return None
        return Losses(*self._loss_counts)

    def _current_losses(self) -> Optional[Losses]:
        """The packets lost right before the one being raised, or None."""
        return self._ask_losses(_CURRENT_LOSSES)

    @property
    def losses(self) -> Losses:
        """Everything the driver lost since the station was opened, by cause
        (the packets after the last one delivered and the refused messages
        included); zeros when the provider or its driver does not count."""
        self._live()
        return self._ask_losses(_LOSSES) or Losses()

    def _packet(self) -> Optional[bytes]:
        """The received bytes of the packet being raised, or None."""
        info = self._held.packet_info
        if not info:
            return None
        length = ctypes.c_int32()
        hr = _com.call(info, _CURRENT_PACKET, self._packet_bytes, RECEPTION_BUFFER_BYTES,
                       ctypes.byref(length),
                       argtypes=(ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32,
                                 ctypes.POINTER(ctypes.c_int32)))
        if hr != _com.S_OK:
            return None
        return bytes(self._packet_bytes[:length.value])

    def _station_time(self) -> Optional[datetime.datetime]:
        """The station's time of the packet being raised, where the provider
        and its driver tell it; else None."""
        info = self._held.packet_info
        if not info or not self._held.station_clock:
            return None
        nanoseconds = ctypes.c_int64()
        hr = _com.call(info, _CURRENT_STATION_TIME, ctypes.byref(nanoseconds),
                       argtypes=(ctypes.POINTER(ctypes.c_int64),))
        if hr != _com.S_OK:
            return None
        return station_time(nanoseconds.value)

    # ---- what tags mean, and alarms ----

    def meaning(self, tag: int) -> Optional[Meaning]:
        """What a data tag means by the catalogue in force (name, unit,
        Scale and Offset, places, device class, limits, device), or None for
        a tag the catalogue has no entry for and with a server that has no
        catalogue."""
        if not 0 <= tag <= 0xFFFF:
            raise ValueError(f"a data tag is 0 to 0xFFFF, not {tag!r}")
        self._live()
        catalogue = self._held.catalogue
        return catalogue.meaning(tag) if catalogue else None

    @property
    def catalogue_text(self) -> Optional[str]:
        """The catalogue in force in the catalogue file's form (the
        station's under this client's own, key by key); None with a server
        that has no catalogue."""
        self._live()
        catalogue = self._held.catalogue
        return catalogue.text() if catalogue else None

    def alarms(self) -> List[Alarm]:
        """The alarms active now, by tag: each with the time it was raised;
        empty with a server that has no catalogue."""
        self._live()
        catalogue = self._held.catalogue
        return catalogue.active() if catalogue else []

    def alarm_changes(self) -> List[Alarm]:
        """The alarms raised and cleared since the last call, oldest first.
        They are taken from the provider as packets arrive, and at least
        once a second while packets() or pump() wait, when silent tags are
        found stale; calling this finds them too."""
        self._live()
        self._take_alarm_changes()
        changes = list(self._alarm_queue)
        self._alarm_queue.clear()
        return changes

    @property
    def alarm_changes_dropped(self) -> int:
        """Alarm changes dropped unread because more than `keep` waited."""
        return self._alarm_changes_dropped

    def _take_alarm_changes(self) -> None:
        catalogue = self._held.catalogue
        self._alarms_checked = time.monotonic()
        if not catalogue:
            return
        for change in catalogue.take_changes():
            if len(self._alarm_queue) == self._alarm_queue.maxlen:
                self._alarm_changes_dropped += 1
            self._alarm_queue.append(change)

    def _check_alarms(self) -> None:
        """Takes alarm changes when none were taken for about a second."""
        if time.monotonic() - self._alarms_checked >= _ALARM_CHECK_SECONDS:
            self._take_alarm_changes()

    def _raise_sink_error(self) -> None:
        if self._sink.error is not None:
            error, self._sink.error = self._sink.error, None
            raise error

    def _failed(self) -> bool:
        return self._sink.error is not None

    def pump(self, seconds: float = 0.0) -> None:
        """Processes the thread's messages for `seconds` (packets queue up).
        An exception raised in the event sink meanwhile (Ctrl-C too) ends the
        pump and is raised here."""
        seconds = _duration(seconds)
        self._live()
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            mainloop.run(min(left, _ALARM_CHECK_SECONDS), until=self._failed)
            self._raise_sink_error()
            self._live()
            self._check_alarms()
            if time.monotonic() >= deadline:
                return

    def packets(self, seconds: Optional[float] = None, count: Optional[int] = None,
                tag: Optional[int] = None) -> Iterator[Packet]:
        """Yields packets as they arrive, for `seconds` (None: no limit; 0:
        only those already waiting) or until `count` have been yielded; `tag`
        keeps one data tag's only. Packets not taken stay for the next call.
        An exception raised in the event sink (Ctrl-C too) is raised here."""
        if seconds is not None:
            seconds = _duration(seconds)
        self._live()
        return self._packets(seconds, count, tag)

    def _packets(self, seconds: Optional[float], count: Optional[int],
                 tag: Optional[int]) -> Iterator[Packet]:
        deadline = None if seconds is None else time.monotonic() + seconds
        given = 0
        arrived = lambda: bool(self._queue) or self._failed()  # noqa: E731
        while count is None or given < count:
            while self._queue and (count is None or given < count):
                packet = self._queue.popleft()
                if tag is None or packet.tag == tag:
                    given += 1
                    yield packet
                # A slow reader under a flood always finds packets waiting.
                if seconds and deadline is not None and time.monotonic() >= deadline:
                    return
            self._raise_sink_error()
            if count is not None and given >= count:
                return
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return
            self._live()  # closed by the reader meanwhile
            self._check_alarms()
            mainloop.run(0.05 if left is None else min(0.05, left), until=arrived)
            self._raise_sink_error()

    # ---- members ----

    @property
    def version(self) -> float:
        """The version of the library's DataProvider interface (2.1), as the
        library reports it; it changes when the interface does. The release
        of this package and of the programs is `telquin.__version__`."""
        return self._live().get("Version")

    @property
    def dll_version(self) -> float:
        """The version the base station's driver reports."""
        return self._live().get("DLLVersion")

    @property
    def channel(self) -> int:
        """The base station's radio channel."""
        return self._live().get("BaseStationChannel", self.base_station)

    @channel.setter
    def channel(self, value: int) -> None:
        # The base station ignores any other channel without a word.
        _whole("channel", value, 1, 16, "a radio channel")
        self._live().put("BaseStationChannel", self.base_station, value)

    @property
    def base_station_id(self) -> int:
        """The base station's 24-bit ID; NoBaseStationError when it does not
        answer (a remote station offline), never a made-up 0."""
        station_id = self._live().BaseStationID(self.base_station)
        if station_id <= 0:
            raise NoBaseStationError(station_id)
        return station_id

    def read(self, tag: int, timeout: int = 0) -> str:
        """The last value text of a data tag (ReadPacket)."""
        _whole("tag", tag, 0, 0xFFFF, "a data tag")
        _whole("timeout", timeout, 0, 2**31 - 1, "milliseconds")
        return self._live().get("ReadPacket", tag, timeout)

    def remote_read(self, id: int, param: int) -> str:
        """A remote device parameter's value text; RemoteError unless acknowledged."""
        _whole("id", id, 1, 0xFFFFFF, "a device ID")
        _whole("param", param, 0, 255, "a parameter number")
        value = ByRef("", VT_BSTR)
        response = self._live().RemoteRead(ByRef(self.base_station, VT_UI1), ByRef(id, VT_I4),
                                            ByRef(param, VT_UI1), value)
        if response != 0:
            raise RemoteError(response, f"RemoteRead of parameter {param} of device {id}")
        return value.value

    def remote_write(self, id: int, param: int, value: Union[int, float, str]) -> None:
        """Writes a remote device parameter; RemoteError unless acknowledged."""
        _whole("id", id, 1, 0xFFFFFF, "a device ID")
        _whole("param", param, 0, 255, "a parameter number")
        response = self._live().RemoteWrite(ByRef(self.base_station, VT_UI1), ByRef(id, VT_I4),
                                             ByRef(param, VT_UI1), ByRef(str(value), VT_BSTR))
        if response != 0:
            raise RemoteError(response, f"RemoteWrite of parameter {param} of device {id}")

    def sleep(self, tag: Optional[int] = None) -> None:
        """Sends the device of `tag` to sleep when its next packet arrives
        within 5 s; without a tag, every device heard in the next 5 s."""
        if tag is None:
            self._live().SleepBroadcastByDataTag()
        else:
            self._live().SleepByDataTag(_whole("tag", tag, 0, 0xFFFF, "a data tag"))

    def pause(self, tag: int) -> None:
        self._live().PauseByDataTag(_whole("tag", tag, 0, 0xFFFF, "a data tag"))

    def stay_awake(self) -> None:
        """Tells every device heard in the next 5 s to stay awake."""
        self._live().BroadcastStayAwake()

    def wake(self, id: Optional[int] = None) -> None:
        """Wakes one device by its ID, or broadcasts a wake to all."""
        if id is None:
            self._live().WakeBroadcast(self.base_station)
        else:
            self._live().WakeByID(self.base_station, _whole("id", id, 1, 0xFFFFFF, "a device ID"))

    def write(self, tag: int, value: Union[int, float, str], data_type: Optional[int] = None,
              status: int = 0) -> None:
        """Transmits a Data Provider packet: a number (WritePacketNumeric) or
        text (WritePacketString); `data_type` is a Data_Type value."""
        _whole("tag", tag, 0, 0xFFFF, "a data tag")
        _whole("status", status, 0, 255, "a status byte")
        if data_type is not None:
            _whole("data_type", data_type, 0, 255, "a Data_Type value")
        if isinstance(value, float) and not math.isfinite(value) and data_type not in (None, 4):
            raise ValueError(f"value {value!r} has no whole number for data type {data_type}")
        if isinstance(value, int) and not isinstance(value, bool) and not -2**31 <= value < 2**32:
            raise OutOfRangeError(f"value is a number a packet can carry (-2147483648 to 4294967295), not {value!r}")
        if isinstance(value, str) and len(value.encode("cp1252", errors="replace")) > _MOST_TEXT_BYTES:
            raise ValueError(f"value is a text of at most {_MOST_TEXT_BYTES} bytes, not {len(value)} characters")
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            self._live().WritePacketNumeric(self.base_station, tag, status, float(value),
                                             4 if data_type is None else data_type)
        else:
            self._live().WritePacketString(self.base_station, tag, status, str(value),
                                            5 if data_type is None else data_type)


class OutOfRangeError(ValueError, OverflowError):
    """An argument outside the range its parameter takes: a ValueError, and
    an OverflowError where the number is wider than the parameter."""


def _whole(name: str, value: Any, low: int, high: int, what: str) -> int:
    """`value` as a whole number from `low` to `high`; TypeError or ValueError
    naming the argument otherwise, before anything reaches the library."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is {what}, a whole number from {low} to {high}, not {value!r}")
    if not low <= value <= high:
        raise OutOfRangeError(f"{name} is {what}, {low} to {high}, not {value!r}")
    return value


# The longest text a packet carries: the reception buffer's 129 bytes less
# its header and trailer.
_MOST_TEXT_BYTES = 117


def _duration(seconds):
    """A number of seconds to wait: 0 or more (infinity waits for ever)."""
    seconds = float(seconds)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"a time in seconds must be 0 or more, not {seconds}")
    return seconds


__all__ = ["Provider", "OutOfRangeError", "Packet", "Losses", "Meaning", "Alarm", "PacketsLostWarning", "ClosedError", "NoBaseStationError", "RemoteError", "ComError",
           "PROGID", "CLSID"]
