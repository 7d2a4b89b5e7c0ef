"""The Python client against the simulated network of network.ini: packets
with their types, the radio channel, sleep and wake, remote parameters."""

import ctypes
import os
import time

import pytest

import telquin

TEMPERATURE, DOOR, WEAK, PROBE, ELSEWHERE = 0x0A01, 0x0A02, 0x0A03, 0x0A04, 0x0B01
WEAK_ID, PROBE_ID, TEMPERATURE_ID = 0x300003, 0x300004, 0x300001


def heard(p, seconds):
    """Tag -> the packets heard in `seconds`."""
    tags = {}
    for packet in p.packets(seconds=seconds):
        tags.setdefault(packet.tag, []).append(packet)
    return tags


def test_packets_arrive_with_their_types_and_flags(provider):
    tags = heard(provider, 1.0)
    assert {TEMPERATURE, DOOR, WEAK, PROBE} <= set(tags), "every device on channel 1 is heard"
    assert ELSEWHERE not in tags, "a device on channel 2 is not"
    for packets in tags.values():
        for packet in packets:
            assert [type(x) for x in packet[:8]] == [int, int, str, int, int, int, bool, bool]
            assert packet.base_station == 1
    assert all(0 <= float(k.value.replace(",", ".")) <= 100 for k in tags[TEMPERATURE])
    # A string value is always 117 characters: the text, the packet's trailing bytes, zeros.
    assert all(k.value.startswith(("open", "closed")) and len(k.value) == 117 for k in tags[DOOR])
    weak = tags[WEAK][0]
    assert (weak.status, weak.batt_low, weak.error) == (0x12, True, True)
    temperature = tags[TEMPERATURE][0]
    assert (temperature.batt_low, temperature.error) == (False, False)
    assert all(k.rssi < 0 for k in tags[TEMPERATURE]), "signal strength in dBm"


def test_packets_stop_at_a_count_and_filter_by_tag(provider):
    started = time.monotonic()
    packets = list(provider.packets(seconds=5, count=3, tag=DOOR))
    assert [k.tag for k in packets] == [DOOR] * 3
    assert time.monotonic() - started < 2, "a count ends the wait as soon as it is reached"


def test_the_channel_reads_and_changes_what_is_heard(provider):
    assert provider.channel == 1
    provider.channel = 2
    try:
        assert provider.channel == 2
        provider.pump(0.2)  # packets heard before the change
        list(provider.packets(seconds=0))
        assert set(heard(provider, 0.6)) == {ELSEWHERE}
    finally:
        provider.channel = 1


@pytest.mark.parametrize("wake_by_id", [True, False])
def test_a_device_sent_to_sleep_stays_silent_until_woken(provider, wake_by_id):
    provider.sleep(WEAK)
    provider.pump(0.5)  # its next packet is answered with the sleep command
    list(provider.packets(seconds=0))
    quiet = heard(provider, 0.6)
    assert WEAK not in quiet, "the device sleeps"
    assert TEMPERATURE in quiet, "the others go on"
    provider.wake(WEAK_ID if wake_by_id else None)
    assert list(provider.packets(seconds=2, count=1, tag=WEAK)), "the device is awake again"


def test_remote_parameters_of_a_paused_device(provider):
    with pytest.raises(telquin.RemoteError) as raised:
        provider.remote_read(TEMPERATURE_ID, 1)
    assert raised.value.name == "RT_NORESPONSE", "a device that is not paused does not answer"

    provider.pause(PROBE)
    provider.pump(0.5)
    assert provider.remote_read(PROBE_ID, 1) == "300"
    assert provider.remote_read(PROBE_ID, 2) == "Probe"
    provider.remote_write(PROBE_ID, 1, 450)
    assert provider.remote_read(PROBE_ID, 1) == "450"
    with pytest.raises(telquin.RemoteError) as raised:
        provider.remote_read(PROBE_ID, 9)
    assert raised.value.name == "RT_NAK"
    with pytest.raises(telquin.RemoteError) as raised:
        provider.remote_write(PROBE_ID, 1, "not a number")
    assert raised.value.name == "RT_INVALID_DATA"
    provider.wake()  # the pause window may have reached other devices too


def loaded_drivers():
    """The simulated drivers mapped into this process (the one in the library
    folder and any private copy), by the functions that show what they sent."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            path = fields[5].strip() if len(fields) == 6 else ""
            if os.path.basename(path).startswith("Zeb") and path.endswith(".dll"):
                paths.add(path)
    drivers = []
    for path in sorted(paths):
        driver = ctypes.CDLL(path)
        if hasattr(driver, "ZebSimSentCount"):
            driver.ZebSimSentCount.restype = ctypes.c_int32
            driver.ZebSimSentPacket.restype = ctypes.c_int32
            driver.ZebSimSentPacket.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8),
                                                ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32]
            drivers.append(driver)
    return drivers


def sent_by(action):
    """(base station, packet bytes) of every packet the drivers took while `action` ran."""
    drivers = loaded_drivers()
    assert drivers, "no simulated driver is loaded"
    before = [d.ZebSimSentCount() for d in drivers]
    action()
    sent = []
    for driver, first in zip(drivers, before):
        for index in range(first, driver.ZebSimSentCount()):
            station = ctypes.c_uint8()
            buffer = (ctypes.c_uint8 * 256)()
            length = driver.ZebSimSentPacket(index, ctypes.byref(station), buffer, len(buffer))
            assert length >= 0, "the packet is kept"
            sent.append((station.value, bytes(buffer[:length])))
    return sent


# Kind 3, tag high byte first, status, data type, value (a float: IEEE 754
# single precision, high byte first; 12.5 is 41 48 00 00, 3 is 40 40 00 00).
@pytest.mark.parametrize("value, data_type, packet", [
    (12.5, None, "03 0C01 00 04 41480000"),
    (3, None, "03 0C01 00 04 40400000"),
    (3, telquin.DT_INT32, "03 0C01 00 03 00000003"),
    (200, telquin.DT_UINT8, "03 0C01 00 01 C8"),
    ("hi", None, "03 0C01 00 05 6869"),
])
def test_write_sends_a_float_unless_told_otherwise(provider, value, data_type, packet):
    def write():
        if data_type is None:
            provider.write(0x0C01, value)
        else:
            provider.write(0x0C01, value, data_type=data_type)
    assert sent_by(write) == [(provider.base_station, bytes.fromhex(packet))]


def test_a_transmitted_packet_out_of_range_raises_with_the_documented_number(provider):
    provider.write(0x0C01, 12.5)  # a float is fine
    with pytest.raises(telquin.ComError) as raised:
        provider.write(0x0C01, 256, data_type=telquin.DT_UINT8)
    assert raised.value.hresult == 0x800403EC
    assert raised.value.source == "Telquin.DataProvider"
