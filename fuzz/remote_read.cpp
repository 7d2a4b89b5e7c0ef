// Remote answers as the driver hands them over, through RemoteRead: any bytes,
// any length the driver claims, any result. Input: four bytes of claimed
// length (little-endian); one byte whose bit 0 picks the decimal comma and
// whose other bits are the driver's result; then the answer bytes.
//
// Each answer is read twice: once with the driver writing the whole buffer
// (the answer, then filler), once with it writing the answer's bytes alone.
// Where the claimed length lies within the answer, both must give the same
// text and result: nothing past the claimed length may count.
#include <dlfcn.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;

DataProvider* provider = nullptr;
void (*script)(const std::uint8_t*, std::int32_t, std::int32_t, std::int16_t, bool) = nullptr;
locale_t comma = nullptr;
locale_t point = nullptr;
char folder[] = "/tmp/fuzz_remote_read.XXXXXX";

struct Outcome {
  HRESULT hr;
  Response_Type result;
  std::u16string value;
};

Outcome Read(const std::uint8_t* bytes, std::int32_t size, std::int32_t length, std::int16_t code, bool whole) {
  script(bytes, size, length, code, whole);
  BYTE station = 1;
  LONG id = 0x100A01;
  BYTE command = 1;
  BSTR value = SysAllocString(u"kept");
  Response_Type result = RT_NAK;
  const HRESULT hr = provider->RemoteRead(&station, &id, &command, &value, &result);
  Outcome outcome{hr, result, std::u16string(com::ViewOfBstr(value))};
  SysFreeString(value);
  com::TakeErrorInfo();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-in first: the provider's import of ZebDrv.dll then finds it.
  const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  void* driver = dlopen((bin / "fuzz_remote_driver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!driver) std::abort();
  script = reinterpret_cast<decltype(script)>(dlsym(driver, "FuzzScriptAnswer"));
  if (!script) std::abort();
  // The provider's private driver copy goes to a folder of our own.
  if (!mkdtemp(folder)) std::abort();
  setenv("TMP", folder, 1);
  unsetenv("SystemRoot");
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
    std::abort();
  _DataProvider* dp = nullptr;
  if (factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp)) != S_OK) std::abort();
  factory->Release();
  provider = static_cast<DataProvider*>(dp);
  std::atexit([] {
    if (provider) provider->Release();
    provider = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  point = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
  if (!comma) comma = point;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::int32_t length = 0;
  std::memcpy(&length, data, sizeof length);
  uselocale(data[4] & 1 ? comma : point);
  std::int16_t code = static_cast<std::int16_t>(data[4] >> 1);
  if (code == 99) code = 0;  // busy is retried for ever: not an answer to script
  data += 5;
  size -= 5;
  const auto n = static_cast<std::int32_t>(size < 129 ? size : 129);

  const Outcome whole = Read(data, n, length, code, true);
  const Outcome exact = Read(data, n, length, code, false);
  if (whole.hr != S_OK || exact.hr != S_OK) __builtin_trap();
  if (whole.result != code || exact.result != code) __builtin_trap();
  if (code != RT_ACK && (!whole.value.empty() || !exact.value.empty())) __builtin_trap();
  // A value text is never longer than a full buffer's worth of hex.
  if (whole.value.size() > 2 * 129 || exact.value.size() > 2 * 129) __builtin_trap();
  if (length >= 0 && length <= n && whole.value != exact.value) __builtin_trap();
  return 0;
}
