"""Packets the driver lost, as the Python client tells them: a
PacketsLostWarning once per gap, the gap on the packet after it, and the
totals by cause on the provider. The packets go through the recording driver
with the station times and losses each test gives (losses_child.py, in a
process of its own)."""

import datetime
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import telquin
from conftest import BIN

T0 = 1_650_000_000_000_000_000  # the station's clock, nanoseconds since 1970
CAUSES = ("queue_full", "station_buffer", "gap", "malformed", "forged", "at_station")
PACKET = "0000010310100001070000F650"  # a uint8 of 7 from tag 0x1010


def at(ms):
    return datetime.datetime.fromtimestamp((T0 + ms * 1_000_000) / 1e9, datetime.timezone.utc)


def run(tmp_path, deliveries, *mode):
    """deliveries: (milliseconds after T0, losses before by cause or None);
    mode "error" makes the warning an error."""
    system = tmp_path / "root" / "system32"
    system.mkdir(parents=True)
    shutil.copy(BIN / "ZebDrvRecorder.dll", system / "ZebDrv.dll")
    env = dict(os.environ, SystemRoot=str(tmp_path / "root"), ZEBDRV_USB_ABSENT="1")
    given = [(PACKET, T0 + ms * 1_000_000, lost) for ms, lost in deliveries]
    result = subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("losses_child.py")),
                             json.dumps(given), *mode], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def counts(**named):
    return {cause: named.get(cause, 0) for cause in CAUSES}


# (name, deliveries, gaps as (since ms or None, until ms, counts by name),
# totals by name)
CASES = [
    ("an unbroken run tells nothing", [(0, None), (100, None), (200, None)], [], {}),
    ("a gap between two packets", [(0, None), (500, (3, 0, 17, 0, 0, 0)), (600, None)],
     [(0, 500, {"queue_full": 3, "gap": 17})], {"queue_full": 3, "gap": 17}),
    ("a gap before the first packet", [(0, (0, 2, 0, 0, 0, 0)), (100, None)],
     [(None, 0, {"station_buffer": 2})], {"station_buffer": 2}),
    ("one warning a gap, however close", [(0, None), (1, (0, 0, 1, 0, 0, 0)), (2, (0, 0, 0, 0, 0, 4)), (3, None)],
     [(0, 1, {"gap": 1}), (1, 2, {"at_station": 4})], {"gap": 1, "at_station": 4}),
    # Refused messages count in the totals, but are no gap before a packet.
    ("forged messages count in all only", [(0, None), (100, (1, 0, 0, 0, 2, 0))],
     [(0, 100, {"queue_full": 1})], {"queue_full": 1, "forged": 2}),
]


@pytest.mark.parametrize("name, deliveries, gaps, totals", CASES, ids=[c[0] for c in CASES])
def test_a_told_gap_is_warned_once_and_counted(tmp_path, name, deliveries, gaps, totals):
    out = run(tmp_path, deliveries)
    assert out["before"] == [0] * 6
    assert len(out["packets"]) == len(deliveries)
    assert [w["category"] for w in out["warnings"]] == ["PacketsLostWarning"] * len(gaps)
    told = {until: counts(**by_name) for _, until, by_name in gaps}
    for (ms, _), packet in zip(deliveries, out["packets"]):
        assert datetime.datetime.fromisoformat(packet["time"]) == at(ms)
        assert packet["lost_before"] == told.get(ms), packet
    for warning, (since, until, by_name) in zip(out["warnings"], gaps):
        assert warning["losses"] == counts(**by_name)
        assert warning["since"] is None if since is None else datetime.datetime.fromisoformat(warning["since"]) == at(since)
        assert datetime.datetime.fromisoformat(warning["until"]) == at(until)
        lost = sum(n for cause, n in by_name.items() if cause not in ("malformed", "forged"))
        assert warning["text"].startswith(f"lost {lost} packet"), warning["text"]
    assert out["losses"] == counts(**totals)
    assert out["packets_lost"] == sum(n for c, n in totals.items() if c not in ("malformed", "forged"))


def test_a_loss_made_an_error_raises_from_the_reader_and_keeps_the_packet(tmp_path):
    out = run(tmp_path, [(0, None), (500, (3, 0, 0, 0, 0, 0)), (600, None)], "error")
    assert len(out["raised"]) == 1 and out["raised"][0].startswith("lost 3 packets between "), out["raised"]
    assert [p["lost_before"] for p in out["packets"]] == [None, counts(queue_full=3), None]


def test_losses_are_named_by_cause_and_a_closed_provider_has_none():
    losses = telquin.Losses(queue_full=3, gap=17, forged=2)
    assert losses._fields == CAUSES
    assert losses.packets == 20
    assert str(losses) == "3 queue_full, 17 gap, 2 forged"
    assert str(telquin.Losses()) == "nothing lost"
    provider = telquin.Provider()
    provider.close()
    with pytest.raises(telquin.ClosedError):
        provider.losses


def test_the_simulated_station_counts_nothing_lost_in_a_quiet_run(provider):
    provider.pump(0.3)
    assert provider.losses == telquin.Losses()
