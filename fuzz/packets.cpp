// Arbitrary bytes and counts through the driver callback and through
// TriggerEvent with a client's array of any bounds, with reply windows armed
// and a sink connected that changes what it is handed.
//
// Input: a control byte, a 32-bit count, a 16-bit lower bound, then the bytes.
//   control bits 0-1  0, 1: PacketCallback with instance 1 or 2; 2: instance 7
//                        (nobody); 3: TriggerEvent with an array
//   bits 2-4          arm a window: 1 sleep for the bytes' tag, 2 sleep for
//                        every tag, 3 pause, 4 stay awake, 5 pause off
//   bit 5             the sink changes every cell it is handed
//   bit 6             decimal comma
//   bit 7             seven seconds pass before the packet
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/com/runtime.h"
#include "platform/msgbox.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

double now_ms = 1'000'000;
fs::path work_dir;
double FakeClock() { return now_ms; }

struct ChangingSink : IDispatch {
  bool change = false;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID___DataProvider) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (!p || p->cArgs != 8) std::abort();
    VARIANT* a = p->rgvarg;
    // Read every cell as a handler would.
    volatile std::size_t sum = *a[7].pbVal + *a[6].plVal + SysStringLen(*a[5].pbstrVal) + *a[4].pbVal +
                               *a[3].piVal + *a[2].piVal + *a[1].pboolVal + *a[0].pboolVal;
    (void)sum;
    if (change) {
      *a[7].pbVal ^= 0xFF;
      *a[6].plVal = -1;
      SysFreeString(*a[5].pbstrVal);
      *a[5].pbstrVal = SysAllocString(u"x");
      *a[4].pbVal += 1;
      *a[3].piVal = -32768;
      *a[2].piVal = 32767;
      *a[1].pboolVal = VARIANT_TRUE;
      *a[0].pboolVal = VARIANT_FALSE;
    }
    return S_OK;
  }
};

struct World {
  DataProvider* dp = nullptr;
  ChangingSink sink;
  locale_t comma = nullptr;
  locale_t point = nullptr;

  World() {
    // The provider's private driver copy is a stand-in that checks every
    // reply command it is handed.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path dir = work_dir =
        fs::temp_directory_path() / ("telquin-fuzz-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_dir, ignored);
    });
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "root" / "system32");
    fs::copy_file(bin / "fuzz_packets_driver.dll", dir / "root" / "system32" / "ZebDrv.dll",
                  fs::copy_options::overwrite_existing);
    setenv("TMP", (dir / "tmp").c_str(), 1);
    setenv("SystemRoot", (dir / "root").c_str(), 1);
    // A message box here is a finding: the driver stand-in has every
    // function the provider calls.
    platform::SetMessageBoxHandler(
        [](const std::string&, const std::string&, unsigned) -> int { __builtin_trap(); });
    IClassFactory* factory = nullptr;
    DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    _DataProvider* created = nullptr;
    if (!factory || FAILED(factory->CreateInstance(nullptr, IID__DataProvider,
                                                   reinterpret_cast<void**>(&created))))
      std::abort();
    factory->Release();
    dp = static_cast<DataProvider*>(created);
    // Numbers 1 and 2 both name it; it sends through its private copy.
    LONG number = 0;
    RegisterProvider(dp, &number);
    RegisterProvider(dp, &number);
    dp->InstanceNumber = 2;
    IConnectionPoint* point_of_events = nullptr;
    DWORD cookie = 0;
    dp->FindConnectionPoint(DIID___DataProvider, &point_of_events);
    point_of_events->Advise(&sink, &cookie);
    point_of_events->Release();
    DataProvider::Clock = &FakeClock;
    point = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
    if (!comma) comma = point;
  }
};

World& TheWorld() {
  static World* world = new World;  // lives as long as the process
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  World& w = TheWorld();
  if (size < 7) return 0;
  const std::uint8_t control = input[0];
  std::int32_t count = 0;
  std::memcpy(&count, input + 1, 4);
  std::int16_t lower = 0;
  std::memcpy(&lower, input + 5, 2);
  // Exactly the bytes the input has, on the heap, so that a read beyond them is caught.
  std::vector<std::uint8_t> bytes(input + 7, input + size);

  uselocale((control & 0x40) ? w.comma : w.point);
  w.sink.change = (control & 0x20) != 0;
  if (control & 0x80) now_ms += 7000;
  const LONG tag = bytes.size() > 5 ? bytes[4] * 256 + bytes[5] : 0;
  switch ((control >> 2) & 7) {
    case 1: w.dp->SleepByDataTag(tag); break;
    case 2: w.dp->SleepBroadcastByDataTag(); break;
    case 3: w.dp->PauseByDataTag(1); break;
    case 4: w.dp->BroadcastStayAwake(); break;
    case 5: w.dp->PauseByDataTag(0); break;
  }

  if ((control & 3) < 3) {
    static const std::int32_t kInstances[] = {1, 2, 7};
    std::int32_t instance = kInstances[control & 3];
    // A driver never reports more bytes than it hands over.
    std::int32_t reported = count < 0 ? count : std::min<std::int32_t>(count, static_cast<std::int32_t>(bytes.size()));
    std::uint8_t* address = bytes.data();
    PacketCallback(&address, &reported, &instance);
  } else {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lower, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    LONG length = count;
    w.dp->TriggerEvent(&array, &length);
    SafeArrayDestroy(array);
    com::TakeErrorInfo();
  }

  BSTR value = nullptr;
  w.dp->get_ReadPacket(tag, 1000, &value);
  SysFreeString(value);
  BYTE status;
  SHORT rssi, cv;
  VARIANT_BOOL low, error;
  w.dp->get_ReadPacketEx(tag, -1, &status, &rssi, &cv, &low, &error, &value);
  SysFreeString(value);
  return 0;
}
