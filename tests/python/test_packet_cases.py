"""Every packet of tests/packet/cases.json, the table of received bytes the
C++ tests read too, as the Python client reads it: by its decoder alone and
through a real provider, in both text encodings."""

import datetime
import json
import math

import pytest

import telquin
from telquin import ByRef, VT_ARRAY, VT_I4, VT_UI1
from conftest import ROOT

CASES = json.loads((ROOT / "tests" / "packet" / "cases.json").read_text(encoding="utf-8"))["cases"]
ENCODINGS = ("cp1252", "utf-8")


def text_in(case, encoding):
    return case.get("value_utf8", case["value"]) if encoding == "utf-8" else case["value"]


def number_of(case):
    """The case's number; a float that is none has its value text only."""
    if case["value"] in ("nan", "inf", "-inf"):
        return float(case["value"])
    return case["number"]


def same_number(actual, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(actual, float) and math.isnan(actual)
    return actual == expected and (actual is None) == (expected is None)


def by_name(cases):
    return pytest.mark.parametrize("case", cases, ids=[c["name"] for c in cases])


@by_name(CASES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_the_decoder_reads_each_case(case, encoding):
    p = telquin.decode_packet(bytes.fromhex(case["packet"]), encoding)
    assert (p.station, p.tag, p.status, p.battery_low, p.error) == (
        case["station"], case["tag"], case["status"], case["battery_low"], case["error"])
    assert p.data_type == case["data_type"]
    assert p.text == text_in(case, encoding)
    assert same_number(p.number, number_of(case)), p.number
    assert (p.rssi, p.link_quality) == (case["rssi"], case["link_quality"])


@pytest.mark.parametrize("packet", [
    pytest.param("00 00 01 02 12 34 00 01 2A 00 00 00 F6", id="kind 2"),
    pytest.param("00 00 01 03 12 34 00 07 2A 00 00 00 F6", id="data type 7"),
    pytest.param("00 00 01 03 12 34 00 FF 01 00 00 00 F6", id="a command to a device"),
    pytest.param("00 00 01 03 12 34 00 06" + " 00" * 122, id="130 bytes"),
])
def test_the_decoder_refuses_what_raises_no_event(packet):
    with pytest.raises(ValueError):
        telquin.decode_packet(bytes.fromhex(packet))


@pytest.fixture(scope="module")
def shared_provider():
    """One provider on the simulated network for every case: a provider per
    case would spend a second closing each."""
    with telquin.Provider() as provider:
        yield provider


def feed(provider, data):
    """The Packet the client yields for bytes received as the driver hands
    them on, in a zero-filled reception buffer."""
    buffer = data.ljust(129, b"\0")
    provider.dispatch.TriggerEvent(ByRef(buffer, VT_ARRAY | VT_UI1), ByRef(len(data), VT_I4))
    (packet,) = list(provider.packets(seconds=0, tag=data[4] << 8 | data[5]))
    return packet


@by_name(CASES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_a_provider_yields_each_case(shared_provider, case, encoding):
    shared_provider.text_encoding = encoding
    before = datetime.datetime.now(datetime.timezone.utc)
    packet = feed(shared_provider, bytes.fromhex(case["packet"]))
    assert (packet.base_station, packet.tag, packet.status, packet.batt_low, packet.error) == (
        case["station"], case["tag"], case["status"], case["battery_low"], case["error"])
    assert packet.data_type == case["data_type"]
    assert packet.text == text_in(case, encoding)
    assert same_number(packet.number, number_of(case)), packet.number
    assert (packet.signal_strength, packet.link_quality) == (case["rssi"], case["link_quality"])
    # The event's own cells stay as the library raises them: numbers always.
    assert isinstance(packet.rssi, int) and isinstance(packet.cv, int)
    if case["rssi"] is not None:
        assert packet.rssi == case["rssi"]
    if case["link_quality"] is not None:
        assert packet.cv == case["link_quality"]
    if case["event_text"] is not None:
        assert packet.value == case["event_text"]
    else:
        assert len(packet.value) == 117, "a payload's text padded as the library pads it"
        if case["data_type"] == "string":
            assert packet.value.startswith(case["value"])
    assert packet.arrival.tzinfo is not None
    assert abs((packet.arrival - before).total_seconds()) < 30
