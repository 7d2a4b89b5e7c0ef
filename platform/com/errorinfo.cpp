// Per-thread error information.
#include <atomic>

#include "platform/com/runtime.h"

namespace com {
namespace {

// Both interfaces share one object and one reference count: a creator fills it in through
// ICreateErrorInfo, and readers get copies of the texts through IErrorInfo.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IUnknown is answered through the IErrorInfo base, so that every query for it yields the same
    // pointer, as COM identity requires; the two bases have different addresses.
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* text) override { return CopyOut(source_, text); }
  HRESULT GetDescription(BSTR* text) override { return CopyOut(description_, text); }
  HRESULT GetHelpFile(BSTR* text) override { return CopyOut(help_file_, text); }
  HRESULT GetHelpContext(DWORD* context) override {
    if (!context) return E_INVALIDARG;
    *context = help_context_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR text) override { return CopyIn(text, &source_); }
  HRESULT SetDescription(LPOLESTR text) override { return CopyIn(text, &description_); }
  HRESULT SetHelpFile(LPOLESTR text) override { return CopyIn(text, &help_file_); }
  HRESULT SetHelpContext(DWORD context) override {
    help_context_ = context;
    return S_OK;
  }

 private:
  // Private, so that only Release can destroy the object.
  ~ErrorInfo() = default;

  // Hands out a fresh BSTR that the caller must free; a null result from the allocation is
  // reported as out of memory.
  static HRESULT CopyOut(const std::u16string& from, BSTR* to) {
    if (!to) return E_INVALIDARG;
    *to = BstrFromUtf16(from);
    return *to ? S_OK : E_OUTOFMEMORY;
  }
  // Null clears the field to an empty text instead of failing.
  static HRESULT CopyIn(LPCOLESTR from, std::u16string* to) {
    *to = from ? std::u16string(from) : std::u16string();
    return S_OK;
  }

  // Starts at 1: the creator owns the first reference without calling AddRef.
  std::atomic<ULONG> refs_{1};
  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, help_file_;
  DWORD help_context_ = 0;
};

// The thread's current error info; released when the thread ends.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot current;

}  // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = new ErrorInfo();
  return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // The new reference is taken before the old one is dropped, so setting the object that is
  // already current cannot destroy it. The slot is also updated first, so code run by that Release
  // sees the new value.
  if (info) info->AddRef();
  IErrorInfo* old = current.info;
  current.info = info;
  if (old) old->Release();
  return S_OK;
}

// Moves the slot's reference to the caller, with no AddRef, and empties the slot. A second call
// therefore returns S_FALSE and null until something is set again.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
  if (reserved != 0 || !info) return E_INVALIDARG;
  *info = current.info;
  current.info = nullptr;
  return *info ? S_OK : S_FALSE;
}

}  // extern "C"

// Always returns `hr` unchanged, so a caller can report and return in one statement; failing to
// record the details never replaces the original error.
HRESULT ReportError(HRESULT hr, std::string_view description, std::string_view source, REFIID iid) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return hr;
  create->SetGUID(iid);
  Bstr source_text(source), description_text(description);
  // The cast is sound because the setter only reads the text, through CopyIn.
  create->SetSource(source_text.get() ? source_text.get() : const_cast<LPOLESTR>(u""));
  create->SetDescription(description_text.get() ? description_text.get() : const_cast<LPOLESTR>(u""));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    // The count goes 1 on creation, 2 after QueryInterface and 3 after SetErrorInfo; the two
    // releases leave 1, held by the thread's slot.
    info->Release();
  }
  create->Release();
  return hr;
}

// Reading consumes the information: the slot is empty afterwards, and the object's reference is
// released here once the texts are copied out.
std::optional<ErrorDetails> TakeErrorInfo() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return std::nullopt;
  ErrorDetails details{};
  Bstr source, description;
  info->GetSource(source.out());
  info->GetDescription(description.out());
  info->GetGUID(&details.guid);
  info->Release();
  details.source = source.Utf8();
  details.description = description.Utf8();
  return details;
}

}  // namespace com
