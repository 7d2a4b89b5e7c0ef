"""A provider's life as a client meets it: bad numbers and times refused
before they reach the server, a closed provider that says so, and no driver
copy left in TMP however a provider ends."""

import gc
import math
import os
import pathlib

import pytest

import telquin
from telquin.dispatch import Dispatch

TMP = pathlib.Path(os.environ["TMP"])


def copies():
    """The private driver copies in TMP."""
    return {path.name for path in TMP.glob("Zeb*.dll")}


@pytest.mark.parametrize("call", [
    lambda p: p.sleep(2**64 + 0xA1),           # would wrap to tag 0xA1
    lambda p: p.read(2**70),                   # would wrap to tag 0
    lambda p: p.read(-2**64 - 1),
    lambda p: p.pause(2**64),
    lambda p: p.write(2**64 + 0x10, "text"),
    lambda p: p.dispatch.DecodeQDL(telquin.ByRef("", telquin.VT_BSTR), telquin.ByRef(0),
                                   telquin.ByRef([0, 2**40], telquin.VT_ARRAY | telquin.VT_I4)),
], ids=["sleep", "read", "read-negative", "pause", "write", "array-element"])
def test_numbers_beyond_their_width_are_refused_not_wrapped(provider, call):
    provider.sleep(0x00A1 + 1)  # the window is armed for another tag
    with pytest.raises(OverflowError):
        call(provider)
    assert provider.read(0x00A1) == "", "the provider still answers"


@pytest.mark.parametrize("seconds", [math.nan, -1, -0.001, -math.inf])
def test_a_time_that_is_not_a_duration_is_a_value_error(provider, seconds):
    with pytest.raises(ValueError):
        list(provider.packets(seconds=seconds))
    with pytest.raises(ValueError):
        provider.pump(seconds)


def set_channel(p):
    p.channel = 2


@pytest.mark.parametrize("call", [
    lambda p: p.open(), lambda p: p.read(0x00A1), lambda p: p.channel, set_channel,
    lambda p: p.version, lambda p: p.base_station_id, lambda p: p.sleep(),
    lambda p: p.wake(), lambda p: p.write(0x10, 1.5), lambda p: p.remote_read(1, 1),
    lambda p: p.packets(), lambda p: list(p.packets(seconds=0)), lambda p: p.pump(),
], ids=["open", "read", "channel", "set-channel", "version", "base-station-id", "sleep", "wake",
        "write", "remote-read", "packets", "packets-now", "pump"])
def test_a_closed_provider_raises_one_clear_error(call):
    p = telquin.Provider().open()
    p.close()
    with pytest.raises(telquin.ClosedError, match="the provider is closed") as raised:
        call(p)
    assert isinstance(raised.value, ValueError)
    p.close()  # still idempotent


def test_a_provider_dropped_unopened_leaves_no_copy():
    before = copies()
    p = telquin.Provider()
    (made,) = copies() - before
    del p
    gc.collect()
    assert made not in copies()


class Interrupted(BaseException):
    pass


@pytest.mark.parametrize("after_the_server", [False, True],
                         ids=["before-initialise", "after-initialise"])
def test_an_open_that_fails_closes_the_provider(monkeypatch, after_the_server):
    """An error in Initialise, or just after it (Ctrl-C), leaves nothing open."""
    real_call = Dispatch.call

    def failing(self, name, *args):
        if name != "Initialise":
            return real_call(self, name, *args)
        if after_the_server:
            real_call(self, name, *args)  # registered and opened
        raise Interrupted()

    before = copies()
    p = telquin.Provider()
    monkeypatch.setattr(Dispatch, "call", failing)
    with pytest.raises(Interrupted):
        p.open()
    monkeypatch.undo()
    assert p.dispatch is None
    assert copies() == before, "the provider was terminated and released"
    with pytest.raises(telquin.ClosedError):
        p.read(0)
