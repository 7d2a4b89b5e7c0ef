/*
 * Checks the one-dimensional SAFEARRAY functions: creation, bounds, element access, copying,
 * locking and resizing. Indices run from the lower bound, while the data pointer starts at the
 * first element whatever that bound is. Arrays own their elements: putting, getting and copying
 * duplicate texts and variants, so the tests release their own copies separately from the array.
 * Access to the raw data holds a lock, which must be given back before the array can be resized or
 * destroyed.
 */
#include <gtest/gtest.h>

#include "platform/com/runtime.h"

using namespace com;

namespace {

TEST(ComSafeArray, CreatesEveryElementTypeTheInterfaceUses) {
  // The sizes are those of a 64-bit build: 8 bytes for the pointer types and 24 for a VARIANT.
  const struct {
    VARTYPE vt;
    UINT size;
  } types[] = {{VT_UI1, 1}, {VT_I2, 2}, {VT_I4, 4}, {VT_R4, 4}, {VT_R8, 8},
               {VT_BSTR, 8}, {VT_VARIANT, 24}, {VT_BOOL, 2}, {VT_DISPATCH, 8}};
  for (const auto& t : types) {
    SAFEARRAY* a = SafeArrayCreateVector(t.vt, 0, 4);
    ASSERT_NE(a, nullptr) << t.vt;
    EXPECT_EQ(SafeArrayGetDim(a), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(a), t.size) << t.vt;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, t.vt);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  }
  // VT_EMPTY has no value to store, so there is no element size to build an array from.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);  // vectors only
  // The count comes first and the lower bound second: three elements with indices 5 to 7.
  SAFEARRAYBOUND one{3, 5};
  SAFEARRAY* a = SafeArrayCreate(VT_I4, 1, &one);
  LONG lower = 0;
  SafeArrayGetLBound(a, 1, &lower);
  EXPECT_EQ(lower, 5);
  // Dimensions count from 1, so a vector has no dimension 2.
  EXPECT_EQ(SafeArrayGetLBound(a, 2, &lower), DISP_E_BADINDEX);
  SafeArrayDestroy(a);
}

TEST(ComSafeArray, IndicesCountFromAnyLowerBoundAndAreChecked) {
  for (LONG lower : {0, 1, -3, 1000}) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_I2, lower, 5);
    LONG lb = 0, ub = 0;
    SafeArrayGetLBound(a, 1, &lb);
    SafeArrayGetUBound(a, 1, &ub);
    EXPECT_EQ(lb, lower);
    EXPECT_EQ(ub, lower + 4);
    for (LONG i = lower; i <= lower + 4; ++i) {
      // The largest value is 1004 * 10 = 10040, which still fits a SHORT.
      SHORT v = static_cast<SHORT>(i * 10);
      ASSERT_EQ(SafeArrayPutElement(a, &i, &v), S_OK);
    }
    // The nearest indices outside on both sides; for lower bound -3 these are -4 and 2.
    for (LONG bad : {lower - 1, lower + 5}) {
      SHORT v = 1;
      EXPECT_EQ(SafeArrayPutElement(a, &bad, &v), DISP_E_BADINDEX) << lower << " " << bad;
      EXPECT_EQ(SafeArrayGetElement(a, &bad, &v), DISP_E_BADINDEX);
    }
    SHORT* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[0], static_cast<SHORT>(lower * 10));  // element `lower` is the first in memory
    EXPECT_EQ(data[4], static_cast<SHORT>((lower + 4) * 10));
    SafeArrayUnaccessData(a);
    SafeArrayDestroy(a);
  }
  // With no elements the upper bound is one below the lower: 1 + 0 - 1 = 0. Even the lower bound
  // itself is then no valid index.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 1, 0);
  LONG ub = 0, index = 1;
  SafeArrayGetUBound(empty, 1, &ub);
  EXPECT_EQ(ub, 0);
  LONG v;
  EXPECT_EQ(SafeArrayGetElement(empty, &index, &v), DISP_E_BADINDEX);
  SafeArrayDestroy(empty);
}

TEST(ComSafeArray, OwnsCopiesOfTextsAndVariants) {
  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 1, 2);
  Bstr hello("hello");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(texts, &i, hello.get()), S_OK);  // the BSTR itself, copied
  BSTR got = nullptr;
  // The caller gets a text of its own and must free it; the array keeps its element.
  ASSERT_EQ(SafeArrayGetElement(texts, &i, &got), S_OK);
  EXPECT_NE(got, hello.get());
  EXPECT_EQ(Utf8FromBstr(got), "hello");
  SysFreeString(got);
  Bstr replaced("again");
  ASSERT_EQ(SafeArrayPutElement(texts, &i, replaced.get()), S_OK);  // the old copy is freed

  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inside");
  LONG zero = 0;
  ASSERT_EQ(SafeArrayPutElement(variants, &zero, &v), S_OK);
  // The source is cleared before the array is read, so a shared text would show up as a use after
  // free.
  VariantClear(&v);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(variants, &copy), S_OK);
  // The original goes first, which proves that the copy holds its own variant and text.
  ASSERT_EQ(SafeArrayDestroy(variants), S_OK);
  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(copy, &zero, &out), S_OK);
  EXPECT_EQ(Utf8FromBstr(out.bstrVal), "inside");
  VariantClear(&out);

  SAFEARRAY* texts_copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(texts, &texts_copy), S_OK);
  LONG lower = 0;
  SafeArrayGetLBound(texts_copy, 1, &lower);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(SafeArrayDestroy(texts), S_OK);
  ASSERT_EQ(SafeArrayGetElement(texts_copy, &i, &got), S_OK);
  EXPECT_EQ(Utf8FromBstr(got), "again");
  SysFreeString(got);
  // Everything left is freed here; the leak checker sees any miss.
  EXPECT_EQ(SafeArrayDestroy(texts_copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  // Copying no array succeeds and yields none. The pointer still held the array destroyed above,
  // so the null must come from the call.
  EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
}

TEST(ComSafeArray, LockedArraysStayPut) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
  void* data = nullptr;
  // Taking the data pointer locks the array, because a resize or destroy would leave that pointer
  // dangling.
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND bigger{10, 0};
  EXPECT_EQ(SafeArrayRedim(a, &bigger), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
  EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);  // never below zero
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

TEST(ComSafeArray, RedimKeepsWhatStaysFreesWhatGoesAndZeroesWhatComes) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 3);
  const char16_t* words[] = {u"a", u"b", u"c"};
  for (LONG i = 0; i < 3; ++i) {
    Bstr w{std::u16string_view(words[i])};
    SafeArrayPutElement(a, &i, w.get());
  }
  SAFEARRAYBOUND smaller{1, 0};
  ASSERT_EQ(SafeArrayRedim(a, &smaller), S_OK);  // "b" and "c" freed
  // Elements keep their position, not their index: "a" was at index 0 and is now at -1, the first
  // of the indices -1 to 2.
  SAFEARRAYBOUND bigger{4, -1};
  ASSERT_EQ(SafeArrayRedim(a, &bigger), S_OK);
  LONG lower = 0, upper = 0;
  SafeArrayGetLBound(a, 1, &lower);
  SafeArrayGetUBound(a, 1, &upper);
  EXPECT_EQ(lower, -1);
  EXPECT_EQ(upper, 2);
  BSTR got = nullptr;
  LONG first = -1, fresh = 2;
  SafeArrayGetElement(a, &first, &got);
  EXPECT_EQ(ViewOfBstr(got), u"a");
  SysFreeString(got);
  // The variable still holds the text freed above, so the null proves that the new element was
  // zeroed and that the call stored it.
  SafeArrayGetElement(a, &fresh, &got);
  EXPECT_EQ(got, nullptr);
  SAFEARRAYBOUND none{0, 0};
  // An array resized to nothing stays a valid object and still has to be destroyed.
  ASSERT_EQ(SafeArrayRedim(a, &none), S_OK);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

}  // namespace
