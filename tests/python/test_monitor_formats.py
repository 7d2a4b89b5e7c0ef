"""The monitor's output formats read back by the parsers their users run on
them: Python's csv (as pandas and spreadsheets read RFC 4180), json for JSON
lines, and a line-protocol parser written from InfluxDB's rules.

One table of payloads goes through the library's decoding (monitor_feed puts
each received packet through TriggerEvent into the monitor's own formats);
the real monitor then runs on the simulated network of network.ini."""

import csv
import datetime
import io
import json
import math
import os
import struct
import subprocess
import time

import pytest

from conftest import BIN

FORMATS = ("csv", "json", "influx")

TEXT = 'Comma, "quote"\nnew line: Grüße, café, ÿ €'

# (data type code, value bytes, data type name, typed value) as the monitor
# writes them from the packet itself; then what it makes of the value text
# alone (a server without the packet info), or None where the text cannot
# tell: it names the three integer types alike, rounds DT_INT32 to single
# precision, and a payload of four bytes or fewer runs on into the signal
# and CV bytes, a binary one loses its trailing zeros.
PAYLOADS = [
    (0, b"", "none", None, ("none", None)),
    (1, bytes([200]), "uint8", 200, ("integer", 200)),
    (2, bytes([0x9C, 0x40]), "uint16", 40000, ("integer", 40000)),
    (3, struct.pack(">i", -2), "int32", -2, ("integer", -2)),
    (3, struct.pack(">i", 12345678), "int32", 12345678, ("integer", 12345680)),
    (3, struct.pack(">i", -2147483648), "int32", -2147483648, None),
    (4, struct.pack(">f", 1.5), "float", 1.5, ("float", 1.5)),
    (4, struct.pack(">f", -0.5), "float", -0.5, ("float", -0.5)),
    (4, struct.pack(">f", 123.456), "float", 123.456, ("float", 123.456)),
    (4, struct.pack(">f", 3.0e9), "float", 3.0e9, None),
    (5, TEXT.encode("cp1252"), "string", TEXT, ("string", TEXT)),
    (5, b"12345", "string", "12345", ("string", "12345")),
    (5, b"x", "string", "x", None),
    (5, b"open", "string", "open", None),
    (5, b"", "string", "", None),
    # Bytes each format must escape: a lone CR, a control byte, a backslash.
    (5, b"a\rb", "string", "a\rb", None),
    (5, b"a\x1fb", "string", "a\x1fb", None),
    (5, b"C:\\x\\", "string", "C:\\x\\", None),
    (6, b"\x00\xff\x01,\"\n\x7fA", "binary", b"\x00\xff\x01,\"\n\x7fA",
     ("binary", b"\x00\xff\x01,\"\n\x7fA")),
    (6, b"\x01\x02\x00\x00\x00", "binary", b"\x01\x02\x00\x00\x00", None),
    (6, b"\x00", "binary", b"\x00", None),
    # A numeric value of another size than its type's: the library gives no text.
    (2, bytes([7]), "uint16", None, ("none", None)),
]


def packet(tag, code, value, status=0, battery_low=False, error=False):
    """A packet as the simulated driver delivers it: three bytes, the packet,
    four bytes; the signal (0xF6) and CV (0x50) at indices 12 and 13 where the
    value leaves them free. (The event carries no length: a string of four
    bytes or fewer would read with those two bytes after it.)"""
    kind = 3 | (0x40 if battery_low else 0) | (0x80 if error else 0)
    data = bytearray([0, 0, 1, kind, tag >> 8, tag & 0xFF, status, code]) + value + bytes(4)
    if 8 + len(value) <= 12 < len(data):
        data[12] = 0xF6
        if len(data) > 13:
            data[13] = 0x50
    return bytes(data)


def feed(fmt, packets, text_only=False):
    result = subprocess.run([str(BIN / "monitor_feed"), "--format", fmt] + (["--text"] if text_only else []),
                            input="".join(p.hex() + "\n" for p in packets).encode(),
                            capture_output=True, check=True, timeout=60)
    return result.stdout


def parse_line_protocol(line):
    """measurement,tag=v,... field=v,... timestamp -> (measurement, tags,
    fields, ns). Escapes: "\\," "\\=" "\\ " in names and tags; in a string
    field "\\"" and "\\\\"; integers end in i; true/false are booleans."""
    def split(text, separators, quotes=False):
        parts, current, i, quoted = [], "", 0, False
        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text):
                current += c + text[i + 1]
                i += 2
                continue
            if quotes and c == '"':
                quoted = not quoted
            elif c in separators and not quoted:
                parts.append(current)
                current = ""
                i += 1
                continue
            current += c
            i += 1
        parts.append(current)
        return parts

    def unescape(text):
        out, i = "", 0
        while i < len(text):
            if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in ',= "\\':
                out += text[i + 1]
                i += 2
            else:
                out += text[i]
                i += 1
        return out

    def field_value(text):
        if text.startswith('"'):
            assert text.endswith('"') and len(text) >= 2, text
            return unescape(text[1:-1])
        if text in ("true", "false"):
            return text == "true"
        if text.endswith("i"):
            return int(text[:-1])
        return float(text)

    series, fields, stamp = split(line, " ", quotes=True)
    name, *tags = split(series, ",")
    tags = dict(unescape(t).split("=", 1) for t in tags)
    fields = {unescape(k): field_value(v) for k, v in
              (split(f, "=", quotes=True) for f in split(fields, ",", quotes=True))}
    return unescape(name), tags, fields, int(stamp)


def read_back(fmt, output):
    """The output as dicts with one schema: tag, data_type, value (typed),
    status, rssi, battery_low, error, time (an aware datetime)."""
    text = output.decode("utf-8")  # strict: every format is valid UTF-8
    records = []
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(text, newline="")))
        for row in rows:
            kind, value = row["data_type"], row["value"]
            convert = {"none": lambda v: None, "uint8": int, "uint16": int, "int32": int, "integer": int,
                       "float": float, "string": str, "binary": bytes.fromhex}[kind]
            # An empty field is no value, except for a string or binary payload.
            typed = None if value == "" and kind not in ("string", "binary") else convert(value)
            # The tag written 0x00A1, so that readers that guess types keep it text.
            assert row["tag"].startswith("0x"), row
            records.append(dict(tag=row["tag"][2:], tag_number=int(row["tag_number"]), data_type=kind, value=typed,
                                status=int(row["status"]), rssi=int(row["rssi"]) if row["rssi"] else None,
                                battery_low=row["battery_low"] == "1", error=row["error"] == "1",
                                time=datetime.datetime.fromisoformat(row["time"])))
    elif fmt == "json":
        for line in text.splitlines():
            r = json.loads(line)
            # A low battery or an error raises an alarm, with or without a catalogue.
            assert r["kind"] in ("packet", "alarm"), r
            if r["kind"] == "alarm":
                continue
            value = bytes.fromhex(r["value"]) if r["data_type"] == "binary" else r["value"]
            records.append(dict(tag=r["tag"], tag_number=r["tag_number"], data_type=r["data_type"], value=value,
                                status=r["status"], rssi=r["rssi"], battery_low=r["battery_low"],
                                error=r["error"], time=datetime.datetime.fromisoformat(r["time"])))
    else:
        for line in text.split("\n")[:-1]:
            name, tags, fields, ns = parse_line_protocol(line)
            # Not "tag": InfluxQL reads it as a keyword.
            assert name == "telquin" and set(tags) == {"station", "data_tag"}
            kind = fields["data_type"]
            number = fields.get("value")
            value = {"none": None, "uint8": number, "uint16": number, "int32": number, "integer": number,
                     "float": number,
                     "string": fields.get("text", "").replace("\\n", "\n").replace("\\r", "\r"),
                     "binary": bytes.fromhex(fields.get("hex", ""))}[kind]
            records.append(dict(tag=tags["data_tag"], tag_number=fields["tag_number"], data_type=kind, value=value,
                                status=fields["status"], rssi=fields.get("rssi"), battery_low=fields["battery_low"],
                                error=fields["error"],
                                time=datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc)))
    return records


def single(number):
    """A number as the nearest IEEE single."""
    return struct.unpack(">f", struct.pack(">f", number))[0]


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_payload_reads_back_exactly_typed(fmt):
    packets = [packet(0x0100 + i, code, value) for i, (code, value, *_) in enumerate(PAYLOADS)]
    packets.append(packet(0x0FFF, 1, bytes([7]), status=0x12, battery_low=True, error=True))
    before = datetime.datetime.now(datetime.timezone.utc)
    records = read_back(fmt, feed(fmt, packets))
    assert len(records) == len(packets), "one record a packet"
    for i, (record, (_, raw, kind, value, _)) in enumerate(zip(records, PAYLOADS)):
        assert (record["tag"], record["tag_number"]) == (f"{0x0100 + i:04X}", 0x0100 + i)
        assert record["data_type"] == kind, record
        if kind == "float":
            # The digits written read back as the very single that was sent.
            assert single(record["value"]) == single(value), record
        else:
            assert record["value"] == value, record
            if fmt != "influx":  # where every number is a float field, for one field type a series
                assert type(record["value"]) is type(value), record
        assert record["time"].tzinfo is not None
        assert abs((record["time"] - before).total_seconds()) < 60
        # A payload over four bytes covers the signal byte, and a packet with
        # no value ends before it: no RSSI at all.
        assert (record["rssi"] is None) == (len(raw) > 4 or len(raw) == 0), record
    one_byte = records[[p[1] for p in PAYLOADS].index(b"x")]
    assert one_byte["rssi"] == 0xF6 - 256 - 45, "the signal byte, signed, minus 45"
    flags = records[-1]
    assert (flags["status"], flags["battery_low"], flags["error"]) == (0x12, True, True)
    assert not records[0]["battery_low"] and not records[0]["error"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_without_the_packet_info_the_values_are_read_from_their_texts(fmt):
    table = [(code, value, text) for code, value, _, _, text in PAYLOADS if text is not None]
    packets = [packet(0x0200 + i, code, value) for i, (code, value, _) in enumerate(table)]
    records = read_back(fmt, feed(fmt, packets, text_only=True))
    assert len(records) == len(packets)
    for record, (_, _, (kind, value)) in zip(records, table):
        assert record["data_type"] == kind, record
        if kind == "float":
            assert math.isclose(record["value"], value, rel_tol=1e-6), record
        else:
            assert record["value"] == value, record


def run_monitor(fmt, seconds=1.0):
    result = subprocess.run([str(BIN / "telquin-monitor"), "--seconds", str(seconds), f"--format={fmt}"],
                            capture_output=True, timeout=60, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_monitor_on_the_network_writes_what_its_readers_take(fmt):
    records = read_back(fmt, run_monitor(fmt))
    by_tag = {}
    for r in records:
        by_tag.setdefault(r["tag"], []).append(r)
    assert {"0A01", "0A02", "0A03", "0A04"} <= set(by_tag)
    assert all(r["data_type"] == "float" and 0 <= r["value"] <= 100 for r in by_tag["0A01"])
    # "open" fills four bytes, exactly: not the signal and CV bytes after it.
    assert {r["value"] for r in by_tag["0A02"]} <= {"open", "closed"}
    assert all(r["data_type"] == "string" for r in by_tag["0A02"])
    assert any(r["value"] == "closed" for r in by_tag["0A02"])
    assert all(r["data_type"] == "uint8" and r["battery_low"] and r["error"] for r in by_tag["0A03"])
    assert all(r["data_type"] == "uint16" and r["value"] == int(r["value"]) for r in by_tag["0A04"])
    now = time.time()
    assert all(abs(r["time"].timestamp() - now) < 60 for r in records)


# ---- gaps: packets the driver tells lost ----

CAUSES = ("queue_full", "station_buffer", "gap", "malformed", "forged", "at_station")
T0 = 1_650_000_000_000_000_000  # the station's clock, nanoseconds since 1970


def feed_delivered(fmt, deliveries):
    """deliveries: (milliseconds after T0, losses before the packet by cause,
    or None) -> (stdout, stderr). Each packet goes through the recording
    driver with that station time and those losses, as a station delivers."""
    lines = []
    for i, (ms, lost) in enumerate(deliveries):
        line = f"{packet(0x0300 + i, 1, bytes([i])).hex()} at={T0 + ms * 1_000_000}"
        if lost:
            line += " lost=" + ",".join(str(n) for n in lost)
        lines.append(line + "\n")
    result = subprocess.run([str(BIN / "monitor_feed"), "--driver", "--format", fmt],
                            input="".join(lines).encode(), capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


def station_time(ms):
    return datetime.datetime.fromtimestamp((T0 + ms * 1_000_000) / 1e9, datetime.timezone.utc)


def stamp(ms):
    """A station time as the records write it: local time, milliseconds, its offset."""
    return station_time(ms).astimezone().isoformat(timespec="milliseconds")


# (name, deliveries, gap records as (from ms or None, to ms, lost, causes by
# name), stderr lines as they must read, in order)
GAPS = [
    ("an unbroken run tells nothing",
     [(0, None), (100, None), (200, None)], [], []),
    ("a gap between two packets",
     [(0, None), (500, (3, 0, 17, 0, 0, 0)), (600, None)],
     [(0, 500, 20, {"queue_full": 3, "gap": 17})],
     [f"telquin-monitor: lost 20 packets between {stamp(0)} and {stamp(500)}: "
      "3 dropped while the monitor fell behind (queue_full), 17 missing by sequence number (gap)",
      "telquin-monitor: lost 20 packets in all: 3 dropped while the monitor fell behind (queue_full), "
      "17 missing by sequence number (gap)"]),
    ("a gap before the first packet",
     [(0, (0, 2, 0, 0, 0, 0)), (100, None)],
     [(None, 0, 2, {"station_buffer": 2})],
     [f"telquin-monitor: lost 2 packets before {stamp(0)}: "
      "2 missed in an outage, older than the station keeps (station_buffer)",
      "telquin-monitor: lost 2 packets in all: 2 missed in an outage, older than the station keeps "
      "(station_buffer)"]),
    ("gaps within a second of a line fold into the next",
     [(0, None), (100, (0, 0, 1, 0, 0, 0)), (200, (0, 0, 1, 0, 0, 0)), (300, (0, 0, 0, 0, 0, 4)),
      (2000, None)],
     [(0, 100, 1, {"gap": 1}), (100, 200, 1, {"gap": 1}), (200, 300, 4, {"at_station": 4})],
     [f"telquin-monitor: lost 1 packet between {stamp(0)} and {stamp(100)}: 1 missing by sequence number (gap)",
      f"telquin-monitor: lost 5 packets in 2 gaps between {stamp(100)} and {stamp(300)}: "
      "1 missing by sequence number (gap), 4 lost at the remote station (at_station)",
      "telquin-monitor: lost 6 packets in all: 2 missing by sequence number (gap), "
      "4 lost at the remote station (at_station)"]),
    # Refused messages are counted in all, but are no gap before a packet.
    ("forged messages count in all only",
     [(0, None), (100, (1, 0, 0, 0, 2, 0))],
     [(0, 100, 1, {"queue_full": 1})],
     [f"telquin-monitor: lost 1 packet between {stamp(0)} and {stamp(100)}: "
      "1 dropped while the monitor fell behind (queue_full)",
      "telquin-monitor: lost 1 packet in all: 1 dropped while the monitor fell behind (queue_full), "
      "2 forged messages ignored (forged)"]),
]


@pytest.mark.parametrize("name, deliveries, gaps, told", GAPS, ids=[case[0] for case in GAPS])
def test_a_told_gap_is_a_record_and_a_line(name, deliveries, gaps, told):
    out, err = feed_delivered("json", deliveries)
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["kind"] for r in records if r["kind"] == "packet"] == ["packet"] * len(deliveries)
    found = [r for r in records if r["kind"] == "gap"]
    assert len(found) == len(gaps), out
    for record, (start, end, lost, causes) in zip(found, gaps):
        if start is None:
            assert record["from"] is None
        else:
            assert datetime.datetime.fromisoformat(record["from"]) == station_time(start)
        assert datetime.datetime.fromisoformat(record["to"]) == station_time(end)
        assert record["lost"] == lost
        assert record["causes"] == {cause: causes.get(cause, 0) for cause in CAUSES}
        # Right before the packet it was told with.
        after = records[records.index(record) + 1]
        assert after["kind"] == "packet" and after["time"] == record["to"]
    assert err.splitlines() == told


@pytest.mark.parametrize("fmt", ("csv", "influx"))
def test_readings_formats_carry_no_gap_but_the_gap_is_told(fmt):
    deliveries = [(0, None), (500, (3, 0, 0, 0, 0, 0)), (600, None)]
    out, err = feed_delivered(fmt, deliveries)
    assert len(read_back(fmt, out.encode())) == len(deliveries), out
    assert "gap" not in out
    assert err.startswith(f"telquin-monitor: lost 3 packets between {stamp(0)} and {stamp(500)}"), err
