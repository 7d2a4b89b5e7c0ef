"""What tags mean and the alarms they raise, as the Python client tells them:
name, unit and scaled value on each packet by the catalogue the provider
holds, alarm changes and active alarms from its one alarm engine. Packets go
through the recording driver with the station times each test gives
(meaning_child.py, in a process of its own, with its own catalogue file)."""

import datetime
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

import telquin
from conftest import BIN, ROOT

T0 = 1_650_000_000_000_000_000  # the station's clock, nanoseconds since 1970

TANK = """\
[00A1]
Name=Tank level
Unit=m
Scale=0.01
Places=2
Low=0.5
High=4.5
Hysteresis=0.05
"""

CATALOGUE = TANK + """\
[00A2]
Name=Walk
Unit=mm
[00A3]
Scale=2
Offset=-5
[00B1]
Name=Door
[00F1]
Name=Probe
Unit=K
Offset=273
Places=1
DeviceClass=temperature
Device=0x100F01
"""


def packet(tag, data_type, value, battery_low=False, error=False):
    """A Data Provider packet's received bytes, in hex: a value's bytes
    between the eight header bytes and four trailing ones (signal -50)."""
    kind = 3 | (0x40 if battery_low else 0) | (0x80 if error else 0)
    head = bytes([0, 0, 1, kind, tag >> 8, tag & 0xFF, 0, data_type])
    return (head + value + bytes([0, 0, 0, 0x05])).hex()


def uint16(tag, raw, **flags):
    return packet(tag, 2, struct.pack(">H", raw), **flags)


def at(ms):
    return T0 + ms * 1_000_000


def microseconds(iso):
    """An ISO time's microseconds since 1970."""
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (datetime.datetime.fromisoformat(iso) - epoch) // datetime.timedelta(microseconds=1)


def run(tmp_path, catalogue, steps):
    """Runs the steps in a child process on the recording driver, the
    catalogue file holding `catalogue` (None: no file); (what each step
    gave, the child's stderr)."""
    system = tmp_path / "root" / "system32"
    system.mkdir(parents=True)
    shutil.copy(BIN / "ZebDrvRecorder.dll", system / "ZebDrv.dll")
    path = tmp_path / "catalogue.ini"
    if catalogue is not None:
        path.write_bytes(catalogue.encode() if isinstance(catalogue, str) else catalogue)
    env = dict(os.environ, SystemRoot=str(tmp_path / "root"), ZEBDRV_USB_ABSENT="1",
               TELQUIN_CATALOGUE=str(path))
    result = subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("meaning_child.py"))],
                            input=json.dumps(steps), capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout), result.stderr


def write(text, seconds=5):
    """A step that replaces the catalogue file and waits (at most `seconds`)
    until the catalogue in force changes."""
    data = text.encode() if isinstance(text, str) else text
    return ["write", data.hex(), seconds]


# ---- name, unit and scaled value ----

# (case, packet, name, unit, scaled, shown)
READINGS = [
    ("a scaled reading", uint16(0x00A1, 1773), "Tank level", "m", 17.73, "17.73 m"),
    ("named without Scale or Offset: the number itself", packet(0x00A2, 3, struct.pack(">i", -250)),
     "Walk", "mm", -250.0, "-250 mm"),
    ("scaled and offset without a name", uint16(0x00A3, 100), None, None, 195.0, "195.0"),
    ("a float offset in its places", packet(0x00F1, 4, struct.pack(">f", 20.5)), "Probe", "K", 293.5,
     "293.5 K"),
    ("a string is named but not scaled", packet(0x00B1, 5, b"Door open"), "Door", None, None, "Door open"),
    ("a tag the catalogue does not name", uint16(0x00C1, 5), None, None, None, "5"),
]


def test_each_packet_carries_its_tags_name_unit_and_scaled_value(tmp_path):
    out, _ = run(tmp_path, CATALOGUE, [["packet", p, at(i)] for i, (_, p, *_) in enumerate(READINGS)])
    for (case, _, name, unit, scaled, shown), got in zip(READINGS, out):
        assert (got["name"], got["unit"], got["shown"]) == (name, unit, shown), case
        if scaled is None:
            assert got["scaled"] is None, case
        else:
            assert got["scaled"] == pytest.approx(scaled, rel=1e-12), case
    assert out[4]["meaning"] == {"name": "Door", "unit": None, "scale": None, "offset": None, "places": None,
                                 "device_class": None, "low": None, "high": None, "hysteresis": None,
                                 "stale_seconds": None, "device": None}
    assert out[5]["meaning"] is None


def test_the_whole_meaning_of_a_tag_and_the_catalogue_in_force(tmp_path):
    out, _ = run(tmp_path, CATALOGUE, [["meaning", 0x00F1], ["meaning", 0x00A1], ["meaning", 0x00C1]])
    probe, tank, unknown = out
    assert probe == {"name": "Probe", "unit": "K", "scale": None, "offset": 273.0, "places": 1,
                     "device_class": "temperature", "low": None, "high": None, "hysteresis": None,
                     "stale_seconds": None, "device": 0x100F01}
    assert (tank["scale"], tank["low"], tank["high"], tank["hysteresis"]) == (0.01, 0.5, 4.5, 0.05)
    assert unknown is None


# ---- alarms ----

def change(text):
    """"+high=4.51": raised (+) or cleared (-), the kind, the shown value."""
    kind, _, value = text[1:].partition("=")
    return text[0] == "+", kind, float(value) if value else None


# (case, readings of 00A1 as (raw, battery low, error), changes after them)
ALARM_SEQUENCES = [
    ("rising through High", [(400, 0, 0), (451, 0, 0), (470, 0, 0)], ["+high=4.51"]),
    ("oscillating within the hysteresis raises once",
     [(451, 0, 0), (448, 0, 0), (452, 0, 0), (446, 0, 0), (451, 0, 0), (444, 0, 0)],
     ["+high=4.51", "-high=4.44"]),
    ("falling below Low, back within the hysteresis, then out",
     [(100, 0, 0), (49, 0, 0), (52, 0, 0), (48, 0, 0), (60, 0, 0)], ["+low=0.49", "-low=0.60"]),
    ("a low battery raised and cleared", [(200, 0, 0), (200, 1, 0), (200, 1, 0), (200, 0, 0)],
     ["+battery", "-battery"]),
    ("an error reported and over", [(200, 0, 1), (200, 0, 0)], ["+error", "-error"]),
    ("quiet values raise nothing", [(100, 0, 0), (300, 0, 0), (449, 0, 0), (51, 0, 0)], []),
]


@pytest.mark.parametrize("case, readings, expected", ALARM_SEQUENCES, ids=[c[0] for c in ALARM_SEQUENCES])
def test_value_sequences_raise_and_clear_exactly_the_alarms_expected(tmp_path, case, readings, expected):
    steps = [["packet", uint16(0x00A1, raw, battery_low=bool(b), error=bool(e)), at(i * 100)]
             for i, (raw, b, e) in enumerate(readings)]
    out, _ = run(tmp_path, TANK, steps + [["changes"], ["changes"]])
    changes, again = out[-2], out[-1]
    got = [(raised, kind, None if value is None else round(value, 6)) for _, kind, raised, _, value in changes]
    assert got == [change(text) for text in expected]
    assert all(tag == 0x00A1 for tag, *_ in changes)
    assert again == [], "each change is taken once"


def test_an_alarm_carries_the_station_time_of_the_packet_that_changed_it(tmp_path):
    out, _ = run(tmp_path, TANK, [["packet", uint16(0x00A1, 400), at(0)], ["packet", uint16(0x00A1, 451), at(250)],
                                  ["packet", uint16(0x00A1, 300, battery_low=True), at(500)],
                                  ["changes"], ["active"]])
    changes, active = out[-2], out[-1]
    # One packet's changes come in the engine's order.
    got = sorted((microseconds(t), kind, raised) for _, kind, raised, t, _ in changes)
    assert got == [(at(250) // 1000, "high", True), (at(500) // 1000, "battery", True),
                   (at(500) // 1000, "high", False)]
    assert active == [[0x00A1, "battery", True, None]]


def test_a_tag_heard_just_now_from_a_station_with_its_own_clock_is_not_stale(tmp_path):
    # A replayed recording, or a station whose clock differs from this one.
    out, _ = run(tmp_path, TANK + "StaleSeconds=30\n", [["packet", uint16(0x00A1, 100), at(0)], ["changes"]])
    assert out[-1] == []


def test_a_tag_the_catalogue_does_not_know_still_raises_battery_and_error(tmp_path):
    out, _ = run(tmp_path, TANK, [["packet", uint16(0x00C1, 5, battery_low=True, error=True), at(0)],
                                  ["changes"], ["active"]])
    assert sorted((kind, raised) for _, kind, raised, _, _ in out[-2]) == [("battery", True), ("error", True)]
    assert sorted(kind for _, kind, _, _ in out[-1]) == ["battery", "error"]


# ---- a catalogue that changes, or goes bad ----

def test_an_edited_catalogue_is_seen_by_the_next_packet(tmp_path):
    out, _ = run(tmp_path, TANK, [["packet", uint16(0x00A1, 1773), at(0)],
                                  write("[00A1]\nName=Tank 1\nUnit=cm\nScale=1\n"),
                                  ["packet", uint16(0x00A1, 1773), at(100)]])
    before, text, after = out
    assert (before["name"], before["unit"], before["shown"]) == ("Tank level", "m", "17.73 m")
    assert "Name=Tank 1" in text
    assert (after["name"], after["unit"], after["scaled"]) == ("Tank 1", "cm", 1773.0)


def test_bad_keys_are_reported_and_the_good_ones_used(tmp_path):
    bad = "[00A1]\nName=Tank level\nScale=abc\nUnit=m\nColour=red\n[XYZ]\nName=Nothing\n"
    out, stderr = run(tmp_path, TANK, [write(bad), ["packet", uint16(0x00A1, 1773), at(0)]])
    got = out[-1]
    assert (got["name"], got["unit"], got["scaled"]) == ("Tank level", "m", 1773.0)
    for said in ("Scale=abc", "Colour", "[XYZ]"):
        assert said in stderr, stderr


def test_a_deleted_catalogue_keeps_the_last_good_one(tmp_path):
    out, _ = run(tmp_path, TANK, [["delete", 1.0], ["packet", uint16(0x00A1, 1773), at(0)],
                                  ["packet", uint16(0x00A1, 460), at(100)], ["changes"]])
    got = out[1]
    assert (got["name"], got["unit"], got["shown"]) == ("Tank level", "m", "17.73 m")
    assert [(kind, raised) for _, kind, raised, _, _ in out[-1]] == [("high", True)]


def test_a_file_of_junk_is_reported_and_the_last_good_one_keeps_working(tmp_path):
    junk = bytes((i * 7919 + 13) % 256 for i in range(1 << 20))
    out, stderr = run(tmp_path, TANK, [write(junk, seconds=2), ["packet", uint16(0x00A1, 1773), at(0)]])
    assert "Telquin:" in stderr
    assert (out[-1]["name"], out[-1]["shown"]) == ("Tank level", "17.73 m")


def test_a_catalogue_of_ten_thousand_tags(tmp_path):
    big = "".join(f"[{tag:04X}]\nName=Sensor {tag}\nUnit=V\nScale=0.001\n" for tag in range(1, 10_001))
    out, stderr = run(tmp_path, big, [["packet", uint16(0x2710, 1500), at(0)], ["meaning", 0x2711]])
    assert (out[0]["name"], out[0]["unit"], out[0]["scaled"]) == ("Sensor 10000", "V", pytest.approx(1.5))
    assert out[1] is None
    assert stderr == ""


# ---- a provider without a catalogue, and the values themselves ----

def test_a_provider_without_the_catalogue_leaves_every_meaning_none(monkeypatch, tmp_path):
    path = tmp_path / "catalogue.ini"
    path.write_text("[0A01]\nName=Temperature\nUnit=C\nScale=0.5\n[0A03]\nName=Weak\n")
    monkeypatch.setenv("TELQUIN_CATALOGUE", str(path))
    with telquin.Provider() as p:
        named = next(p.packets(seconds=5, count=1, tag=0x0A01))
        assert (named.name, named.unit) == ("Temperature", "C")
    # An older server answers no such interface: asked under an identifier
    # it does not know, this one answers none either.
    monkeypatch.setattr(telquin.provider, "CATALOGUE", telquin.GUID.parse("{00000000-0000-0000-0000-0000000000A1}"))
    with telquin.Provider() as p:
        packets = list(p.packets(seconds=5, count=20))
        assert {k.tag for k in packets} >= {0x0A01, 0x0A03}
        for k in packets:
            assert (k.name, k.unit, k.scaled, k.meaning) == (None, None, None, None)
            assert k.shown == k.text
        assert p.meaning(0x0A01) is None
        assert p.catalogue_text is None
        assert p.alarms() == [] and p.alarm_changes() == []


def test_a_silent_tag_goes_stale(monkeypatch, tmp_path):
    path = tmp_path / "catalogue.ini"
    path.write_text("[0A04]\nName=Probe\nStaleSeconds=0.3\n")
    monkeypatch.setenv("TELQUIN_CATALOGUE", str(path))
    with telquin.Provider() as p:
        next(p.packets(seconds=5, count=1, tag=0x0A04))
        p.pause(0x0A04)  # the device pauses for 30 s at its next packet
        p.pump(1.5)
        changes = [(a.tag, a.kind, a.raised) for a in p.alarm_changes() if a.kind == "stale"]
        assert changes == [(0x0A04, "stale", True)]
        assert (0x0A04, "stale") in {(a.tag, a.kind) for a in p.alarms()}


def test_a_meaning_shows_its_values_by_its_keys():
    # (meaning, raw number, shown value, text)
    cases = [
        (telquin.Meaning(scale=0.01, places=2, unit="m"), 451, 4.51, "4.51 m"),
        (telquin.Meaning(offset=-273.15, places=1, unit="°C"), 300.0, 26.85, "26.9 °C"),
        (telquin.Meaning(unit="mm"), 12, 12.0, "12 mm"),
        (telquin.Meaning(scale=2.0), 3, 6.0, "6.0"),
        (telquin.Meaning(places=0), math.inf, math.inf, "inf"),
    ]
    for meaning, raw, shown, text in cases:
        assert meaning.shown(raw) == pytest.approx(shown), meaning
        assert meaning.text(raw) == text, meaning
    with telquin.Provider() as p, pytest.raises(ValueError):
        p.meaning(0x10000)
    provider = telquin.Provider()
    provider.close()
    for member in (lambda: provider.meaning(1), provider.alarms, provider.alarm_changes,
                   lambda: provider.catalogue_text):
        with pytest.raises(telquin.ClosedError):
            member()


def test_the_sample_catalogue_names_every_built_in_tag_without_a_problem():
    sample = ROOT / "examples" / "catalogue.ini"
    script = ("import json, telquin\n"
              "p = telquin.Provider()\n"
              "print(json.dumps({f'{t:04X}': p.meaning(t)._asdict() for t in json.loads(input())}))\n"
              "p.close()\n")
    built_in = [0x00A1, 0x00A2, 0x00A3, 0x00B1, 0x00C1, 0x00D1, 0x00E1, 0x00F1, 0x0201, 0x0202, 0xF100]
    result = subprocess.run([sys.executable, "-c", script], input=json.dumps(built_in), capture_output=True,
                            text=True, env=dict(os.environ, TELQUIN_CATALOGUE=str(sample),
                                                PYTHONPATH=str(ROOT / "python")), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    meanings = json.loads(result.stdout)
    assert all(m["name"] for m in meanings.values())
    tank = meanings["00A2"]
    assert (tank["name"], tank["unit"], tank["high"]) == ("Tank level", "m", 4.5)
