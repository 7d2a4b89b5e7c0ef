"""Creation, late binding by name and the errors a client sees."""

import pytest

import telquin

CLSID = "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}"


@pytest.mark.parametrize("cls", ["Telquin.DataProvider", "telquin.dataprovider", CLSID])
def test_created_by_progid_or_class_identifier(cls):
    obj = telquin.create(cls)
    try:
        assert obj.get("Version") == pytest.approx(2.1)
        assert obj.Version() == obj.get("Version"), "method-or-get reaches the same member"
    finally:
        obj.release()


@pytest.mark.parametrize("cls, hresult", [
    ("No.Such.Class", 0x800401F3),                              # CO_E_CLASSSTRING
    ("{00000000-1111-2222-3333-444444444444}", 0x80040154),     # REGDB_E_CLASSNOTREG
])
def test_creating_an_unknown_class_raises_with_its_number(cls, hresult):
    with pytest.raises(telquin.ComError) as raised:
        telquin.Provider(cls)
    assert raised.value.hresult == hresult


def test_members_are_found_by_name_with_the_documented_dispids():
    obj = telquin.create()
    try:
        for name, dispid in [("Initialise", 0x60030020), ("Terminate", 0x60030021),
                             ("ReadPacket", 0x6803001F), ("Version", 0x6803001D),
                             ("DLLVersion", 0x6803001C), ("BaseStationChannel", 0x68030030),
                             ("RemoteRead", 0x60030036), ("DecodeQDL", 0x60030040),
                             ("initialise", 0x60030020)]:
            assert obj.dispid(name) == dispid, name
        with pytest.raises(telquin.ComError) as raised:
            obj.NoSuchMember()
        assert raised.value.hresult == 0x80020006  # DISP_E_UNKNOWNNAME
    finally:
        obj.release()


def test_provider_opens_reports_versions_and_terminates(provider):
    assert provider.version == pytest.approx(2.1)
    assert isinstance(provider.dll_version, float) and provider.dll_version > 0


def test_absent_base_station_raises_with_the_open_result(monkeypatch):
    monkeypatch.setenv("ZEBDRV_USB_ABSENT", "1")
    p = telquin.Provider()
    with pytest.raises(telquin.NoBaseStationError) as raised:
        p.open()
    assert raised.value.result != 0
    assert p.dispatch is None, "a refused open releases the provider"


def test_bad_arguments_raise_instead_of_calling():
    obj = telquin.create()
    try:
        with pytest.raises(telquin.ComError) as raised:
            obj.Initialise("not a port", 0)
        assert raised.value.hresult == 0x80020005  # DISP_E_TYPEMISMATCH
        with pytest.raises(telquin.ComError) as raised:
            obj.Initialise(0)
        assert raised.value.hresult == 0x8002000E  # DISP_E_BADPARAMCOUNT
        with pytest.raises(TypeError):
            obj.Initialise(object(), 0)
    finally:
        obj.release()


@pytest.mark.parametrize("args, hresult, description", [
    ((1, 0x10, 0, 1.5, telquin.DT_STRING), 0x800403EB,
     "Invalid DataType! Type must be DT_UINT8, DT_UINT16, DT_INT32 or DT_FLOAT!"),
    ((1, 0x10, 0, 300.0, telquin.DT_UINT8), 0x800403EC, "Value invalid for DT_UINT8!"),
    ((1, 0x10, 0, -1.0, telquin.DT_UINT16), 0x800403EC, "Value invalid for DT_UINT16!"),
])
def test_a_failing_member_raises_number_description_and_source(provider, args, hresult, description):
    with pytest.raises(telquin.ComError) as raised:
        provider.dispatch.WritePacketNumeric(*args)
    error = raised.value
    assert (error.hresult, error.number) == (hresult, hresult)
    assert error.description == description
    assert error.source == "Telquin.DataProvider"
    assert f"0x{hresult:08X}" in str(error)


def test_arrays_and_references_travel_both_ways():
    # A logger payload: value 1 = 00 00 01 00 (256), value 2 = FF FF FF FE (-2),
    # values 3 to 10 zero, time stamp 01 2C (300); one character per byte.
    payload = (bytes([0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFE]) + bytes(32) + bytes([0x01, 0x2C]))
    data = telquin.ByRef(payload.decode("cp1252"), telquin.VT_BSTR)
    timestamp = telquin.ByRef(0, telquin.VT_I4)
    values = telquin.ByRef([9.0] * 11, telquin.VT_ARRAY | telquin.VT_R4)  # indices 0 to 10
    obj = telquin.create()
    try:
        obj.DecodeQDL(data, timestamp, values)
    finally:
        obj.release()
    assert timestamp.value == 300
    assert values.value == [9.0, 256.0, -2.0] + [0.0] * 8, "index 0 is not touched"
    assert data.value == payload.decode("cp1252"), "the payload is not changed"
