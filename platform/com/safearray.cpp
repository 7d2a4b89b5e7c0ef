// One-dimensional SAFEARRAYs with any lower bound.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/runtime.h"

namespace com {
namespace {

// The descriptor is allocated with 16 bytes in front of it; the element type
// sits in the four bytes just before the SAFEARRAY, where clients look for it
// when FADF_HAVEVARTYPE is set.
struct Block {
  // These three words fill bytes 0 to 11, so vt lands at offset 12 and the descriptor at 16, which
  // also gives pvData its 8-byte alignment.
  DWORD reserved[3];
  DWORD vt;
  SAFEARRAY array;
};
static_assert(offsetof(Block, array) == 16);

// Steps back from the descriptor a client holds to the start of its allocation. This holds for
// descriptors made by SafeArrayCreateVector; others have unrelated bytes in front, so both callers
// look at the feature bits first.
Block* BlockOf(SAFEARRAY* array) {
  return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(array) - offsetof(Block, array));
}

// Zero means the type cannot be an element. That covers combined types too: VT_BYREF | VT_I4
// matches no case, and SafeArrayCreateVector then returns null.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: case VT_DISPATCH: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
  }
}

// At most one ownership bit is set besides FADF_HAVEVARTYPE. ClearElements and CopyElementInto go
// by that bit, not by the stored type, so a new element type that owns something needs a bit here
// and a branch in both.
USHORT FeaturesOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
    default: return FADF_HAVEVARTYPE;
  }
}

unsigned char* Element(SAFEARRAY* array, ULONG index) {
  return static_cast<unsigned char*>(array->pvData) + static_cast<std::size_t>(index) * array->cbElements;
}

// Releases what elements [first, last) own and zeroes them.
void ClearElements(SAFEARRAY* array, ULONG first, ULONG last) {
  // The memory stays allocated and the zeroed slots are valid empty elements (null pointer,
  // VT_EMPTY), so clearing them a second time releases nothing twice.
  for (ULONG i = first; i < last; ++i) {
    unsigned char* e = Element(array, i);
    if (array->fFeatures & FADF_BSTR) {
      BSTR s;
      std::memcpy(&s, e, sizeof s);
      SysFreeString(s);
    } else if (array->fFeatures & FADF_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(e));
    } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown* u;
      std::memcpy(&u, e, sizeof u);
      if (u) u->Release();
    }
  }
  // The test keeps memset away from an empty array, whose pvData is null.
  if (last > first) std::memset(Element(array, first), 0, static_cast<std::size_t>(last - first) * array->cbElements);
}

// Copies one element into zeroed or cleared storage, taking its own reference.
HRESULT CopyElementInto(const SAFEARRAY* array, const void* from, void* to) {
  // `array` supplies just the feature bits and element size; `from` and `to` may lie outside it,
  // as they do for SafeArrayGetElement and SafeArrayPutElement.
  if (array->fFeatures & FADF_BSTR) {
    BSTR s;
    std::memcpy(&s, from, sizeof s);
    // Copying by byte length keeps embedded zeros and odd lengths: a BSTR of 5 bytes stays 5
    // bytes. A null BSTR stays null instead of becoming an empty string.
    BSTR copy = s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
    if (s && !copy) return E_OUTOFMEMORY;
    std::memcpy(to, &copy, sizeof copy);
  } else if (array->fFeatures & FADF_VARIANT) {
    // VariantCopy gets a valid VT_EMPTY destination this way, even when `to` is a caller's
    // uninitialised VARIANT.
    VariantInit(static_cast<VARIANT*>(to));
    return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
  } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u;
    std::memcpy(&u, from, sizeof u);
    if (u) u->AddRef();
    std::memcpy(to, &u, sizeof u);
  } else {
    std::memcpy(to, from, array->cbElements);
  }
  return S_OK;
}

// Turns a client index into a zero-based position. With lower bound 5 and 3 elements, index 7
// gives 2, while 4 and 8 give DISP_E_BADINDEX.
HRESULT Offset(SAFEARRAY* array, const LONG* indices, ULONG* offset) {
  if (!array || !indices) return E_INVALIDARG;
  // The difference is taken in 64 bits because it can exceed a LONG: index 2147483647 with lower
  // bound -1 gives 2147483648.
  const long long index = static_cast<long long>(indices[0]) - array->rgsabound[0].lLbound;
  if (index < 0 || index >= static_cast<long long>(array->rgsabound[0].cElements)) return DISP_E_BADINDEX;
  *offset = static_cast<ULONG>(index);
  return S_OK;
}

bool SizeFits(ULONG elements, ULONG size) {
  return size == 0 || elements <= std::numeric_limits<std::size_t>::max() / size;
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds) return nullptr;  // only vectors are needed here
  return SafeArrayCreateVector(vt, bounds[0].lLbound, bounds[0].cElements);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements) {
  const ULONG size = ElementSize(vt);
  if (size == 0 || !SizeFits(elements, size)) return nullptr;
  void* data = nullptr;
  if (elements > 0) {
    // Zeroed memory makes each element a valid empty one: number 0, null BSTR or interface,
    // VT_EMPTY. An array of no elements keeps pvData null.
    data = std::calloc(elements, size);
    if (!data) return nullptr;
  }
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (!block) {
    std::free(data);
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY* array = &block->array;
  array->cDims = 1;
  array->fFeatures = FeaturesOf(vt);
  array->cbElements = size;
  array->cLocks = 0;
  array->pvData = data;
  // The count comes first in SAFEARRAYBOUND, the reverse of this function's parameter order.
  array->rgsabound[0] = {elements, lower_bound};
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  // A lock means someone may still hold the pointer from SafeArrayAccessData, so nothing is
  // released until the count is back at 0.
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ClearElements(array, 0, array->rgsabound[0].cElements);
  // For static or automatic arrays the elements are released, but the descriptor and data belong
  // to whoever set them up and are not freed.
  if (!(array->fFeatures & (FADF_STATIC | FADF_AUTO))) {
    std::free(array->pvData);
    std::free(BlockOf(array));
  }
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!source) return S_OK;
  VARTYPE vt;
  if (HRESULT hr = SafeArrayGetVartype(source, &vt); FAILED(hr)) return hr;
  // The copy has the same bounds but starts unlocked, and its features come from the type alone,
  // so FADF_STATIC, FADF_AUTO and FADF_FIXEDSIZE are not carried over.
  SAFEARRAY* target = SafeArrayCreateVector(vt, source->rgsabound[0].lLbound, source->rgsabound[0].cElements);
  if (!target) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < source->rgsabound[0].cElements; ++i) {
    if (HRESULT hr = CopyElementInto(source, Element(source, i), Element(target, i)); FAILED(hr)) {
      // Elements not reached yet are still zero, so destroying the half-filled copy releases just
      // what was copied.
      SafeArrayDestroy(target);
      return hr;
    }
  }
  *copy = target;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  // The bytes before the descriptor may be read only when this bit is set. Without it the type is
  // inferred from the ownership bits, and a plain numeric array gives E_INVALIDARG, which
  // SafeArrayCopy passes on.
  if (array->fFeatures & FADF_HAVEVARTYPE) {
    *vt = static_cast<VARTYPE>(BlockOf(array)->vt);
  } else if (array->fFeatures & FADF_BSTR) {
    *vt = VT_BSTR;
  } else if (array->fFeatures & FADF_VARIANT) {
    *vt = VT_VARIANT;
  } else if (array->fFeatures & FADF_UNKNOWN) {
    *vt = VT_UNKNOWN;
  } else if (array->fFeatures & FADF_DISPATCH) {
    *vt = VT_DISPATCH;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: lower bound 1 with 3 elements gives 3, and an empty array with lower
// bound 0 gives -1, so a loop from lower to upper bound runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(static_cast<long long>(array->rgsabound[0].lLbound) +
                             array->rgsabound[0].cElements - 1);
  return S_OK;
}

// Locks nest and hold off SafeArrayDestroy and SafeArrayRedim; they do not stop element reads or
// writes.
HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == std::numeric_limits<ULONG>::max()) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  // Without this test an unmatched unlock would wrap the count to 4294967295 and leave the array
  // locked.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// Each success must be paired with SafeArrayUnaccessData. The pointer addresses the element with
// the lowest index, whatever the lower bound, and is null for an empty array.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  if (HRESULT hr = SafeArrayLock(array); FAILED(hr)) return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

// As in Win32: for BSTR and interface arrays `value` receives the BSTR or
// interface pointer itself (a copy the caller owns); for VARIANT arrays it is
// an uninitialised VARIANT; otherwise a buffer of the element's size.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (!value) return E_INVALIDARG;
  ULONG index;
  if (HRESULT hr = Offset(array, indices, &index); FAILED(hr)) return hr;
  SafeArrayLock(array);
  HRESULT hr = CopyElementInto(array, Element(array, index), value);
  SafeArrayUnlock(array);
  return hr;
}

// For BSTR and interface arrays `value` is the BSTR or interface pointer
// itself; for VARIANT arrays a VARIANT*; otherwise a pointer to the value.
// The array stores its own copy.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  ULONG index;
  if (HRESULT hr = Offset(array, indices, &index); FAILED(hr)) return hr;
  // For these arrays the parameter itself is the element, so its own address is what gets copied
  // below, and a null value is legal and stores a null element.
  const bool pointer_itself = array->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH);
  if (!value && !pointer_itself) return E_INVALIDARG;
  SafeArrayLock(array);
  // The new element is built aside first: a failed copy leaves the old one in place, and `value`
  // may be the very element being replaced. A VARIANT is the largest element type, so its size and
  // alignment suffice.
  alignas(VARIANT) unsigned char staged[sizeof(VARIANT)];
  HRESULT hr = CopyElementInto(array, pointer_itself ? static_cast<const void*>(&value) : value, staged);
  if (SUCCEEDED(hr)) {
    ClearElements(array, index, index + 1);
    // This moves ownership from `staged` into the slot, so `staged` is not cleared afterwards.
    std::memcpy(Element(array, index), staged, array->cbElements);
  }
  SafeArrayUnlock(array);
  return hr;
}

// Elements keep their position, not their index: going from lower bound 0 with 3 elements to lower
// bound 10 with 5 moves element 1 to index 11 and adds zeroed ones at 13 and 14.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (array->cLocks > 0 || (array->fFeatures & (FADF_FIXEDSIZE | FADF_STATIC | FADF_AUTO)))
    return DISP_E_ARRAYISLOCKED;
  const ULONG old_count = array->rgsabound[0].cElements;
  const ULONG new_count = bound->cElements;
  if (!SizeFits(new_count, array->cbElements)) return E_OUTOFMEMORY;
  // What the dropped elements own must be released before realloc cuts them off. They are zeroed
  // too, so if realloc fails the array is still consistent at its old count.
  if (new_count < old_count) ClearElements(array, new_count, old_count);
  if (new_count == 0) {
    // Freed explicitly because realloc with size 0 does not behave the same everywhere.
    std::free(array->pvData);
    array->pvData = nullptr;
  } else if (new_count != old_count) {
    void* data = std::realloc(array->pvData, static_cast<std::size_t>(new_count) * array->cbElements);
    if (!data) return E_OUTOFMEMORY;
    array->pvData = data;
    if (new_count > old_count)
      std::memset(Element(array, old_count), 0, static_cast<std::size_t>(new_count - old_count) * array->cbElements);
  }
  array->rgsabound[0] = *bound;
  return S_OK;
}

}  // extern "C"

}  // namespace com
