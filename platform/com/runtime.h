#pragma once
// The COM runtime: the C functions under their Win32 names, and the C++
// conveniences that our own code uses on top of them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"

namespace com {

extern "C" {

// Strings.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
INT SysReAllocString(BSTR* target, const OLECHAR* text);
// Sets *target to `length` characters of text (zeros when text is null),
// reusing *target's own block when it has room (no allocation then).
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// Task memory.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* block);

// Variants.
void VariantInit(VARIANTARG* v);
HRESULT VariantClear(VARIANTARG* v);
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);  // copies what a reference points at
// By the automation rules: a by-reference source converts from what it points
// at; numbers round half to even into integers (DISP_E_OVERFLOW out of range);
// text is read and written with the thread's decimal separator ('.' is read
// too), shortest round-trip form; booleans are -1/0, as text "-1"/"0" or, with
// VARIANT_ALPHABOOL, "True"/"False"; objects give their value property.
// Not offered: dates as text, DECIMAL. dest == src converts in place; on
// failure dest is left as it was.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);

// Safe arrays: one dimension, any lower bound.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements);
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);  // null unless dims == 1
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Out of bounds: DISP_E_BADINDEX. Elements are copied both ways; for BSTR and
// interface arrays PutElement takes the BSTR / interface pointer itself.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound);

// Error information, per thread.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);  // S_FALSE and null when none; clears it
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Identifiers.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);  // "{...}" or a ProgID
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
INT StringFromGUID2(REFGUID guid, LPOLESTR buffer, INT size);
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);  // CoTaskMemAlloc'd

// Activation, through the registration store.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
// Unregistered class: REGDB_E_CLASSNOTREG; server library missing:
// CO_E_DLLNOTFOUND; not loadable or without DllGetClassObject: CO_E_ERRORINDLL
// (each with error info saying which). Libraries stay loaded until
// CoFreeUnusedLibraries finds their DllCanUnloadNow answering S_OK.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
void CoFreeUnusedLibraries();

}  // extern "C"

// ---- C++ conveniences ----

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidToString(REFGUID guid);
std::optional<GUID> GuidFromString(std::string_view text);  // with or without braces

// BSTR from and to UTF-8 / UTF-16. A null BSTR is the empty string.
BSTR BstrFromUtf8(std::string_view text);
BSTR BstrFromUtf16(std::u16string_view text);
std::string Utf8FromBstr(BSTR text);
std::u16string_view ViewOfBstr(BSTR text);

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : text_(BstrFromUtf8(utf8)) {}
  explicit Bstr(std::u16string_view utf16) : text_(BstrFromUtf16(utf16)) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != &other) {
      SysFreeString(text_);
      text_ = other.Detach();
    }
    return *this;
  }
  BSTR get() const { return text_; }
  BSTR* out() {  // for [out] parameters: frees what it held first
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  BSTR Detach() {
    BSTR t = text_;
    text_ = nullptr;
    return t;
  }
  std::string Utf8() const { return Utf8FromBstr(text_); }
  std::u16string_view View() const { return ViewOfBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

// Sets the thread's error info (description, source, interface) and returns hr,
// so a member can `return ReportError(...)`.
HRESULT ReportError(HRESULT hr, std::string_view description, std::string_view source,
                    REFIID iid = GUID_NULL);

// What the thread's error info says, for clients and tests; nullopt when none.
struct ErrorDetails {
  std::string source;
  std::string description;
  GUID guid;
};
std::optional<ErrorDetails> TakeErrorInfo();

}  // namespace com
