// Creates a Telquin data provider through its registration and prints the
// library's version: the smallest client of the installed binary interface.
#include <cstdio>

#include "library/Telquin.h"
#include "platform/com/runtime.h"

int main() {
  using namespace telquin;
  CoInitialize(nullptr);
  CLSID clsid{};
  _DataProvider* provider = nullptr;
  HRESULT hr = CLSIDFromProgID(u"Telquin.DataProvider", &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                          reinterpret_cast<void**>(&provider));
  if (FAILED(hr)) {
    const auto error = com::TakeErrorInfo();
    std::fprintf(stderr, "telquin-version: cannot create Telquin.DataProvider (0x%08X)%s%s\n",
                 static_cast<unsigned>(hr), error ? ": " : "", error ? error->description.c_str() : "");
    return 1;
  }
  FLOAT version = 0;
  hr = provider->get_Version(&version);
  provider->Release();
  CoUninitialize();
  if (FAILED(hr)) {
    std::fprintf(stderr, "telquin-version: Version failed (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("Telquin %.1f\n", version);
  return 0;
}
