"""Typed packets in Python: the value from the packet itself through the
provider's packet info, or read back from the library's text; the payload's
bytes, the arrival time; the package as pip and mypy see it."""

import datetime
import math
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

import telquin
from telquin import ByRef, VT_ARRAY, VT_I4, VT_UI1, _com
from conftest import BIN, ROOT

TEMPERATURE, DOOR, WEAK = 0x0A01, 0x0A02, 0x0A03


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
    assert type(packet.typed_value) is type(typed)
    if code in (5, 6):
        assert len(packet.value) == 117, "the library's padded text stays"


def test_the_packet_info_answers_only_while_an_event_is_raised(provider):
    info = _com.query_interface(provider.dispatch.pointer,
                                telquin.GUID.parse("{7FF3462A-36A2-4E7B-8114-9D0531196D6E}"))
    try:
        import ctypes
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
])
def test_value_texts_read_back_typed(text, data_type, value):
    kind, typed, raw = telquin.read_value(text)
    assert (kind, typed) == (data_type, value)
    if data_type in ("string", "binary"):
        assert raw == text.rstrip("\0").encode("cp1252")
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
