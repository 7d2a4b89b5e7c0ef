"""PacketArrived into Python: the sink's marshalling and its connection."""

import contextlib
import ctypes
from ctypes import POINTER, byref, c_int16, c_int32, c_uint8, c_uint32, c_void_p

import pytest

import telquin
from telquin import _com
from telquin._com import DISPPARAMS, EXCEPINFO, GUID, VARIANT

VT_BYREF = 0x4000
# PacketArrived: dispid 1; BaseStation 8-bit, DataTag 32-bit, Value string,
# Status 8-bit, RSSI 16-bit, CV 16-bit, BattLow and Error booleans, all by reference.
FIELDS = [(17, c_uint8, 2), (3, c_int32, 0x00A1), (8, None, "21.5"), (17, c_uint8, 0x40),
          (2, c_int16, -71), (2, c_int16, 180), (11, c_int16, -1), (11, c_int16, 0)]


def raise_event(sink_pointer, dispid=1, fields=FIELDS):
    """Calls a sink's Invoke as the library raises PacketArrived."""
    cells, keep = [], []
    for vt, ctype, value in fields:
        if ctype is None:
            cell = c_void_p(_com.bstr_from(value))
        else:
            cell = ctype(value)
        keep.append(cell)
        v = VARIANT()
        v.vt, v.v.byref = VT_BYREF | vt, ctypes.addressof(cell)
        cells.append(v)
    array = (VARIANT * len(cells))(*reversed(cells))  # arguments stand in reverse order
    params = DISPPARAMS(array, None, len(cells), 0)
    hr = _com.call(sink_pointer, 6, dispid, byref(_com.IID_NULL), 0, 1, byref(params), None,
                   None, None, argtypes=(c_int32, POINTER(GUID), c_uint32, ctypes.c_uint16,
                                         POINTER(DISPPARAMS), POINTER(VARIANT), POINTER(EXCEPINFO),
                                         POINTER(c_uint32)))
    _com.SysFreeString(keep[2].value)
    return _com.unsigned(hr)


def test_a_raised_packet_reaches_python_with_its_fields_in_order_and_types(provider):
    assert raise_event(provider._sink.pointer) == 0
    (packet,) = list(provider.packets(count=1, seconds=0))
    assert packet[:8] == telquin.Packet(base_station=2, tag=0x00A1, value="21.5", status=0x40,
                                        rssi=-71, cv=180, batt_low=True, error=False)[:8]
    assert [type(x) for x in packet[:8]] == [int, int, str, int, int, int, bool, bool]
    assert (packet.data_type, packet.typed_value, packet.raw) == ("float", 21.5, None)


def test_the_sink_answers_the_event_interfaces_and_refuses_others(provider):
    sink = provider._sink.pointer
    for iid in ["{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}",    # __DataProvider
                "{C046B995-C2B0-4A3D-B555-20CA671FCC10}",    # the earlier one the viewer connects by
                "{00020400-0000-0000-C000-000000000046}"]:   # IDispatch
        pointer = _com.query_interface(sink, GUID.parse(iid))
        assert pointer == sink
        _com.release(pointer)
    with pytest.raises(telquin.ComError):
        _com.query_interface(sink, GUID.parse("{C526C481-FFB0-4182-82B2-CD92C9A9F014}"))
    assert raise_event(sink, dispid=2) == 0x80020003  # DISP_E_MEMBERNOTFOUND


def test_the_connection_holds_the_sink_until_closed():
    p = telquin.Provider().open()
    sink = p._sink
    assert sink.references > 0
    p.close()
    assert sink.references == 0
    p.close()  # a second close does nothing


def test_an_exception_in_a_handler_surfaces_in_the_loop_not_in_the_server(provider):
    def broken(dispid, args):
        raise RuntimeError("handler bug")
    provider._sink.handler = broken
    assert raise_event(provider._sink.pointer) == 0x80004005  # E_FAIL to the server
    with pytest.raises(RuntimeError, match="handler bug"):
        provider.pump()


_glib = ctypes.CDLL("libglib-2.0.so.0")
_SOURCE_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, c_void_p)
_glib.g_idle_add.argtypes = [_SOURCE_FUNC, c_void_p]
_glib.g_idle_add.restype = ctypes.c_uint
_glib.g_source_remove.argtypes = [ctypes.c_uint]


@contextlib.contextmanager
def flood(sink_pointer):
    """A source that is always ready and raises PacketArrived at the sink at
    every pass over the thread's context, as a flood of packets does."""
    callback = _SOURCE_FUNC(lambda data: (raise_event(sink_pointer), 1)[1])
    source = _glib.g_idle_add(callback, None)
    try:
        yield
    finally:
        _glib.g_source_remove(source)


@pytest.mark.parametrize("wait", [lambda p: list(p.packets()), lambda p: p.pump(3600),
                                  lambda p: list(p.packets(seconds=3600, tag=0xFFFF)),
                                  lambda p: p.close()],
                         ids=["packets", "pump", "packets-for-an-hour", "close"])
def test_ctrl_c_in_the_sink_ends_the_wait_under_a_flood(provider, wait):
    def interrupted(dispid, args):
        raise KeyboardInterrupt
    provider._sink.handler = interrupted
    with flood(provider._sink.pointer), pytest.raises(KeyboardInterrupt):
        wait(provider)


def test_packets_for_a_time_end_under_a_flood(provider):
    with flood(provider._sink.pointer):
        received = list(provider.packets(seconds=0.2))
        assert received, "the flood is heard"
        # A reader that stops now and then still gets its packets.
        for _ in provider.packets(seconds=0.2):
            provider.pump(0)
