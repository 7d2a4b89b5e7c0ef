/*
 * Defines the data layouts, result codes and abstract interfaces through which clients and servers
 * exchange calls and values in binary form. Values travel in a VARIANT, whose vt says which union
 * member is live; late-bound calls pack them into DISPPARAMS for IDispatch::Invoke and get
 * failures back through an HRESULT and EXCEPINFO. ITypeInfo describes the members that can be
 * called, IClassFactory creates objects, and the connection point interfaces carry event
 * subscriptions. Field order, field width and method order are all part of the contract, so
 * changing any of them breaks clients that are already compiled. The size assertions catch some
 * layout changes, but not a swap of two equal fields or two methods.
 */
#pragma once
// The COM automation ABI, laid out as on 64-bit Windows so that any client
// written to the binary interface works: plain C types, interfaces as C++
// abstract classes with no virtual destructor and methods in COM order.
#include <cstddef>
#include <cstdint>

namespace com {

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using BYTE = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;
using VARTYPE = std::uint16_t;
using DISPID = LONG;
using MEMBERID = DISPID;
using LCID = DWORD;
using HREFTYPE = DWORD;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;  // 4-byte byte-length prefix before the text, zero-terminated

// A type of its own (not a plain 16-bit integer), so that type descriptions
// derived from member signatures can tell a boolean from a SHORT.
enum VARIANT_BOOL : std::int16_t { VARIANT_FALSE = 0, VARIANT_TRUE = -1 };
// True is -1, all bits set, so a bitwise NOT of it gives 0. Storing a C++ true directly would give
// 1, which clients comparing with VARIANT_TRUE would miss.
inline constexpr VARIANT_BOOL ToVariantBool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// The first three fields are integers in native byte order, while Data4 is a plain byte sequence.
// The fields pack into 16 bytes without padding. IID and CLSID are aliases of this same type, so
// the compiler cannot tell a swapped class and interface identifier.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Compares all 16 bytes by field, stopping at the first difference. QueryInterface implementations
// can use it, or the operator below, to match a requested interface.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
// Stands for "no identifier", as in the default interface argument of ReportError.
inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
// Counts as success for SUCCEEDED, so a caller who must tell it from S_OK has to compare
// explicitly. GetErrorInfo uses it for "no error info".
inline constexpr HRESULT S_FALSE = 1;
// The literal is too large for a signed 32-bit integer, hence the cast: 0x80004001 becomes
// -2147467263. The set top bit is what makes FAILED true.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
// Has the same value as SELFREG_E_CLASS, as codes of this range take their meaning from the
// interface or function that returned them. A switch cannot list both.
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = static_cast<HRESULT>(0x8002000C);
// SafeArrayDestroy returns this while locks are held; SafeArrayRedim also returns it for arrays
// whose storage may not be resized.
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801D);

// Automation errors ("Visual Basic" numbers) as HRESULTs: 0x800A0000 + number.
inline constexpr HRESULT AutomationError(int number) {
  // The sum is unsigned, so it cannot overflow a signed int before the cast: 53 gives 0x800A0035
  // and 457 gives 0x800A01C9. Numbers must stay below 65536, or they would spill into the upper
  // half of the code.
  return static_cast<HRESULT>(0x800A0000u + static_cast<unsigned>(number));
}
inline constexpr HRESULT E_AUTOMATION_FILE_NOT_FOUND = AutomationError(53);
inline constexpr HRESULT E_AUTOMATION_ENTRY_POINT_NOT_FOUND = AutomationError(453);
inline constexpr HRESULT E_AUTOMATION_DUPLICATE_KEY = AutomationError(457);

// The sign bit alone decides, so S_FALSE and other positive codes are successes too.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// VARTYPEs.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6,
  VT_DATE = 7, VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12,
  VT_UNKNOWN = 13, VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19,
  VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25,
  VT_PTR = 26, VT_SAFEARRAY = 27, VT_CARRAY = 28, VT_USERDEFINED = 29, VT_LPSTR = 30,
  VT_LPWSTR = 31,
  // VT_ARRAY and VT_BYREF are flags added to a base type: an array of VT_I4 is 0x2003 and a
  // reference to one is 0x6003. Masking with VT_TYPEMASK gives back 3.
  VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF
};

// A dimension is given by its count and first index, not by its last index, so an empty one can be
// expressed with any lower bound.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Clients may read these fields directly. Four bytes of padding after cLocks put pvData at offset
// 16 and the bounds at 24, for 32 bytes in all.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  // Size of one element in bytes, the step from one element to the next in pvData.
  ULONG cbElements;
  // Count of outstanding locks, not a flag; the array can be destroyed or resized when it is back
  // at 0.
  ULONG cLocks;
  void* pvData;
  // In the general COM layout this array extends past the struct for more dimensions; the arrays
  // made here have exactly one.
  SAFEARRAYBOUND rgsabound[1];
};

// fFeatures bits.
inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
// This and the next three bits say what an element owns, and so how SafeArrayDestroy,
// SafeArrayCopy and the element functions release or duplicate it. An array without them is copied
// as raw bytes.
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;
// Promises that the element type is stored in the four bytes before the SAFEARRAY, so it must not
// be set on a descriptor allocated without that header.
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// A fixed-point amount scaled by 10000: 1.5 is stored as 15000. The struct keeps it distinct from
// a plain LONGLONG in C++ code.
struct CY {
  LONGLONG int64;
};

// The value is the 96-bit integer Hi32:Lo64 divided by 10 to the power of scale, with the sign
// apart: 12.34 has Lo64 = 1234 and scale = 2.
struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};

struct IUnknown;
struct IDispatch;
struct IRecordInfo;

// A tagged union without a destructor: what it owns is freed by VariantClear, and a plain struct
// assignment copies the pointers without duplicating the string, array or reference behind them.
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      // With VT_BYREF set in vt the payload is a pointer to the caller's storage: VT_I4 uses lVal,
      // VT_BYREF | VT_I4 uses plVal. A by-reference VARIANT does not own what it points at.
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // The largest payload: two pointers take 16 bytes, which with the 8-byte header gives the
        // 24 asserted below.
        struct {
          void* pvRecord;
          IRecordInfo* pRecInfo;
        } brecVal;
      };
    };
    // Overlays the whole VARIANT, so wReserved shares its two bytes with vt. Code storing a
    // DECIMAL must set vt to VT_DECIMAL after assigning decVal, or the assignment overwrites the
    // tag.
    DECIMAL decVal;
  };
};
using VARIANTARG = VARIANT;
// Clients step through VARIANT arrays such as rgvarg by this size, so any other would misplace
// every argument after the first.
static_assert(sizeof(VARIANT) == 24, "VARIANT must be 24 bytes as on 64-bit Windows");
static_assert(sizeof(SAFEARRAY) == 32);
static_assert(sizeof(GUID) == 16);

struct DISPPARAMS {
  // For a call f(a, b, c), c is rgvarg[0] and a is rgvarg[2].
  VARIANTARG* rgvarg;         // arguments in reverse order
  // Names the first cNamedArgs entries of rgvarg. A property put passes the new value there under
  // DISPID_PROPERTYPUT.
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// Filled by Invoke when it returns DISP_E_EXCEPTION. The caller then owns the three strings and
// frees them with SysFreeString. The error is given in either wCode or scode, with the other left
// 0.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  // When not null, the server has put off filling in the texts, and the client calls this with the
  // same structure before reading them.
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// Dispatch.
inline constexpr WORD DISPATCH_METHOD = 0x1;
// The kinds are bits that can be combined: a caller that cannot tell a method from a property read
// passes DISPATCH_METHOD | DISPATCH_PROPERTYGET, which is 3.
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
// The default member of an object, the one used when an expression names just the object.
inline constexpr DISPID DISPID_VALUE = 0;
// Labels an argument, not a member: it marks the value being assigned in a property put.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_CAPTION = -518;
inline constexpr LCID LOCALE_NEUTRAL = 0;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Type information (names, dispids, help strings, member descriptions).
enum TYPEKIND : INT {
  TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH,
  TKIND_COCLASS, TKIND_ALIAS, TKIND_UNION, TKIND_MAX
};
enum FUNCKIND : INT { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
// The values equal the DISPATCH_ flags, so an invkind can be matched against Invoke's wFlags with
// a bitwise AND. One property can have several FUNCDESCs with the same memid and different kinds.
enum INVOKEKIND : INT {
  INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8
};
enum CALLCONV : INT { CC_FASTCALL = 0, CC_CDECL = 1, CC_STDCALL = 4 };
enum SYSKIND : INT { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };

// vt picks the union member: lptdesc for VT_PTR and VT_SAFEARRAY, lpadesc for VT_CARRAY, hreftype
// for VT_USERDEFINED; simple types use none. LONG* is thus VT_PTR whose lptdesc has vt = VT_I4.
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    struct ARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};

struct PARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
};

struct PARAMDESC {
  PARAMDESCEX* pparamdescex;
  USHORT wParamFlags;
};
inline constexpr USHORT PARAMFLAG_NONE = 0;
// Flags combine: an [out, retval] parameter has 0x2 | 0x8 = 0xA.
inline constexpr USHORT PARAMFLAG_FIN = 0x1;
inline constexpr USHORT PARAMFLAG_FOUT = 0x2;
inline constexpr USHORT PARAMFLAG_FLCID = 0x4;
inline constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
inline constexpr USHORT PARAMFLAG_FOPT = 0x10;

struct IDLDESC {
  std::uintptr_t dwReserved;
  USHORT wIDLFlags;
};

// The union gives two views of the same bytes; in both, the flags word follows a pointer-sized
// field.
struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};

// lprgelemdescParam points at cParams entries in declaration order, unlike the reversed rgvarg.
// elemdescFunc describes the return value. The block is given back through ReleaseFuncDesc of the
// type info that supplied it.
struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  // A byte offset into the vtable, not a slot number: slot 7 is 56 with 8-byte pointers.
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
};
inline constexpr WORD FUNCFLAG_FRESTRICTED = 0x1;
inline constexpr WORD FUNCFLAG_FSOURCE = 0x2;
inline constexpr WORD FUNCFLAG_FHIDDEN = 0x40;

struct VARDESC;  // enumeration members are described by name and value only

// cFuncs, cVars and cImplTypes are the limits for the indices passed to GetFuncDesc, GetVarDesc
// and GetRefTypeOfImplType.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  OLECHAR* lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};
inline constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
inline constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
inline constexpr WORD TYPEFLAG_FDUAL = 0x40;
inline constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

// Interfaces. Method order is the vtable layout every compiled client relies on.
struct IUnknown {
  // On success the caller receives a counted reference it must release; on failure *ppv is set to
  // null. A virtual destructor anywhere in these interfaces would add vtable entries and shift the
  // methods after it.
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct ITypeInfo;
struct ITypeLib;
struct ITypeComp;

// Its methods take vtable slots 3 to 6, after the three inherited from IUnknown, so a derived dual
// interface starts at slot 7.
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  // The first name is the member and the rest are its parameter names. The ids returned are what
  // Invoke takes, so late-bound callers look a name up once and can reuse the result.
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};

struct ITypeInfo : IUnknown {
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  // rgBstrNames receives the member's name first, then its parameter names, at most cMaxNames in
  // all; the caller frees each string.
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  virtual HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                   DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName,
                              BSTR* pBstrName, WORD* pwOrdinal) = 0;
  // Resolves an HREFTYPE, from GetRefTypeOfImplType or a TYPEDESC, to its description. Such a
  // handle has meaning just for the type info that gave it out.
  virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, void** ppv) = 0;
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  // The three release methods take back what GetTypeAttr, GetFuncDesc and GetVarDesc handed out;
  // they return nothing and must be called on the same object.
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};

struct IClassFactory : IUnknown {
  // A non-null pUnkOuter asks for aggregation; a class without support for it answers
  // CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};

// The reading side of an error object. The strings come back as BSTRs the caller frees, whereas
// the setters of ICreateErrorInfo take plain zero-terminated text. One object normally offers both
// interfaces: it is filled through the other, then queried for this one and passed to
// SetErrorInfo.
struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetGUID(REFGUID rguid) = 0;
  virtual HRESULT SetSource(LPOLESTR szSource) = 0;
  virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

// S_OK tells a client that error info found after a failed call on that interface belongs to it
// and is not left over from another call.
struct ISupportErrorInfo : IUnknown {
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  // Returns S_FALSE when fewer than cConnections entries were left; pcFetched then tells how many
  // are filled. The caller releases the pUnk of each.
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // The cookie identifies this one subscription and is what Unadvise needs to end it. The
  // connection point holds a reference to the sink until then, so a forgotten Unadvise keeps the
  // sink alive.
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  // Finds the point for one outgoing interface, with CONNECT_E_NOCONNECTION when the object does
  // not offer it. This is the usual first step before Advise.
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

// Interface identifiers of the standard interfaces.
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// These identifiers are compiled into clients, so a changed digit makes QueryInterface fail
// without any build error.
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeLib{0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IErrorInfo{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo{0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo{0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Class context for creation.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
// A set of bits that includes CLSCTX_INPROC_SERVER, so a context is tested with a bitwise AND, not
// by equality.
inline constexpr DWORD CLSCTX_ALL = 0x17;

// Entry points a server library exports.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

}  // namespace com
