#pragma once
// Builds VARIANTs from fuzzer bytes the way an outside client could hand them
// over: any type code, values of any bits, text of any bytes, arrays, and
// references. A reference points only at a cell this pool owns (or is null),
// and a variant reference may point at any variant of the pool, itself
// included, so loops are built too. Everything is freed when the pool goes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/com/runtime.h"

namespace fuzzing {

using namespace com;

// Copies what the input still had (possibly nothing) to `to`.
inline void CopyIn(void* to, const std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

class VariantPool {
 public:
  static constexpr int kVariants = 8;

  explicit VariantPool(FuzzedDataProvider& in) : in_(in) {
    for (auto& v : variants_) VariantInit(&v);
    for (auto& cell : raw_) cell = {};
  }
  ~VariantPool() {
    // The owned values first; references own nothing, and what a callee left
    // in a by-reference cell is freed with the cell.
    for (auto& v : variants_) VariantClear(&v);
    for (BSTR& s : strings_) SysFreeString(s);
    for (SAFEARRAY*& a : arrays_) SafeArrayDestroy(a);
  }
  VariantPool(const VariantPool&) = delete;
  VariantPool& operator=(const VariantPool&) = delete;

  // Fills variant i from the input and returns it.
  VARIANT* Build(int i) {
    VARIANT* v = &variants_[static_cast<std::size_t>(i) % kVariants];
    VariantClear(v);
    const VARTYPE vt = PickType();
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_BYREF) {
      v->vt = vt;
      v->byref = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : Cell(vt);
      return v;
    }
    if (vt & VT_ARRAY) {
      SAFEARRAY* a = MakeArray(base);
      if (!a) return v;  // stays empty: the element type has no arrays
      v->vt = vt;
      v->parray = a;
      return v;
    }
    v->vt = vt;
    switch (base) {
      case VT_BSTR:
        v->bstrVal = MakeString();
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        v->punkVal = nullptr;  // no objects: their methods are not what is fuzzed here
        break;
      case VT_DECIMAL: {
        CopyIn(&v->decVal, in_.ConsumeBytes<unsigned char>(sizeof(DECIMAL)));
        v->vt = VT_DECIMAL;  // the DECIMAL overlays the type field
        break;
      }
      default: {
        CopyIn(&v->llVal, in_.ConsumeBytes<unsigned char>(8));
        if (!IsPlain(base)) v->llVal = 0;  // an unknown code holds no pointer we would free
      }
    }
    return v;
  }

  VARIANT* At(int i) { return &variants_[static_cast<std::size_t>(i) % kVariants]; }

  // Any type code at times, mostly valid ones.
  VARTYPE PickType() {
    static constexpr VARTYPE kBases[] = {VT_EMPTY, VT_NULL, VT_I2,   VT_I4,      VT_R4,  VT_R8,
                                         VT_CY,    VT_DATE, VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL,
                                         VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1, VT_UI1, VT_UI2,
                                         VT_UI4,   VT_I8,   VT_UI8,  VT_INT,     VT_UINT};
    if (in_.ConsumeIntegralInRange(0, 31) == 0) {
      // A code the runtime must refuse; never with flags that would make it
      // trust a pointer field.
      return static_cast<VARTYPE>(in_.ConsumeIntegral<VARTYPE>() & VT_TYPEMASK);
    }
    VARTYPE vt = kBases[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kBases) - 1)];
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0: vt |= VT_BYREF; break;
      case 1: vt |= VT_ARRAY; break;
      case 2: vt |= VT_BYREF | VT_ARRAY; break;
      default: break;
    }
    if ((vt & VT_TYPEMASK) == VT_VARIANT && !(vt & (VT_BYREF | VT_ARRAY))) vt = VT_EMPTY;
    return vt;
  }

  BSTR MakeString() {
    const std::size_t bytes = in_.ConsumeIntegralInRange<std::size_t>(0, 64);
    const auto data = in_.ConsumeBytes<char>(bytes);
    if (in_.ConsumeBool()) return SysAllocStringByteLen(data.data(), static_cast<UINT>(data.size()));
    // Often text: ASCII digits, signs, separators and exponents read as numbers.
    std::u16string text;
    for (char c : data) text.push_back(static_cast<unsigned char>(c));
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }

 private:
  static bool IsPlain(VARTYPE base) {
    switch (base) {
      case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
      case VT_DATE: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
      case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
      default:
        return false;
    }
  }

  SAFEARRAY* MakeArray(VARTYPE base) {
    const LONG lower = in_.ConsumeIntegralInRange<LONG>(-3, 3);
    const ULONG n = in_.ConsumeIntegralInRange<ULONG>(0, 16);
    SAFEARRAY* a = SafeArrayCreateVector(base, lower, n);
    if (!a || n == 0) return a;
    if (base == VT_BSTR) {
      for (ULONG i = 0; i < n; ++i) static_cast<BSTR*>(a->pvData)[i] = MakeString();
    } else if (base != VT_VARIANT && base != VT_UNKNOWN && base != VT_DISPATCH) {
      CopyIn(a->pvData, in_.ConsumeBytes<unsigned char>(static_cast<std::size_t>(n) * a->cbElements));
    }
    return a;
  }

  // A cell of the type a reference of `vt` points at.
  void* Cell(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const std::size_t slot = in_.ConsumeIntegralInRange<std::size_t>(0, kCells - 1);
    if (vt & VT_ARRAY) {
      if (!arrays_[slot] && in_.ConsumeBool()) arrays_[slot] = MakeArray(base);
      return &arrays_[slot];
    }
    if (base == VT_VARIANT) return &variants_[in_.ConsumeIntegralInRange<std::size_t>(0, kVariants - 1)];
    if (base == VT_BSTR) {
      if (!strings_[slot] && in_.ConsumeBool()) strings_[slot] = MakeString();
      return &strings_[slot];
    }
    if (base == VT_DISPATCH || base == VT_UNKNOWN) return &objects_[slot];
    auto& cell = raw_[slot];
    CopyIn(cell.data(), in_.ConsumeBytes<unsigned char>(cell.size()));
    return cell.data();
  }

  static constexpr std::size_t kCells = 4;
  FuzzedDataProvider& in_;
  std::array<VARIANT, kVariants> variants_;
  std::array<BSTR, kCells> strings_{};
  std::array<SAFEARRAY*, kCells> arrays_{};
  std::array<IUnknown*, kCells> objects_{};  // always null
  alignas(16) std::array<std::array<unsigned char, 16>, kCells> raw_;  // numbers and DECIMALs
};

}  // namespace fuzzing
