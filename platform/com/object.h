#pragma once
// IUnknown for objects of our own that implement one interface: a reference
// count that deletes the object at zero, and QueryInterface for IUnknown, the
// interface's identifier and any more the same interface answers to (an
// event sink is IDispatch and the source's dispinterface).
#include <atomic>

#include "platform/com/types.h"

namespace com {

template <class Interface, const IID& kIid, const IID&... kAlso>
class SingleInterfaceObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == kIid || ((riid == kAlso) || ...)) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  SingleInterfaceObject() = default;
  // After the interface's slots in the vtable, so the binary layout is kept.
  virtual ~SingleInterfaceObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace com
