"""What tags mean, in the monitor's outputs: the catalogue's name, unit and
scaled value in CSV (read by pandas with its defaults), JSON lines and line
protocol; alarms raised and cleared by the provider's engine, as JSON records,
stderr lines and MQTT alarm state; Home Assistant discovery checked against
its documented MQTT discovery schema, its value templates rendered with
Jinja2 on the state they read.

monitor_feed puts each packet through the provider (whose catalogue is the
file TELQUIN_CATALOGUE names) into the monitor's own sink, formats and MQTT
messages."""

import datetime
import io
import json
import math
import os
import struct
import subprocess
import time

import jinja2
import pandas as pd
import pytest

from conftest import BIN
from test_monitor_formats import packet, parse_line_protocol

CATALOGUE = """\
[00A1]
Name=Tank level
Unit=m
Scale=0.01
Places=2
DeviceClass=distance
Low=0.5
High=4.5
Hysteresis=0.05
StaleSeconds=30

[00B2]
Name=Valve, "north"
Unit=°C

[00C3]
Name=Door bell
"""


def uint16(tag, raw, **flags):
    return packet(tag, 2, struct.pack(">H", raw), **flags)


def feed(tmp_path, lines, args, catalogue=CATALOGUE):
    """lines: packets (bytes) or "wait=MS" -> (stdout text, stderr lines)."""
    path = tmp_path / "catalogue.ini"
    path.write_text(catalogue, encoding="utf-8")
    env = dict(os.environ, TELQUIN_CATALOGUE=str(path))
    text = "".join((line.hex() if isinstance(line, bytes) else line) + "\n" for line in lines)
    result = subprocess.run([str(BIN / "monitor_feed")] + args, input=text.encode(), env=env,
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode("utf-8"), result.stderr.decode("utf-8").splitlines()


# ---- name, unit and the scaled value in every format ----

# (tag, packet, name, unit, scaled value or None)
MEANINGS = [
    (0x00A1, uint16(0x00A1, 1773), "Tank level", "m", 17.73),
    (0x00B2, packet(0x00B2, 4, struct.pack(">f", 21.5)), 'Valve, "north"', "°C", 21.5),
    (0x00C3, packet(0x00C3, 0, b""), "Door bell", None, None),
    (0x00D4, uint16(0x00D4, 7), None, None, None),  # a tag the catalogue does not name
]


def meanings_read_back(fmt, out):
    """The output as (tag number, name, unit, scaled, raw value) per packet."""
    rows = []
    if fmt == "csv":
        frame = pd.read_csv(io.StringIO(out))
        for _, row in frame.iterrows():
            blank = lambda v: None if isinstance(v, float) and math.isnan(v) else v  # noqa: E731
            rows.append((row["tag_number"], blank(row["name"]), blank(row["unit"]), blank(row["scaled"]),
                         blank(row["value"])))
    elif fmt == "json":
        for line in out.splitlines():
            r = json.loads(line)
            if r["kind"] == "packet":
                rows.append((r["tag_number"], r.get("name"), r.get("unit"), r.get("scaled"), r["value"]))
    else:
        for line in out.splitlines():
            _, _, fields, _ = parse_line_protocol(line)
            rows.append((fields["tag_number"], fields.get("name"), fields.get("unit"), fields.get("scaled"),
                         fields.get("value")))
    return rows


@pytest.mark.parametrize("fmt", ("csv", "json", "influx"))
def test_each_format_writes_the_name_the_unit_and_the_scaled_value(tmp_path, fmt):
    out, _ = feed(tmp_path, [p for _, p, *_ in MEANINGS], ["--format", fmt])
    rows = meanings_read_back(fmt, out)
    assert len(rows) == len(MEANINGS), out
    for row, (tag, _, name, unit, scaled) in zip(rows, MEANINGS):
        assert row[:3] == (tag, name, unit), row
        if scaled is None:
            assert row[3] is None, row
        else:
            assert row[3] == pytest.approx(scaled, abs=1e-9), row
    assert float(rows[0][4]) == 1773, "the raw value stays beside the scaled one"


def test_the_scaled_value_has_the_catalogues_places(tmp_path):
    out, _ = feed(tmp_path, [uint16(0x00A1, 1800)], ["--format", "json"])
    assert '"scaled":18.00' in out, out


def test_pandas_reads_every_tag_right_with_its_defaults(tmp_path):
    # Tags a reader that guesses types takes for numbers: 0E05 as 0.0, 0201 as 201.
    tags = [0x0E05, 0x0E06, 0x0201, 0x0202]
    out, _ = feed(tmp_path, [uint16(tag, 1) for tag in tags], ["--format", "csv"])
    path = tmp_path / "records.csv"
    path.write_text(out, encoding="utf-8")
    frame = pd.read_csv(path)
    assert list(frame["tag"]) == ["0x0E05", "0x0E06", "0x0201", "0x0202"]
    assert list(frame["tag_number"]) == tags
    assert frame["tag"].nunique() == len(tags)
    assert [int(t, 16) for t in frame["tag"]] == tags


# ---- alarms ----

ALARM_CATALOGUE = """\
[00A1]
Name=Tank level
Unit=m
Scale=0.01
Places=2
Low=0.5
High=4.5
Hysteresis=0.05
StaleSeconds=0.4
"""

# (name, readings of 00A1 in cm, or "battery CM" for one with a low battery,
# or "wait=MS"; the alarm changes as (kind, state, value or None))
ALARMS = [
    ("rising through High", [400, 449, 451, 460],
     [("high", "raised", 4.51)]),
    ("oscillating within the hysteresis", [400, 451, 448, 452, 446, 449, 444],
     [("high", "raised", 4.51), ("high", "cleared", 4.44)]),
    ("falling below Low", [100, 49, 52, 54, 56],
     [("low", "raised", 0.49), ("low", "cleared", 0.56)]),
    ("going silent", [100, "wait=900", 101],
     [("stale", "raised", None), ("stale", "cleared", None)]),
    ("battery low", [100, "battery 100", "battery 101", 102],
     [("battery", "raised", None), ("battery", "cleared", None)]),
    ("steady within its limits", [100, 200, 300, 400, 440],
     []),
]


def alarm_lines(readings):
    lines = []
    for reading in readings:
        if isinstance(reading, int):
            lines.append(uint16(0x00A1, reading))
        elif reading.startswith("battery "):
            lines.append(uint16(0x00A1, int(reading.split()[1]), battery_low=True))
        else:
            lines.append(reading)
    return lines


@pytest.mark.parametrize("name, readings, expected", ALARMS, ids=[case[0] for case in ALARMS])
def test_alarms_are_records_lines_and_mqtt_state(tmp_path, name, readings, expected):
    out, err = feed(tmp_path, alarm_lines(readings), ["--format", "json"], ALARM_CATALOGUE)
    records = [json.loads(line) for line in out.splitlines()]
    alarms = [r for r in records if r["kind"] == "alarm"]
    assert [(a["alarm"], a["state"], a["value"]) for a in alarms] == expected, out
    for a in alarms:
        assert (a["tag"], a["tag_number"], a["name"], a["unit"]) == ("00A1", 0x00A1, "Tank level", "m")
        assert datetime.datetime.fromisoformat(a["time"]).tzinfo is not None
    # Each told on stderr, in the same order.
    told = [line for line in err if " alarm " in line]
    assert len(told) == len(expected), err
    for line, (kind, state, value) in zip(told, expected):
        assert line.startswith(f"telquin-monitor: 00A1 Tank level: {kind} alarm {state} at "), line
        assert line.endswith(f" ({value:.2f} m)") if value is not None else "(" not in line, line

    # MQTT: the tag's alarm state, retained, after each change.
    out, _ = feed(tmp_path, alarm_lines(readings), ["--mqtt", "lab"], ALARM_CATALOGUE)
    states = [m for m in map(json.loads, out.splitlines()) if m["topic"] == "telquin/lab/00A1/alarm"]
    assert len(states) == len(expected)
    active = set()
    for message, (kind, state, value) in zip(states, expected):
        payload = json.loads(message["payload"])
        (active.add if state == "raised" else active.discard)(kind)
        assert message["retain"]
        assert (payload["alarm"], payload["state"], payload["value"]) == (kind, state, value)
        assert set(payload["active"]) == active and payload["problem"] == bool(active)


def test_every_alarm_line_names_the_value_with_its_unit(tmp_path):
    _, err = feed(tmp_path, alarm_lines([400, 451, 444]), ["--format", "csv"], ALARM_CATALOGUE)
    told = [line for line in err if " alarm " in line]
    assert told[0].endswith(" (4.51 m)") and told[1].endswith(" (4.44 m)"), told


# ---- Home Assistant discovery ----

DEVICE_CLASSES = {"battery", "problem", "timestamp", "distance", "temperature", "humidity", "pressure",
                  "voltage", "current", "power", "energy", "volume", "speed", "illuminance"}

# Home Assistant's MQTT discovery, per component: the keys it takes and
# their types (None: a required key's type is given in REQUIRED).
COMMON = {"name": str, "unique_id": str, "state_topic": str, "value_template": str, "availability_topic": str,
          "payload_available": str, "payload_not_available": str, "json_attributes_topic": str,
          "device_class": str, "device": dict, "expire_after": int}
SCHEMA = {
    "sensor": dict(COMMON, unit_of_measurement=str, state_class=str),
    "binary_sensor": dict(COMMON, payload_on=str, payload_off=str),
}
REQUIRED = {"sensor": {"state_topic"}, "binary_sensor": {"state_topic"}}
STATE_CLASSES = {"measurement", "total", "total_increasing"}


def check_schema(topic, config):
    component = topic.split("/")[1]
    assert component in SCHEMA, topic
    schema = SCHEMA[component]
    assert REQUIRED[component] <= set(config), (topic, config)
    for key, value in config.items():
        assert key in schema, f"{topic}: {key} is no key of a {component}"
        assert isinstance(value, schema[key]) and not isinstance(value, bool), (topic, key, value)
    if "state_class" in config:
        assert config["state_class"] in STATE_CLASSES
        assert config.get("device_class") != "timestamp"
    if "device_class" in config:
        assert config["device_class"] in DEVICE_CLASSES, config
    if "expire_after" in config:
        assert config["expire_after"] > 0
    assert config["device"]["identifiers"] == ["telquin_lab"]


def render(template, payload):
    """A value template as Home Assistant renders it on a state message."""
    return jinja2.Environment().from_string(template).render(value_json=json.loads(payload), value=payload)


def test_discovery_follows_home_assistants_schema_and_the_catalogue(tmp_path):
    lines = [uint16(0x00A1, 177), packet(0x00B2, 4, struct.pack(">f", 21.5)), packet(0x00C3, 0, b""),
             packet(0x00E5, 5, b"open"), uint16(0x00D4, 7),
             uint16(0x00D4, 8, battery_low=True), uint16(0x00D4, 9, error=True), uint16(0x00D4, 10)]
    out, _ = feed(tmp_path, lines, ["--mqtt", "lab", "--homeassistant"])
    messages = [json.loads(line) for line in out.splitlines()]
    state = {}      # the last state on each topic
    configs = {}    # discovery topic -> (its last config, the index of its first message)
    for i, m in enumerate(messages):
        if m["topic"].startswith("homeassistant/"):
            assert m["retain"], m["topic"]
            config = json.loads(m["payload"])
            check_schema(m["topic"], config)
            configs[m["topic"]] = (config, configs.get(m["topic"], (None, i))[1])
        else:
            state[m["topic"]] = m["payload"]

    def sensor(tag):
        return configs[f"homeassistant/sensor/telquin_lab_{tag}/config"][0]

    tank = sensor("00A1")
    assert (tank["name"], tank["unit_of_measurement"], tank["device_class"], tank["state_class"],
            tank["expire_after"]) == ("Tank level", "m", "distance", "measurement", 30)
    assert float(render(tank["value_template"], state[tank["state_topic"]])) == 1.77, "the scaled value"
    valve = sensor("00B2")
    assert (valve["name"], valve["unit_of_measurement"], valve["state_class"]) == ('Valve, "north"', "°C",
                                                                                   "measurement")
    assert "expire_after" not in valve, "no StaleSeconds, no expiry"
    assert float(render(valve["value_template"], state[valve["state_topic"]])) == 21.5

    # A tag with no value: when it last spoke, never "None".
    bell = sensor("00C3")
    assert bell["device_class"] == "timestamp" and "state_class" not in bell
    shown = render(bell["value_template"], state[bell["state_topic"]])
    assert datetime.datetime.fromisoformat(shown).tzinfo is not None, shown
    # Text is a value, not a measurement.
    door = sensor("00E5")
    assert "state_class" not in door and render(door["value_template"], state[door["state_topic"]]) == "open"
    # A tag the catalogue does not name: its hex, its raw value, still graphed.
    raw = sensor("00D4")
    assert raw["name"] == "00D4" and raw["state_class"] == "measurement" and "unit_of_measurement" not in raw
    assert render(raw["value_template"], state[raw["state_topic"]]) == "10"

    # Battery and error sensors only for a tag that reported them, announced
    # when first seen and rendering the state they read; the low battery is
    # an alarm too, so the tag has its problem sensor.
    binary = sorted(t for t in configs if t.startswith("homeassistant/binary_sensor/"))
    assert binary == ["homeassistant/binary_sensor/telquin_lab_00D4_alarm/config",
                      "homeassistant/binary_sensor/telquin_lab_00D4_battery/config",
                      "homeassistant/binary_sensor/telquin_lab_00D4_error/config"]
    battery, announced = configs[binary[1]]
    first_low = next(i for i, m in enumerate(messages)
                     if m["topic"] == "telquin/lab/00D4" and json.loads(m["payload"])["battery_low"])
    assert announced > first_low and all(m["topic"].startswith("homeassistant/")
                                         for m in messages[first_low + 1:announced + 1]), \
        "in the discovery right after the packet that first reported it"
    assert render(battery["value_template"], state[battery["state_topic"]]) == "OFF"
    error, _ = configs[binary[2]]
    assert error["device_class"] == "problem"


def test_an_alarmed_tag_gets_a_problem_sensor_on_its_alarm_state(tmp_path):
    out, _ = feed(tmp_path, alarm_lines([400, 451]), ["--mqtt", "lab", "--homeassistant"], ALARM_CATALOGUE)
    messages = [json.loads(line) for line in out.splitlines()]
    topic = "homeassistant/binary_sensor/telquin_lab_00A1_alarm/config"
    found = [m for m in messages if m["topic"] == topic]
    assert len(found) == 1, "announced once, when first alarmed"
    config = json.loads(found[0]["payload"])
    check_schema(topic, config)
    assert (config["device_class"], config["state_topic"], config["name"]) == (
        "problem", "telquin/lab/00A1/alarm", "Tank level alarm")
    alarm_state = [m["payload"] for m in messages if m["topic"] == "telquin/lab/00A1/alarm"][-1]
    assert render(config["value_template"], alarm_state) == "ON"
    assert messages.index(found[0]) > next(i for i, m in enumerate(messages) if m["topic"] == config["state_topic"])


# ---- catalogues that go wrong ----

def many_tags(count):
    return "".join(f"[{tag:04X}]\nName=Sensor {tag}\nUnit=V\nScale=0.5\n\n" for tag in range(1, count + 1))


def junk(size):
    state, out = 12345, bytearray()
    while len(out) < size:
        state = (state * 1103515245 + 12345) % 2**31
        out.append(state >> 16 & 0xFF)
    return bytes(out).decode("latin-1")


# (name, catalogue, tag, what its record says: (name, unit, scaled) for a raw
# value of 10, and what stderr must report)
BAD_CATALOGUES = [
    ("bad keys are reported and the good ones used",
     "[00A1]\nName=Tank level\nScale=abc\nPlaces=99\nUnit=m\n", 0x00A1, ("Tank level", "m", 10),
     ["Scale=abc", "Places=99"]),
    ("10,000 tags", many_tags(10_000), 10_000, ("Sensor 10000", "V", 5), []),
    ("1 MB of junk", junk(1 << 20), 0x00A1, (None, None, None), ["Telquin: "]),
]


@pytest.mark.parametrize("name, catalogue, tag, meaning, reported", BAD_CATALOGUES,
                         ids=[case[0] for case in BAD_CATALOGUES])
def test_a_catalogue_that_goes_wrong_is_reported_and_packets_go_on(tmp_path, name, catalogue, tag, meaning, reported):
    out, err = feed(tmp_path, [uint16(tag, 10), uint16(tag, 10)], ["--format", "json"], catalogue)
    records = [json.loads(line) for line in out.splitlines()]
    assert len(records) == 2
    for r in records:
        assert (r.get("name"), r.get("unit"), r.get("scaled")) == meaning, r
        assert r["value"] == 10
    for problem in reported:
        assert any(problem in line for line in err), err
    if not reported:
        assert not [line for line in err if line.startswith("Telquin: ")], err
    assert len(err) < 120, "problems are listed up to a limit, not one a byte"


def test_a_catalogue_edited_or_deleted_while_running(tmp_path):
    """Edited: the next record has the new meaning and Home Assistant hears
    of it; deleted: the last good catalogue keeps working."""
    path = tmp_path / "catalogue.ini"
    path.write_text("[00A1]\nName=Tank level\nUnit=m\n", encoding="utf-8")
    env = dict(os.environ, TELQUIN_CATALOGUE=str(path))
    feed_process = subprocess.Popen([str(BIN / "monitor_feed"), "--mqtt", "lab", "--homeassistant"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        def send(line):
            feed_process.stdin.write((line.hex() if isinstance(line, bytes) else line).encode() + b"\n")
            feed_process.stdin.flush()

        send(uint16(0x00A1, 1))
        send("wait=300")
        # The first packet in before the file changes.
        time.sleep(1.0)
        (tmp_path / "next.ini").write_text("[00A1]\nName=Tank 1\nUnit=cm\n", encoding="utf-8")
        os.replace(tmp_path / "next.ini", path)  # as editors save
        send("wait=800")
        send(uint16(0x00A1, 2))
        send("wait=100")
        time.sleep(1.0)
        path.unlink()
        send("wait=800")
        send(uint16(0x00A1, 3))
        out, err = feed_process.communicate(timeout=60)
    finally:
        if feed_process.poll() is None:
            feed_process.kill()
            feed_process.wait()
    assert feed_process.returncode == 0, err
    messages = [json.loads(line) for line in out.decode().splitlines()]
    states = [json.loads(m["payload"]) for m in messages if m["topic"] == "telquin/lab/00A1"]
    assert [(s["value"], s.get("name"), s.get("unit")) for s in states] == [
        (1, "Tank level", "m"), (2, "Tank 1", "cm"), (3, "Tank 1", "cm")]
    names = [json.loads(m["payload"])["name"] for m in messages
             if m["topic"] == "homeassistant/sensor/telquin_lab_00A1/config"]
    assert names[0] == "Tank level" and names[-1] == "Tank 1", names
