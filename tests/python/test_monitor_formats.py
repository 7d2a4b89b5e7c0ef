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

# (data type code, value bytes, data type name, typed value as read back)
PAYLOADS = [
    (0, b"", "none", None),
    (1, bytes([200]), "integer", 200),
    (2, bytes([0x9C, 0x40]), "integer", 40000),
    (3, struct.pack(">i", -2), "integer", -2),
    # The library writes DT_INT32 in single precision: 1.234568E+07.
    (3, struct.pack(">i", 12345678), "integer", 12345680),
    (4, struct.pack(">f", 1.5), "float", 1.5),
    (4, struct.pack(">f", -0.5), "float", -0.5),
    (4, struct.pack(">f", 123.456), "float", 123.456),
    (5, TEXT.encode("cp1252"), "string", TEXT),
    (5, b"12345", "string", "12345"),
    (6, b"\x00\xff\x01,\"\n\x7fA", "binary", b"\x00\xff\x01,\"\n\x7fA"),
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


def feed(fmt, packets):
    result = subprocess.run([str(BIN / "monitor_feed"), "--format", fmt],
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
            typed = {"none": lambda v: None, "integer": int, "float": float, "string": str,
                     "binary": bytes.fromhex}[kind](value)
            records.append(dict(tag=row["tag"], tag_number=int(row["tag_number"]), data_type=kind, value=typed,
                                status=int(row["status"]), rssi=int(row["rssi"]),
                                battery_low=row["battery_low"] == "1", error=row["error"] == "1",
                                time=datetime.datetime.fromisoformat(row["time"])))
    elif fmt == "json":
        for line in text.splitlines():
            r = json.loads(line)
            assert r["kind"] == "packet"
            value = bytes.fromhex(r["value"]) if r["data_type"] == "binary" else r["value"]
            records.append(dict(tag=r["tag"], tag_number=r["tag_number"], data_type=r["data_type"], value=value,
                                status=r["status"], rssi=r["rssi"], battery_low=r["battery_low"],
                                error=r["error"], time=datetime.datetime.fromisoformat(r["time"])))
    else:
        for line in text.split("\n")[:-1]:
            name, tags, fields, ns = parse_line_protocol(line)
            assert name == "telquin" and set(tags) == {"station", "tag"}
            kind = fields["data_type"]
            value = {"none": None, "integer": fields.get("value"), "float": fields.get("value"),
                     "string": fields.get("text", "").replace("\\n", "\n").replace("\\r", "\r"),
                     "binary": bytes.fromhex(fields.get("hex", ""))}[kind]
            records.append(dict(tag=tags["tag"], tag_number=fields["tag_number"], data_type=kind, value=value,
                                status=fields["status"], rssi=fields["rssi"], battery_low=fields["battery_low"],
                                error=fields["error"],
                                time=datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc)))
    return records


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_payload_reads_back_typed(fmt):
    packets = [packet(0x0100 + i, code, value) for i, (code, value, _, _) in enumerate(PAYLOADS)]
    packets.append(packet(0x0FFF, 1, bytes([7]), status=0x12, battery_low=True, error=True))
    before = datetime.datetime.now(datetime.timezone.utc)
    records = read_back(fmt, feed(fmt, packets))
    assert len(records) == len(packets), "one record a packet"
    for i, (record, (_, _, kind, value)) in enumerate(zip(records, PAYLOADS)):
        assert (record["tag"], record["tag_number"]) == (f"{0x0100 + i:04X}", 0x0100 + i)
        assert record["data_type"] == kind, record
        if kind == "float":
            assert math.isclose(record["value"], value, rel_tol=1e-6), record
        else:
            assert record["value"] == value, record
        assert record["time"].tzinfo is not None
        assert abs((record["time"] - before).total_seconds()) < 60
    assert records[5]["rssi"] == 0xF6 - 256 - 45, "the signal byte, signed, minus 45"
    flags = records[-1]
    assert (flags["status"], flags["battery_low"], flags["error"]) == (0x12, True, True)
    assert not records[0]["battery_low"] and not records[0]["error"]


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
    # "open" fills four bytes: the signal and CV bytes follow it (see packet()).
    assert all(r["data_type"] == "string" and r["value"].startswith(("open", "closed")) for r in by_tag["0A02"])
    assert any(r["value"] == "closed" for r in by_tag["0A02"])
    assert all(r["data_type"] == "integer" and r["battery_low"] and r["error"] for r in by_tag["0A03"])
    now = time.time()
    assert all(abs(r["time"].timestamp() - now) < 60 for r in records)
