"""Late binding through IDispatch: members found by name, arguments and
results as VARIANTs, failures raised as ComError with what EXCEPINFO said,
and event sinks implemented in Python."""

import ctypes
from ctypes import POINTER, Structure, addressof, byref, c_int32, c_uint16, c_uint32, c_void_p

from . import _com
from ._com import (GUID, VARIANT, DISPPARAMS, EXCEPINFO, ComError, VT_ARRAY, VT_BOOL, VT_BSTR,
                   VT_BYREF, VT_DISPATCH, VT_EMPTY, VT_I1, VT_I2, VT_I4, VT_I8, VT_INT, VT_NULL,
                   VT_R4, VT_R8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_UINT, VT_VARIANT, VT_ERROR,
                   VT_TYPEMASK)

_VariantCopyInd = _com._declare("VariantCopyInd", _com.HRESULT, POINTER(VARIANT), POINTER(VARIANT))


class ByRef:
    """An argument passed by reference: the member may change it; afterwards
    `value` holds what it left there. `vt` names the type to pass it as."""

    def __init__(self, value=None, vt=None):
        self.value = value
        self.vt = vt

    def __repr__(self):
        return f"ByRef({self.value!r})"


# Element types of safe arrays, by variant type.
_ELEMENTS = {VT_I2: ctypes.c_int16, VT_I4: ctypes.c_int32, VT_R4: ctypes.c_float,
             VT_R8: ctypes.c_double, VT_BOOL: ctypes.c_int16, VT_UI1: ctypes.c_uint8,
             VT_I1: ctypes.c_int8, VT_UI2: ctypes.c_uint16, VT_UI4: ctypes.c_uint32,
             VT_INT: ctypes.c_int32, VT_UINT: ctypes.c_uint32, VT_I8: ctypes.c_int64,
             VT_UI8: ctypes.c_uint64, VT_BSTR: c_void_p}


_INTEGERS = {VT_I2, VT_I4, VT_UI1, VT_I1, VT_UI2, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8}


def _array(values, element):
    array = _com.SafeArrayCreateVector(element, 0, len(values))
    if not array:
        raise ComError(_com.E_FAIL, "SafeArrayCreateVector")
    for i, item in enumerate(values):
        index = c_int32(i)
        if element == VT_BSTR:
            b = _com.bstr_from(item)
            hr = _com.SafeArrayPutElement(array, byref(index), b)  # copies the string
            _com.SysFreeString(b)
        else:
            cell = _ELEMENTS[element](-1 if element == VT_BOOL and item is True else item)
            if element in _INTEGERS and not isinstance(item, bool) and cell.value != item:
                _com.SafeArrayDestroy(array)  # ctypes would have wrapped it
                raise OverflowError(f"telquin: element {i} of an array, {item}, does not fit "
                                    f"in its {ctypes.sizeof(cell) * 8}-bit cell")
            hr = _com.SafeArrayPutElement(array, byref(index), addressof(cell))
        if _com.failed(hr):
            _com.SafeArrayDestroy(array)
            raise ComError(hr, f"element {i} of an array does not fit")
    return array


def to_variant(value, v, vt=None):
    """Fills an initialised VARIANT with a Python value: bool, int, float, str,
    None, bytes (array of bytes), a list or tuple (an array), or a Dispatch;
    `vt` converts it to that type (for arrays: VT_ARRAY | element)."""
    if vt is not None and vt & VT_ARRAY:
        element = vt & VT_TYPEMASK
        v.vt, v.v.parray = vt, _array(list(value), element)
        return
    if value is None:
        v.vt = VT_EMPTY
    elif isinstance(value, bool):
        v.vt, v.v.boolVal = VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        # Wider numbers go as they are, for the member to accept or refuse;
        # beyond 64 bits there is no variant to carry them (ctypes would
        # silently keep the low bits: another tag, another device).
        if -2**31 <= value < 2**31:
            v.vt, v.v.lVal = VT_I4, value
        elif -2**63 <= value < 2**63:
            v.vt, v.v.llVal = VT_I8, value
        elif 0 <= value < 2**64:
            v.vt, v.v.ullVal = VT_UI8, value
        else:
            raise OverflowError(f"telquin: {value} does not fit in 64 bits")
    elif isinstance(value, float):
        v.vt, v.v.dblVal = VT_R8, value
    elif isinstance(value, str):
        v.vt, v.v.bstrVal = VT_BSTR, _com.bstr_from(value)
    elif isinstance(value, (bytes, bytearray)):
        v.vt, v.v.parray = VT_ARRAY | VT_UI1, _array(list(value), VT_UI1)
    elif isinstance(value, (list, tuple)):
        if all(isinstance(x, str) for x in value):
            element = VT_BSTR
        elif all(isinstance(x, int) and not isinstance(x, bool) for x in value):
            element = VT_I4
        else:
            element = VT_R8
        v.vt, v.v.parray = VT_ARRAY | element, _array(list(value), element)
    elif isinstance(value, Dispatch):
        _com.add_ref(value.pointer)
        v.vt, v.v.punkVal = VT_DISPATCH, value.pointer
    else:
        raise TypeError(f"telquin: cannot pass a {type(value).__name__} to a COM member")
    if vt is not None and vt != v.vt:
        hr = _com.VariantChangeType(v, v, 0, vt)
        if _com.failed(hr):
            _com.VariantClear(v)
            raise ComError(hr, f"{value!r} does not convert to variant type {vt}")


def _array_value(array, element):
    lower, upper = c_int32(), c_int32()
    _com.SafeArrayGetLBound(array, 1, byref(lower))
    _com.SafeArrayGetUBound(array, 1, byref(upper))
    items = []
    for i in range(lower.value, upper.value + 1):
        index = c_int32(i)
        cell = _ELEMENTS.get(element, ctypes.c_int32)()
        _com.check(_com.SafeArrayGetElement(array, byref(index), addressof(cell)))
        if element == VT_BSTR:
            items.append(_com.take_bstr(cell.value))  # GetElement hands out a copy
        elif element == VT_BOOL:
            items.append(cell.value != 0)
        elif element == VT_R4:
            items.append(_single(cell.value))
        else:
            items.append(cell.value)
    return bytes(items) if element == VT_UI1 else items


def _single(value):
    """A single-precision number as the shortest decimal it stands for (2.1, not 2.0999999)."""
    for digits in range(1, 10):
        shorter = float(f"{value:.{digits}g}")
        if ctypes.c_float(shorter).value == value:
            return shorter
    return value


def from_variant(v):
    """The Python value of a VARIANT (a reference is followed)."""
    vt = v.vt
    if vt & VT_BYREF:
        held = VARIANT()
        _com.VariantInit(held)
        _com.check(_VariantCopyInd(held, v))
        try:
            return from_variant(held)
        finally:
            _com.VariantClear(held)
    if vt & VT_ARRAY:
        return _array_value(v.v.parray, vt & VT_TYPEMASK) if v.v.parray else []
    readers = {
        VT_EMPTY: lambda: None, VT_NULL: lambda: None,
        VT_I2: lambda: v.v.iVal, VT_I4: lambda: v.v.lVal, VT_INT: lambda: v.v.lVal,
        VT_R4: lambda: _single(v.v.fltVal), VT_R8: lambda: v.v.dblVal,
        VT_BSTR: lambda: _com.text_of(v.v.bstrVal), VT_BOOL: lambda: v.v.boolVal != 0,
        VT_UI1: lambda: v.v.bVal, VT_I1: lambda: v.v.cVal, VT_UI2: lambda: v.v.uiVal,
        VT_UI4: lambda: v.v.ulVal, VT_UINT: lambda: v.v.ulVal, VT_I8: lambda: v.v.llVal,
        VT_UI8: lambda: v.v.ullVal, VT_ERROR: lambda: _com.unsigned(v.v.scode),
    }
    if vt == VT_DISPATCH:
        if not v.v.punkVal:
            return None
        _com.add_ref(v.v.punkVal)
        return Dispatch(v.v.punkVal)
    if vt not in readers:
        raise ComError(_com.E_FAIL, f"a result of variant type {vt} is not supported")
    return readers[vt]()


_INVOKE_ARGS = (c_int32, POINTER(GUID), c_uint32, c_uint16, POINTER(DISPPARAMS), POINTER(VARIANT),
                POINTER(EXCEPINFO), POINTER(c_uint32))


class Dispatch:
    """A late-bound object: `obj.Member(args)` calls a method or reads a
    property by name, `obj.get(name, args)` reads a property,
    `obj.put(name, args, value)` writes one. Owns one reference."""

    def __init__(self, pointer):
        object.__setattr__(self, "pointer", pointer)
        object.__setattr__(self, "_dispids", {})

    def release(self):
        if self.pointer:
            _com.release(self.pointer)
            object.__setattr__(self, "pointer", None)

    def dispid(self, name):
        if name not in self._dispids:
            buffer = _com.olestr(name)
            names = (c_void_p * 1)(ctypes.cast(buffer, c_void_p))
            out = c_int32()
            hr = _com.call(self.pointer, 5, byref(_com.IID_NULL), names, 1, _com.LOCALE_USER_DEFAULT,
                           byref(out), argtypes=(POINTER(GUID), POINTER(c_void_p), c_uint32, c_uint32,
                                                 POINTER(c_int32)))
            if _com.failed(hr):
                raise ComError(hr, f"the object has no member {name}", member=name)
            self._dispids[name] = out.value
        return self._dispids[name]

    def invoke(self, name, flags, args):
        dispid = self.dispid(name)
        count = len(args)
        cells = (VARIANT * max(count, 1))()
        inners = []  # (ByRef, the VARIANT it refers to)
        try:
            for i, arg in enumerate(reversed(args)):  # arguments stand in reverse order
                _com.VariantInit(cells[i])
                if isinstance(arg, ByRef):
                    inner = VARIANT()
                    _com.VariantInit(inner)
                    to_variant(arg.value, inner, arg.vt)
                    inners.append((arg, inner))
                    cells[i].vt, cells[i].v.byref = VT_BYREF | VT_VARIANT, addressof(inner)
                else:
                    to_variant(arg, cells[i])
            params = DISPPARAMS(cells if count else None, None, count, 0)
            put = c_int32(_com.DISPID_PROPERTYPUT)
            if flags & _com.DISPATCH_PROPERTYPUT:
                params.rgdispidNamedArgs, params.cNamedArgs = ctypes.pointer(put), 1
            result = VARIANT()
            _com.VariantInit(result)
            excep = EXCEPINFO()
            arg_error = c_uint32()
            hr = _com.call(self.pointer, 6, dispid, byref(_com.IID_NULL), _com.LOCALE_USER_DEFAULT,
                           flags, byref(params), byref(result), byref(excep), byref(arg_error),
                           argtypes=_INVOKE_ARGS)
            if _com.failed(hr):
                raise self._failure(hr, excep, arg_error.value, count, name)
            try:
                return from_variant(result)
            finally:
                _com.VariantClear(result)
        finally:
            for ref, inner in inners:
                try:
                    ref.value = from_variant(inner)
                finally:
                    _com.VariantClear(inner)
            for i in range(count):
                if not cells[i].vt & VT_BYREF:
                    _com.VariantClear(cells[i])

    @staticmethod
    def _failure(hr, excep, arg_error, count, name):
        if _com.unsigned(hr) != _com.DISP_E_EXCEPTION:
            error = _com.error_from_thread(hr, name)
            if _com.unsigned(hr) in (0x80020005, 0x8002000A) and 0 <= arg_error < count:  # type, overflow
                error.args = (f"{error.args[0]} (argument {count - arg_error})",)
            return error
        if excep.pfnDeferredFillIn:
            excep.pfnDeferredFillIn(byref(excep))
        source = _com.take_bstr(excep.bstrSource)
        description = _com.take_bstr(excep.bstrDescription)
        _com.take_bstr(excep.bstrHelpFile)
        code = excep.scode if excep.scode else (0x80040000 + excep.wCode if excep.wCode else hr)
        return ComError(code, description, source, name)

    def call(self, name, *args):
        return self.invoke(name, _com.DISPATCH_METHOD | _com.DISPATCH_PROPERTYGET, args)

    def get(self, name, *args):
        return self.invoke(name, _com.DISPATCH_PROPERTYGET, args)

    def put(self, name, *args):
        if not args:
            raise TypeError("put needs the new value")
        self.invoke(name, _com.DISPATCH_PROPERTYPUT, args)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.call(name, *args)

    def __setattr__(self, name, value):
        self.put(name, value)


# ---- event sinks ----

_QI = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(GUID), POINTER(c_void_p))
_REF = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_COUNT = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(c_uint32))
_TYPEINFO = ctypes.CFUNCTYPE(c_int32, c_void_p, c_uint32, c_uint32, POINTER(c_void_p))
_NAMES = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(GUID), POINTER(c_void_p), c_uint32, c_uint32,
                          POINTER(c_int32))
_INVOKE = ctypes.CFUNCTYPE(c_int32, c_void_p, *_INVOKE_ARGS)


class _Vtable(Structure):
    _fields_ = [("QueryInterface", _QI), ("AddRef", _REF), ("Release", _REF),
                ("GetTypeInfoCount", _COUNT), ("GetTypeInfo", _TYPEINFO),
                ("GetIDsOfNames", _NAMES), ("Invoke", _INVOKE)]


class _Object(Structure):
    _fields_ = [("vtable", POINTER(_Vtable))]


def _signed(hr):
    return ctypes.c_int32(hr).value


class EventSink:
    """An IDispatch implemented in Python that receives the events of one
    source interface: `handler(dispid, args)` gets each event's arguments in
    their declared order as VARIANTs (by reference where the source passes
    them so; `from_variant` reads them). An exception in the handler is kept
    in `error` for the caller's loop, never thrown back into the source."""

    def __init__(self, handler, iids):
        self.handler = handler
        self.iids = {bytes(i) for i in iids} | {bytes(_com.IID_IUnknown), bytes(_com.IID_IDispatch)}
        self.references = 0
        self.error = None
        self._vtable = _Vtable(_QI(self._query_interface), _REF(self._add_ref), _REF(self._release),
                               _COUNT(self._type_info_count), _TYPEINFO(self._type_info),
                               _NAMES(self._ids_of_names), _INVOKE(self._invoke))
        self._object = _Object(ctypes.pointer(self._vtable))

    @property
    def pointer(self):
        return addressof(self._object)

    def _query_interface(self, this, iid, out):
        if not out:
            return _signed(_com.E_POINTER)
        if bytes(iid.contents) in self.iids:
            out[0] = this
            self.references += 1
            return _com.S_OK
        out[0] = None
        return _signed(_com.E_NOINTERFACE)

    def _add_ref(self, this):
        self.references += 1
        return self.references

    def _release(self, this):
        self.references = max(0, self.references - 1)
        return self.references

    def _type_info_count(self, this, count):
        if count:
            count[0] = 0
        return _com.S_OK

    def _type_info(self, this, index, lcid, out):
        return _signed(_com.E_NOTIMPL)

    def _ids_of_names(self, this, iid, names, count, lcid, out):
        return _signed(_com.DISP_E_UNKNOWNNAME)

    def _invoke(self, this, dispid, iid, lcid, flags, params, result, excep, arg_error):
        try:
            p = params.contents
            args = [p.rgvarg[p.cArgs - 1 - i] for i in range(p.cArgs)]
            handled = self.handler(dispid, args)
            return _com.S_OK if handled is not False else _signed(_com.DISP_E_MEMBERNOTFOUND)
        except BaseException as error:  # noqa: BLE001 - nothing may unwind into the caller
            if self.error is None:
                self.error = error
            return _signed(_com.E_FAIL)


class Connection:
    """A sink connected at a source object's connection point."""

    def __init__(self, source, iid, sink):
        container = _com.query_interface(source, _com.IID_IConnectionPointContainer)
        point = c_void_p()
        try:
            hr = _com.call(container, 4, byref(iid), byref(point),
                           argtypes=(POINTER(GUID), POINTER(c_void_p)))  # FindConnectionPoint
        finally:
            _com.release(container)
        if _com.failed(hr):
            raise ComError(hr, f"the object raises no events of {iid}", member="FindConnectionPoint")
        cookie = c_uint32()
        hr = _com.call(point.value, 5, sink.pointer, byref(cookie),
                       argtypes=(c_void_p, POINTER(c_uint32)))  # Advise
        if _com.failed(hr):
            _com.release(point.value)
            raise ComError(hr, "the connection point refused the sink", member="Advise")
        self.point, self.cookie, self.sink = point.value, cookie.value, sink

    def close(self):
        if self.point:
            _com.call(self.point, 6, self.cookie, argtypes=(c_uint32,))  # Unadvise
            _com.release(self.point)
            self.point = None
