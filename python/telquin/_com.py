"""The COM runtime of the platform library, seen through ctypes.

Types with the binary layout of 64-bit Windows (GUID, VARIANT, DISPPARAMS,
EXCEPINFO), strings as BSTRs from the runtime's own allocator, calls through
interface vtables, and the errors they report.
"""

import ctypes
import os
import sys
import sysconfig
import uuid
from ctypes import (POINTER, Structure, Union, byref, c_byte, c_double, c_float, c_int16,
                    c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

HRESULT = c_int32

# Variant types.
VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8 = 0, 1, 2, 3, 4, 5
VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 8, 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_ARRAY, VT_BYREF, VT_TYPEMASK = 0x2000, 0x4000, 0x0FFF

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
LOCALE_USER_DEFAULT = 0x400
CLSCTX_INPROC_SERVER = 1

S_OK = 0
S_FALSE = 1
E_NOTIMPL = 0x80004001
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_FAIL = 0x80004005
E_UNEXPECTED = 0x8000FFFF
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009


def unsigned(hr):
    return hr & 0xFFFFFFFF


def failed(hr):
    return unsigned(hr) & 0x80000000 != 0


class ComError(Exception):
    """A failed COM call: its HRESULT as an unsigned number, and the
    description and source the failing object gave."""

    def __init__(self, hresult, description="", source="", member=""):
        self.hresult = unsigned(hresult)
        self.description = description
        self.source = source
        self.member = member
        where = f"{member}: " if member else ""
        said = f" {description}" if description else ""
        by = f" ({source})" if source else ""
        super().__init__(f"{where}0x{self.hresult:08X}{said}{by}")

    @property
    def number(self):
        """The error number as automation clients see it: the HRESULT."""
        return self.hresult


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16), ("Data4", c_uint8 * 8)]

    @classmethod
    def parse(cls, text):
        u = uuid.UUID(text.strip("{}"))
        return cls.from_buffer_copy(u.bytes_le)

    def __str__(self):
        return "{" + str(uuid.UUID(bytes_le=bytes(self))).upper() + "}"

    def __eq__(self, other):
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self):
        return hash(bytes(self))


IID_IUnknown = GUID.parse("00000000-0000-0000-C000-000000000046")
IID_IDispatch = GUID.parse("00020400-0000-0000-C000-000000000046")
IID_IConnectionPointContainer = GUID.parse("B196B284-BAB4-101A-B69C-00AA00341D07")
IID_NULL = GUID()


class _VariantValue(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("bVal", c_uint8), ("iVal", c_int16),
                ("fltVal", c_float), ("dblVal", c_double), ("boolVal", c_int16), ("scode", c_int32),
                ("ullVal", c_uint64), ("ulVal", c_uint32), ("uiVal", c_uint16), ("cVal", c_byte),
                ("bstrVal", c_void_p), ("punkVal", c_void_p), ("parray", c_void_p),
                ("byref", c_void_p), ("_record", c_void_p * 2)]


class VARIANT(Structure):
    _fields_ = [("vt", c_uint16), ("wReserved1", c_uint16), ("wReserved2", c_uint16),
                ("wReserved3", c_uint16), ("v", _VariantValue)]


assert ctypes.sizeof(VARIANT) == 24


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    pass


EXCEPINFO._fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                      ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p),
                      ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                      ("pfnDeferredFillIn", ctypes.CFUNCTYPE(HRESULT, POINTER(EXCEPINFO))),
                      ("scode", c_int32)]


class SAFEARRAYBOUND(Structure):
    _fields_ = [("cElements", c_uint32), ("lLbound", c_int32)]


# ---- the libraries ----

def _platform_candidates():
    """Where the COM runtime may be, in order: the folder TELQUIN_LIBRARY_DIR
    names; the one the install rules wrote down; the private folder of an
    installation under this Python's prefix, /usr/local or /usr (a pip
    install of the package beside a package or source installation); the
    build tree when run from a clone; the loader's search path."""
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.environ.get("TELQUIN_LIBRARY_DIR")
    if folder:
        yield os.path.join(folder, "libplatform.so")
    try:
        from . import _installed  # written by the install rules
        yield os.path.normpath(os.path.join(here, _installed.PRIVATE_DIR, "libplatform.so"))
    except ImportError:
        pass
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    libs = dict.fromkeys(("lib", "lib64", os.path.join("lib", multiarch) if multiarch else "lib"))
    for prefix in dict.fromkeys((sys.prefix, "/usr/local", "/usr")):
        for lib in libs:
            yield os.path.join(prefix, lib, "telquin", "libplatform.so")
    yield os.path.normpath(os.path.join(here, "..", "..", "build", "bin", "libplatform.so"))
    yield "libplatform.so"  # the loader's search path


def _load_platform():
    tried = []
    for path in _platform_candidates():
        if os.path.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path} ({error})")
    raise ImportError("telquin: the COM runtime libplatform.so was not found; tried "
                      + ", ".join(dict.fromkeys(tried)) + ". Set TELQUIN_LIBRARY_DIR to its folder.")


runtime = _load_platform()


def _declare(name, restype, *argtypes):
    function = getattr(runtime, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


SysAllocStringLen = _declare("SysAllocStringLen", c_void_p, c_void_p, c_uint32)
SysFreeString = _declare("SysFreeString", None, c_void_p)
SysStringLen = _declare("SysStringLen", c_uint32, c_void_p)
VariantInit = _declare("VariantInit", None, POINTER(VARIANT))
VariantClear = _declare("VariantClear", HRESULT, POINTER(VARIANT))
VariantChangeType = _declare("VariantChangeType", HRESULT, POINTER(VARIANT), POINTER(VARIANT),
                             c_uint16, c_uint16)
SafeArrayCreateVector = _declare("SafeArrayCreateVector", c_void_p, c_uint16, c_int32, c_uint32)
SafeArrayDestroy = _declare("SafeArrayDestroy", HRESULT, c_void_p)
SafeArrayGetLBound = _declare("SafeArrayGetLBound", HRESULT, c_void_p, c_uint32, POINTER(c_int32))
SafeArrayGetUBound = _declare("SafeArrayGetUBound", HRESULT, c_void_p, c_uint32, POINTER(c_int32))
SafeArrayGetVartype = _declare("SafeArrayGetVartype", HRESULT, c_void_p, POINTER(c_uint16))
SafeArrayGetElement = _declare("SafeArrayGetElement", HRESULT, c_void_p, POINTER(c_int32), c_void_p)
SafeArrayPutElement = _declare("SafeArrayPutElement", HRESULT, c_void_p, POINTER(c_int32), c_void_p)
GetErrorInfo = _declare("GetErrorInfo", HRESULT, c_uint32, POINTER(c_void_p))
CLSIDFromProgID = _declare("CLSIDFromProgID", HRESULT, c_void_p, POINTER(GUID))
CoInitialize = _declare("CoInitialize", HRESULT, c_void_p)
CoUninitialize = _declare("CoUninitialize", None)
CoCreateInstance = _declare("CoCreateInstance", HRESULT, POINTER(GUID), c_void_p, c_uint32,
                            POINTER(GUID), POINTER(c_void_p))


# ---- strings ----

def olestr(text):
    """A zero-terminated UTF-16 buffer, for LPOLESTR parameters."""
    return ctypes.create_string_buffer((text + "\0").encode("utf-16-le"))


def bstr_from(text):
    data = str(text).encode("utf-16-le")
    b = SysAllocStringLen(ctypes.c_char_p(data), len(data) // 2)
    if not b and data:
        raise MemoryError("SysAllocStringLen")
    return b


def text_of(b):
    if not b:
        return ""
    return ctypes.string_at(b, SysStringLen(b) * 2).decode("utf-16-le", errors="surrogatepass")


def take_bstr(b):
    """The text of a BSTR the caller owns, which is freed."""
    try:
        return text_of(b)
    finally:
        if b:
            SysFreeString(b)


# ---- interfaces ----

_prototypes: dict = {}


def call(interface, slot, *args, argtypes=()):
    """Calls the method in vtable slot `slot` of an interface pointer; returns
    its HRESULT."""
    if not interface:
        raise ComError(E_POINTER, "call on a null interface")
    key = tuple(argtypes)
    proto = _prototypes.get(key)
    if proto is None:
        proto = _prototypes[key] = ctypes.CFUNCTYPE(HRESULT, c_void_p, *argtypes)
    vtable = ctypes.cast(interface, POINTER(POINTER(c_void_p)))[0]
    return proto(vtable[slot])(interface, *args)


def add_ref(interface):
    return call(interface, 1)


def release(interface):
    if interface:
        call(interface, 2)


def query_interface(interface, iid):
    out = c_void_p()
    hr = call(interface, 0, byref(iid), byref(out), argtypes=(POINTER(GUID), POINTER(c_void_p)))
    if failed(hr):
        raise ComError(hr, f"the object does not answer {iid}")
    return out.value


def error_from_thread(hr, member=""):
    """The error the failing call left in the thread's error information."""
    info = c_void_p()
    description = source = ""
    if GetErrorInfo(0, byref(info)) == S_OK and info.value:
        try:
            b = c_void_p()
            if call(info.value, 5, byref(b), argtypes=(POINTER(c_void_p),)) == S_OK:  # GetDescription
                description = take_bstr(b.value)
            b = c_void_p()
            if call(info.value, 4, byref(b), argtypes=(POINTER(c_void_p),)) == S_OK:  # GetSource
                source = take_bstr(b.value)
        finally:
            release(info.value)
    return ComError(hr, description, source, member)


def check(hr, member=""):
    if failed(hr):
        raise error_from_thread(hr, member)
    return hr


def clsid_of(class_name):
    """A class identifier from its text ("{...}") or its programmatic identifier."""
    if class_name.startswith("{") or class_name.count("-") == 4:
        return GUID.parse(class_name)
    clsid = GUID()
    hr = CLSIDFromProgID(ctypes.cast(olestr(class_name), c_void_p), byref(clsid))
    if failed(hr):
        raise ComError(hr, f"{class_name} is not a registered programmatic identifier",
                       member="CLSIDFromProgID")
    return clsid


def create_instance(class_name, iid=IID_IDispatch):
    """Creates an object of a registered class and returns the requested
    interface pointer (the caller releases it)."""
    clsid = clsid_of(class_name)
    out = c_void_p()
    check(CoCreateInstance(byref(clsid), None, CLSCTX_INPROC_SERVER, byref(iid), byref(out)),
          f"creating {class_name}")
    return out.value
