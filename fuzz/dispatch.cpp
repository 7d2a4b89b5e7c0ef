// Fuzzes late-bound calls on a real DataProvider: any member, any flags, any
// argument list a client could pass through IDispatch::Invoke, including
// missing arrays, named arguments and references (see variant_source.h).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/variant_source.h"
#include "library/Module.h"
#include "library/Telquin.h"

namespace {

using namespace com;

IDispatch* provider = nullptr;
std::string temp_folder;

// Members that wait by design (Initialise opens the simulated base station;
// Terminate handles messages for a second; Pair and PairConfig wait for their
// Duration; the packet reads for their Timeout) are left out: a fuzzer needs
// quick calls. Every other member is called.
constexpr DISPID kMembers[] = {
    0x60030025, 0x60030026, 0x60030027, 0x60030028, 0x60030029, 0x6003002A, 0x6003002B,
    0x6803001D, 0x6803001C, 0x6003002E, 0x68030030, 0x60030034, 0x60030035, 0x60030036,
    0x6003003B, 0x68030038, 0x68030037, 0x60030040,
};
constexpr DISPID kWaiting[] = {0x60030020, 0x60030021, 0x6803001F, 0x6803001E, 0x6003002F, 0x60030033};

bool Waits(DISPID id) {
  for (DISPID w : kWaiting)
    if (w == id) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The provider's private driver copy goes to a folder of our own.
  char pattern[] = "/tmp/fuzz-dispatch-XXXXXX";
  temp_folder = ::mkdtemp(pattern);
  setenv("TMP", temp_folder.c_str(), 1);
  IClassFactory* factory = nullptr;
  if (FAILED(DllGetClassObject(telquin::CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
      FAILED(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&provider)))) {
    std::fprintf(stderr, "no DataProvider: is the simulated driver beside the library?\n");
    std::abort();
  }
  factory->Release();
  std::atexit([] {
    provider->Release();
    std::error_code ec;
    std::filesystem::remove_all(temp_folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  DISPID dispid = in.ConsumeBool() ? kMembers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMembers) - 1)]
                                   : in.ConsumeIntegral<DISPID>();
  if (Waits(dispid)) return 0;
  const WORD flags = in.ConsumeIntegralInRange<WORD>(0, 15);
  const UINT count = in.ConsumeIntegralInRange<UINT>(0, fuzzing::VariantPool::kVariants);
  UINT named = in.ConsumeIntegralInRange<UINT>(0, 3);
  if (in.ConsumeIntegralInRange(0, 7) != 0 && named > count) named = count;  // mostly well formed

  fuzzing::VariantPool pool(in);
  for (UINT i = 0; i < count; ++i) pool.Build(static_cast<int>(i));
  DISPID names[3] = {};
  for (UINT k = 0; k < named; ++k) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: names[k] = DISPID_PROPERTYPUT; break;
      case 1: names[k] = in.ConsumeIntegralInRange<DISPID>(0, 8); break;
      default: names[k] = in.ConsumeIntegral<DISPID>(); break;
    }
  }
  DISPPARAMS params{};
  params.cArgs = count;
  params.cNamedArgs = named;
  params.rgvarg = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : pool.At(0);
  params.rgdispidNamedArgs = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : names;

  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep{};
  UINT arg_err = 0;
  const bool want_result = in.ConsumeBool(), want_excep = in.ConsumeBool(), want_arg = in.ConsumeBool();
  const GUID riid = in.ConsumeIntegralInRange(0, 31) == 0 ? IID_IDispatch : GUID_NULL;
  provider->Invoke(dispid, riid, LOCALE_USER_DEFAULT, flags, in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &params,
                   want_result ? &result : nullptr, want_excep ? &excep : nullptr, want_arg ? &arg_err : nullptr);
  VariantClear(&result);
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  TakeErrorInfo();
  return 0;
}
