"""Every argument the client passes on is checked first: a wrong type is a
TypeError, a value outside its range a ValueError, each naming the argument,
never a silent wrong packet or a raw COM error."""

import pytest

import telquin

BAD = [
    (lambda p: setattr(p, "channel", 2.5), TypeError, "channel"),
    (lambda p: setattr(p, "channel", 17), ValueError, "channel"),
    (lambda p: p.write(-1, 1), ValueError, "tag"),
    (lambda p: p.write(2**40, 1), ValueError, "tag"),
    (lambda p: p.write(0x00A1, 2**70), ValueError, "value"),
    (lambda p: p.write(0x00A1, "x" * 500), ValueError, "117 bytes"),
    (lambda p: p.write(0x00A1, 1, status=300), ValueError, "status"),
    (lambda p: p.write(0x00A1, 1, data_type=1.5), TypeError, "data_type"),
    (lambda p: p.wake(2**24), ValueError, "id"),
    (lambda p: p.remote_read(0x100F01, 300), ValueError, "param"),
    (lambda p: p.remote_write(0, 1, 5), ValueError, "id"),
    (lambda p: p.sleep(70000), ValueError, "tag"),
    (lambda p: p.pause("00A1"), TypeError, "tag"),
    (lambda p: p.read(0x00A1, timeout=-1), ValueError, "timeout"),
]


@pytest.mark.parametrize("call, error, named", BAD)
def test_a_bad_argument_is_refused_by_name(provider: telquin.Provider, call, error, named) -> None:
    with pytest.raises(error, match=named):
        call(provider)


def test_good_arguments_still_pass(provider: telquin.Provider) -> None:
    provider.write(0x00A1, 1.5)
    provider.write(0x00A1, "x" * 117)
    provider.wake(0xFFFFFF)
    provider.channel = 1
    assert provider.base_station_id > 0
