"""Typed packets in Python: the value read back from the library's text, the
payload's bytes, the arrival time; the package as pip and mypy see it."""

import datetime
import math
import pathlib
import shutil
import subprocess
import sys

import pytest

import telquin
from conftest import BIN, ROOT

TEMPERATURE, DOOR, WEAK = 0x0A01, 0x0A02, 0x0A03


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
        assert packet.data_type == "string" and len(packet.value) == 117, "the contract's text stays"
        assert packet.typed_value.startswith(("open", "closed"))
        assert packet.raw == packet.typed_value.encode("cp1252")
    for packet in tags[WEAK]:
        assert packet.data_type == "integer" and str(packet.typed_value) == packet.value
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
