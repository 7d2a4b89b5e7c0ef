// Fuzzes the variant runtime with variants a client could build: conversion
// to every type, copies that follow references (loops included), and clearing.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/variant_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace com;
  FuzzedDataProvider in(data, size);
  fuzzing::VariantPool pool(in);
  for (int i = 0; i < fuzzing::VariantPool::kVariants; ++i) pool.Build(i);
  while (in.remaining_bytes() > 0) {
    VARIANT* src = pool.At(in.ConsumeIntegral<uint8_t>());
    VARIANT out;
    VariantInit(&out);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        const USHORT flags = in.ConsumeBool() ? VARIANT_ALPHABOOL : 0;
        if (SUCCEEDED(VariantChangeType(&out, src, flags, pool.PickType())))
          VariantClear(&out);
        break;
      }
      case 1:
        if (SUCCEEDED(VariantCopyInd(&out, src))) VariantClear(&out);
        break;
      case 2:
        if (SUCCEEDED(VariantCopy(&out, src))) VariantClear(&out);
        break;
      default:  // in place, as a dispatch argument taking the member's type is
        VariantChangeType(src, src, 0, pool.PickType());
        break;
    }
  }
  return 0;
}
