"""Typed packets in Python: the value from the packet itself through the
provider's packet info, or read back from the library's text; the payload's
bytes, the station's time and the arrival, the text encoding; the package
as pip and mypy see it."""

import ctypes
import datetime
import math
import pathlib
import shutil
import struct
import subprocess
import sys
from ctypes import POINTER, c_int32, c_int64, c_uint8, c_void_p

import pytest

import telquin
from telquin import ByRef, VT_ARRAY, VT_I4, VT_UI1, _com
from conftest import BIN, ROOT

TEMPERATURE, DOOR, WEAK = 0x0A01, 0x0A02, 0x0A03
PACKET_INFO2 = "{A1A6921D-0829-4AB6-9157-261644482157}"


# (Data_Type value, value bytes as sent, data type name, typed value, raw)
PAYLOADS = [
    (0, b"", "none", None, None),
    (1, b"\xc8", "uint8", 200, None),
    (2, b"\x9c\x40", "uint16", 40000, None),
    (3, b"\xff\xff\xff\xfe", "int32", -2, None),
    (3, b"\x00\xbc\x61\x4e", "int32", 12345678, None),
    (4, b"\x3f\xc0\x00\x00", "float", 1.5, None),
    (4, b"\x42\xf6\xe9\x79", "float", struct.unpack(">f", b"\x42\xf6\xe9\x79")[0], None),
    (5, b"x", "string", "x", b"x"),
    (5, b"open", "string", "open", b"open"),
    (5, b"Gr\xfc\xdfe \x80", "string", "Grüße €", b"Gr\xfc\xdfe \x80"),
    (5, b"", "string", "", b""),
    (6, b"\x01\x00\xff\x00\x00", "binary", b"\x01\x00\xff\x00\x00", b"\x01\x00\xff\x00\x00"),
    # Another size than the type's: the library gives no text, so no value.
    (2, b"\x07", "uint16", None, None),
]


def received(tag, code, value):
    """A packet as the driver delivers it: three bytes (index 2 the base
    station), kind 3, the tag high byte first, status, data type, the value,
    then the signal and CV bytes and two more."""
    return bytes([0, 0, 1, 3, tag >> 8, tag & 0xFF, 0, code]) + value + bytes([0xF6, 0x50, 0, 0])


@pytest.mark.parametrize("code, value, data_type, typed, raw", PAYLOADS)
def test_packets_are_typed_exactly_from_the_packet_itself(provider, code, value, data_type, typed, raw):
    tag = 0x0E01
    data = received(tag, code, value)
    # In a zero-filled reception buffer, as the driver's callback hands it on.
    buffer = data.ljust(129, b"\0")
    provider.dispatch.TriggerEvent(ByRef(buffer, VT_ARRAY | VT_UI1), ByRef(len(data), VT_I4))
    (packet,) = list(provider.packets(seconds=0, tag=tag))
    assert (packet.data_type, packet.typed_value, packet.raw) == (data_type, typed, raw)
    # A single is a float that prints as the monitor prints it.
    assert type(packet.typed_value) is (telquin.Single if data_type == "float" else type(typed))
    if code in (5, 6):
        assert len(packet.value) == 117, "the library's padded text stays"


def test_the_packet_info_answers_only_while_an_event_is_raised(provider):
    info = _com.query_interface(provider.dispatch.pointer,
                                telquin.GUID.parse("{7FF3462A-36A2-4E7B-8114-9D0531196D6E}"))
    try:
        data_type, length = ctypes.c_uint8(), ctypes.c_int32()
        buffer = (ctypes.c_uint8 * 129)()
        hr = _com.call(info, 4, ctypes.byref(data_type), buffer, 129, ctypes.byref(length),
                       argtypes=(ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint8),
                                 ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)))
        assert _com.unsigned(hr) == _com.E_UNEXPECTED
    finally:
        _com.release(info)


@pytest.mark.parametrize("code, value, data_type, typed, raw", PAYLOADS)
def test_decode_value_types_value_bytes(code, value, data_type, typed, raw):
    assert telquin.decode_value(code, value) == (data_type, typed, raw)


@pytest.mark.parametrize("text, data_type, value", [
    ("", "none", None),
    ("200", "integer", 200),
    ("-2", "integer", -2),
    ("1.234568E+07", "integer", 12345680),
    ("1,234568E+07", "integer", 12345680),
    ("1.500000", "float", 1.5),
    ("1,50000", "float", 1.5),
    ("1234567.", "float", 1234567.0),
    ("-0.500000", "float", -0.5),
    ("Door open".ljust(117, "\0"), "string", "Door open"),
    ('a,"b"\nGrüße ÿ €'.ljust(117, "\0"), "string", 'a,"b"\nGrüße ÿ €'),
    ("\0ÿ\x01A".ljust(117, "\0"), "binary", b"\x00\xff\x01A"),
    # DEL, and a byte the code page leaves unassigned (read as U+0081), are no text.
    ("A\x7fB".ljust(117, "\0"), "binary", b"A\x7fB"),
    ("A\x81B".ljust(117, "\0"), "binary", b"A\x81B"),
])
def test_value_texts_read_back_typed(text, data_type, value):
    kind, typed, raw = telquin.read_value(text)
    assert (kind, typed) == (data_type, value)
    if data_type in ("string", "binary"):
        assert raw == (value if data_type == "binary" else text.rstrip("\0").encode("cp1252"))
    else:
        assert raw is None


def test_special_float_texts():
    assert math.isnan(telquin.read_value("NaN")[1])
    assert telquin.read_value("-Infinity") == ("float", -math.inf, None)


def test_packets_carry_their_typed_value_and_time(provider):
    before = datetime.datetime.now(datetime.timezone.utc)
    tags = {}
    for packet in provider.packets(seconds=1.0):
        tags.setdefault(packet.tag, []).append(packet)
    for packet in tags[TEMPERATURE]:
        assert packet.data_type == "float" and 0 <= packet.typed_value <= 100
        assert packet.typed_value == pytest.approx(float(packet.value.replace(",", ".")))
    for packet in tags[DOOR]:
        assert packet.data_type == "string" and len(packet.value) == 117, "the library's padded text stays"
        assert packet.typed_value in ("open", "closed"), "four bytes, and not the two after them"
        assert packet.raw == packet.typed_value.encode("cp1252")
    for packet in tags[WEAK]:
        assert packet.data_type == "uint8" and str(packet.typed_value) == packet.value
    for packet in tags[TEMPERATURE] + tags[DOOR]:
        assert packet.time.tzinfo is not None
        assert abs((packet.time - before).total_seconds()) < 30


# ---- the station's time ----

def _query(provider, iid):
    try:
        return _com.query_interface(provider.dispatch.pointer, telquin.GUID.parse(iid))
    except telquin.ComError:
        return None


def test_the_station_time_answers_only_while_an_event_is_raised(provider):
    info = _query(provider, PACKET_INFO2)
    if info is None:
        pytest.skip("the library answers no QueryInterface for IID_ITelquinPacketInfo2 (no station time)")
    try:
        time = c_int64(1)
        hr = _com.call(info, 5, ctypes.byref(time), argtypes=(POINTER(c_int64),))
        assert _com.unsigned(hr) == _com.E_UNEXPECTED
    finally:
        _com.release(info)


def test_packets_from_the_network_carry_a_time_near_their_arrival(provider):
    packets = list(provider.packets(seconds=0.5))
    assert packets
    for packet in packets:
        assert packet.time.tzinfo is not None and packet.arrival.tzinfo is not None
        assert abs((packet.time - packet.arrival).total_seconds()) < 30
    if _query(provider, PACKET_INFO2) is None:
        assert all(p.time == p.arrival for p in packets), "no station clock: the arrival"


class FakePacketInfo:
    """A packet info of the second version in ctypes: hands out the bytes it
    is given and answers CurrentStationTime with a set result, so that the
    client's reading of the station's clock is tried whatever library runs."""

    def __init__(self):
        self.packet, self.result, self.time = b"", _com.S_OK, 0
        refused = signed(_com.E_NOTIMPL)
        unknown = ctypes.CFUNCTYPE(c_int32, c_void_p)
        self._slots = [
            ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_void_p)(lambda this, iid, out: refused),
            unknown(lambda this: 1), unknown(lambda this: 1),
            ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(c_uint8), c_int32, POINTER(c_int32))(self._packet),
            ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_void_p, c_int32, c_void_p)(
                lambda *args: refused),
            ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(c_int64))(self._time),
        ]
        self._vtable = (c_void_p * len(self._slots))(*(ctypes.cast(s, c_void_p) for s in self._slots))
        self._object = c_void_p(ctypes.addressof(self._vtable))
        self.pointer = ctypes.addressof(self._object)

    def _packet(self, this, buffer, size, length):
        ctypes.memmove(buffer, self.packet, len(self.packet))
        length[0] = len(self.packet)
        return _com.S_OK

    def _time(self, this, time):
        time[0] = self.time
        return signed(self.result)


def signed(hresult):
    """An HRESULT as the 32-bit signed number a callback returns."""
    return hresult - (1 << 32) if hresult >= 1 << 31 else hresult


@pytest.fixture
def station_clock(provider):
    """The provider asking a FakePacketInfo for each packet; then as it was.
    The fake has the second version's methods, not the losses after them."""
    fake, held = FakePacketInfo(), provider._held
    saved = held.packet_info, held.station_clock, held.losses
    held.packet_info, held.station_clock, held.losses = fake.pointer, True, False
    try:
        yield provider, fake
    finally:
        held.packet_info, held.station_clock, held.losses = saved


UTC = datetime.timezone.utc


@pytest.mark.parametrize("result, nanoseconds, time", [
    (_com.S_OK, 1_700_000_000_123_456_789, datetime.datetime(2023, 11, 14, 22, 13, 20, 123456, UTC)),
    (_com.S_OK, -1_000, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, UTC)),
    (_com.S_FALSE, 0, None),
    (_com.E_UNEXPECTED, 0, None),
])
def test_the_station_time_is_the_packets_time_where_the_station_tells_it(station_clock, result, nanoseconds,
                                                                          time):
    provider, fake = station_clock
    fake.packet = bytes.fromhex("00 00 01 03 12 34 00 04 3F C0 00 00 F6 05 00 00")
    fake.result, fake.time = result, nanoseconds
    buffer = fake.packet.ljust(129, b"\0")
    provider.dispatch.TriggerEvent(ByRef(buffer, VT_ARRAY | VT_UI1), ByRef(len(fake.packet), VT_I4))
    (packet,) = list(provider.packets(seconds=0, tag=0x1234))
    assert packet.arrival.tzinfo is not None and packet.time.tzinfo is not None
    assert packet.time == (packet.arrival if time is None else time)
    assert (packet.typed_value, packet.signal_strength) == (1.5, -55), "the packet from the packet info"


# ---- the text encoding ----

GRUSS = bytes.fromhex("00 00 01 03 12 34 00 05 47 72 C3 BC C3 9F 65 20 E2 82 AC 00 00 00 00")


@pytest.mark.parametrize("setting, text", [
    (None, "GrÃ¼ÃŸe â‚¬"),
    ("", "GrÃ¼ÃŸe â‚¬"),
    ("cp1252", "GrÃ¼ÃŸe â‚¬"),
    ("utf-8", "Grüße €"),
    ("UTF-8", "Grüße €"),
])
def test_the_environment_picks_the_text_encoding(monkeypatch, setting, text):
    if setting is None:
        monkeypatch.delenv("TELQUIN_TEXT_ENCODING", raising=False)
    else:
        monkeypatch.setenv("TELQUIN_TEXT_ENCODING", setting)
    assert telquin.decode_packet(GRUSS).typed_value == text
    assert telquin.decode_value(5, GRUSS[8:-4]) == ("string", text, GRUSS[8:-4])
    with telquin.Provider() as provider:
        provider.dispatch.TriggerEvent(ByRef(GRUSS.ljust(129, b"\0"), VT_ARRAY | VT_UI1), ByRef(len(GRUSS), VT_I4))
        (packet,) = list(provider.packets(seconds=0, tag=0x1234))
    assert (packet.typed_value, packet.raw) == (text, GRUSS[8:-4])
    assert packet.value.startswith("GrÃ¼ÃŸe â‚¬"), "the library's text stays in its code page"


@pytest.mark.parametrize("setting", ["latin-1", "utf8 ", "cp-1252", "ascii"])
def test_another_text_encoding_is_refused_by_name(monkeypatch, setting):
    monkeypatch.setenv("TELQUIN_TEXT_ENCODING", setting)
    for attempt in (lambda: telquin.Provider(), lambda: telquin.decode_packet(GRUSS)):
        with pytest.raises(ValueError) as raised:
            attempt()
        message = str(raised.value)
        assert "TELQUIN_TEXT_ENCODING" in message and "cp1252" in message and "utf-8" in message


@pytest.mark.parametrize("channel", [0, 17, -1, 256])
def test_a_channel_outside_1_to_16_is_refused(provider, channel):
    with pytest.raises(ValueError):
        provider.channel = channel
    assert provider.channel == 1


def test_the_version_is_the_programs():
    out = subprocess.run([str(BIN / "telquin-monitor"), "--version"], capture_output=True, text=True,
                         check=True).stdout
    assert out.split() == ["telquin-monitor", telquin.__version__]


def test_pip_installs_the_package_offline_with_its_type_marker(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "target"
    result = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                             "--no-deps", "--target", str(target), str(source)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (target / "telquin" / "py.typed").exists()
    assert (target / "telquin" / "packet.py").exists()
    metadata = next(target.glob("telquin-*.dist-info"))
    assert metadata.name == f"telquin-{telquin.__version__}.dist-info"


def test_mypy_accepts_the_package():
    mypy = pytest.importorskip("mypy.api")
    out, err, status = mypy.run(["--config-file", str(ROOT / "python" / "pyproject.toml"),
                                 "--cache-dir", "/dev/null", str(ROOT / "python" / "telquin")])
    assert status == 0, out + err


@pytest.mark.parametrize("value, printed", [
    (b"\x40\x9f\xf5\x9c", "4.9987316"),   # the double would print 4.99873161315918
    (b"\x3d\xcc\xcc\xcd", "0.1"),
    (b"\xc2\xf6\xe9\x79", "-123.456"),
    (b"\x33\xd6\xbf\x95", "1e-07"),
    (b"\x7f\x80\x00\x00", "inf"),
])
def test_a_single_prints_as_its_shortest_text_and_counts_as_a_float(value, printed):
    _, typed, _ = telquin.decode_value(4, value)
    assert (str(typed), repr(typed), f"{typed}", str([typed])) == (printed, printed, printed, f"[{printed}]")
    assert typed == struct.unpack(">f", value)[0]
    assert isinstance(typed, float) and type(typed * 2) is float
