// Type information read from the description: names, dispids, parameter
// types, help strings and help contexts.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "library/Module.h"
#include "library/TypeLib.h"
#include "platform/com/object.h"
#include "platform/com/runtime.h"

namespace telquin::typelib {
namespace {

// One allocation per FUNCDESC, so ReleaseFuncDesc frees it whole.
struct FuncDescBlock {
  FUNCDESC desc;  // first: the pointer handed out is the block's address
  std::vector<ELEMDESC> params;
  // Sized once, before any address is taken: the descriptors point into this storage, and a later
  // resize could move it and leave them dangling.
  std::vector<TYPEDESC> pointees;  // kPointees for each parameter and the result
};

// A type refers to at most two more: a reference to an array of elements.
constexpr std::size_t kPointees = 2;

// Fills out for vt; what out points at goes into spare[0] and spare[1].
void Describe(VARTYPE vt, TYPEDESC& out, TYPEDESC* spare) {
  // The reference is peeled off before the array flag is looked at, so a by-reference array nests
  // properly. VT_BYREF|VT_ARRAY|VT_UI1 gives VT_PTR in out, VT_SAFEARRAY in spare[0] and VT_UI1 in
  // spare[1], which uses both spare entries.
  if (vt & VT_BYREF) {
    out.vt = VT_PTR;
    out.lptdesc = &spare[0];
    Describe(static_cast<VARTYPE>(vt & ~VT_BYREF), spare[0], spare + 1);
    return;
  }
  if (vt & VT_ARRAY) {
    // A SAFEARRAY's descriptor names its element type.
    out.vt = VT_SAFEARRAY;
    out.lptdesc = &spare[0];
    spare[0].vt = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    return;
  }
  out.vt = vt;
}

// Answers ITypeInfo queries for one InterfaceDesc, building each descriptor on request. The
// TYPEATTR and FUNCDESC blocks belong to the caller until they come back through the matching
// Release method, which must free them the way they were allocated here.
class TypeInfo final : public com::SingleInterfaceObject<ITypeInfo, IID_ITypeInfo> {
 public:
  // Its code and the description it reads live in this library: a client
  // holding one keeps the library loaded.
  explicit TypeInfo(const InterfaceDesc& iface) : iface_(iface) { ObjectCreated(); }
  // Pairs with the constructor's ObjectCreated, so the live count falls only when the last
  // reference is gone.
  ~TypeInfo() override { ObjectDestroyed(); }

  HRESULT GetTypeAttr(TYPEATTR** out) override {
    if (!out) return E_POINTER;
    auto* attr = new (std::nothrow) TYPEATTR{};
    if (!attr) return E_OUTOFMEMORY;
    const LibraryDesc& lib = Library();
    attr->guid = iface_.iid;
    attr->lcid = lib.lcid;
    attr->memidConstructor = DISPID_UNKNOWN;
    attr->memidDestructor = DISPID_UNKNOWN;
    attr->typekind = iface_.kind;
    attr->cFuncs = static_cast<WORD>(iface_.members.size());
    attr->cImplTypes = 1;
    // Covers the seven IDispatch slots only, the dispatch view of the interface: 56 bytes with
    // 8-byte pointers.
    attr->cbSizeVft = static_cast<WORD>(7 * sizeof(void*));
    attr->cbAlignment = alignof(void*);
    attr->wTypeFlags = iface_.flags;
    attr->wMajorVerNum = lib.major;
    attr->wMinorVerNum = lib.minor;
    *out = attr;
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (!out) return E_POINTER;
    if (index >= iface_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    const MemberDesc& m = iface_.members[index];
    auto* block = new (std::nothrow) FuncDescBlock{};
    if (!block) return E_OUTOFMEMORY;
    block->params.resize(m.params.size());
    // The extra group belongs to the result. With two parameters there are six entries: 0-1 and
    // 2-3 for the parameters, 4-5 for the result.
    block->pointees.resize(kPointees * (m.params.size() + 1));
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      Describe(m.params[i].vt, block->params[i].tdesc, &block->pointees[kPointees * i]);
      block->params[i].paramdesc.wParamFlags = m.params[i].flags;
    }
    FUNCDESC& d = block->desc;
    d.memid = m.dispid;
    d.lprgelemdescParam = block->params.empty() ? nullptr : block->params.data();
    d.funckind = FUNC_DISPATCH;
    // Kind has to become INVOKEKIND here because a getter and a setter may share one memid, and
    // invkind is then what separates their descriptors.
    d.invkind = m.kind == Kind::PropertyGet   ? INVOKE_PROPERTYGET
                : m.kind == Kind::PropertyPut ? INVOKE_PROPERTYPUT
                                              : INVOKE_FUNC;
    d.callconv = CC_STDCALL;
    d.cParams = static_cast<SHORT>(m.params.size());
    // A byte offset, not an index: slot 7 becomes 56 with 8-byte pointers.
    d.oVft = static_cast<SHORT>(m.vtable_slot * sizeof(void*));
    // VT_EMPTY marks a member without a result in the table; type information expresses that as
    // VT_VOID.
    Describe(m.result == VT_EMPTY ? static_cast<VARTYPE>(VT_VOID) : m.result, d.elemdescFunc.tdesc,
             &block->pointees[kPointees * m.params.size()]);
    *out = &block->desc;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* desc) override {
    delete reinterpret_cast<FuncDescBlock*>(desc);
  }

  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    // A get and put pair shares one memid, so the names come from whichever is listed first, which
    // for BaseStationChannel is the getter.
    const MemberDesc* m = iface_.FindAny(memid);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    if (max == 0) return S_OK;
    names[(*count)++] = BstrFromUtf8(m->name);
    for (const auto& p : m->params) {
      // max counts the member's own name too. The value of a property put has an empty name, so
      // the list ends before it.
      if (*count >= max || p.name.empty()) break;
      names[(*count)++] = BstrFromUtf8(p.name);
    }
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    // ITypeInfo's version of this call has no riid, so GUID_NULL is passed to satisfy the check in
    // the shared function.
    return typelib::GetIDsOfNames(iface_, GUID_NULL, names, count, ids);
  }

  HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* arg_err) override {
    // Compares addresses, not contents: only the default interface has members that can be
    // invoked, and the event interface's entry carries a null invoke pointer. The instance must
    // really be a _DataProvider, since the cast below cannot check it.
    if (&iface_ != &Library().dispatch || !instance) return E_NOTIMPL;
    return typelib::Invoke(static_cast<_DataProvider*>(instance), memid, GUID_NULL, flags, params,
                           result, excep, arg_err);
  }

  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context,
                           BSTR* help_file) override {
    std::string n, d;
    DWORD c = 0;
    if (memid == DISPID_UNKNOWN) {  // the type itself
      n = iface_.name;
      d = iface_.help_string;
      c = iface_.help_context;
    } else {
      const MemberDesc* m = iface_.FindAny(memid);
      if (!m) return TYPE_E_ELEMENTNOTFOUND;
      n = m->name;
      d = m->help_string;
      c = m->help_context;
    }
    // Each output is optional, and a string is allocated only for a pointer the caller passed, who
    // then owns it.
    if (name) *name = BstrFromUtf8(n);
    if (doc) *doc = d.empty() ? nullptr : BstrFromUtf8(d);
    if (context) *context = c;
    if (help_file) *help_file = BstrFromUtf8(Library().help_file);
    return S_OK;
  }

  HRESULT GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
  HRESULT GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
  HRESULT GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void**) override { return E_NOTIMPL; }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetContainingTypeLib(ITypeLib**, UINT*) override { return E_NOTIMPL; }
  // Nothing to free, because GetVarDesc hands out no descriptor.
  void ReleaseVarDesc(VARDESC*) override {}

 private:
  // Held by reference, so the description must outlive this object; those inside Library() last as
  // long as the library is loaded.
  const InterfaceDesc& iface_;
};

}  // namespace

ITypeInfo* CreateTypeInfo(const InterfaceDesc& iface) { return new TypeInfo(iface); }

}  // namespace telquin::typelib
