// A short automation client: creates a provider through COM, opens the USB
// base station, prints the library and driver versions and terminates.
#include <cstdio>

#include "library/Telquin.h"
#include "platform/com/runtime.h"

using namespace telquin;

namespace {

// Returns 1 so that main can take the result as its exit status. The description from the COM
// error info is added only when there is one.
int Report(const char* what, HRESULT hr) {
  std::string detail;
  if (auto info = com::TakeErrorInfo()) detail = ": " + info->description;
  std::fprintf(stderr, "telquin-demo: %s failed (0x%08X)%s\n", what, static_cast<unsigned>(hr),
               detail.c_str());
  return 1;
}

}  // namespace

int main() {
  com::CoInitialize(nullptr);
  _DataProvider* dp = nullptr;
  HRESULT hr = com::CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_DataProvider___v4, reinterpret_cast<void**>(&dp));
  if (FAILED(hr)) return Report("creating Telquin.DataProvider (is it registered?)", hr);

  int status = 0;
  // Starts at -1 because 0 is the value that means an open station: a call that leaves it
  // unwritten is not taken for success.
  SHORT opened = -1;
  if (hr = dp->Initialise(0, 0, &opened); FAILED(hr)) {
    status = Report("Initialise", hr);
  } else if (opened != 0) {
    std::fprintf(stderr, "telquin-demo: no base station (open result %d)\n", opened);
    status = 1;
  } else {
    FLOAT version = 0, driver_version = 0;
    // A failed query sets the exit status but stops nothing: the other still runs and the line
    // below is printed, with 0 for a figure left unwritten.
    if (hr = dp->get_Version(&version); FAILED(hr)) status = Report("Version", hr);
    if (hr = dp->get_DLLVersion(&driver_version); FAILED(hr)) status = Report("DLLVersion", hr);
    std::printf("Telquin %.1f, driver %.2f: base station open on USB\n", version, driver_version);
  }
  // Also reached when Initialise failed. The provider is released before CoUninitialize, since an
  // interface pointer must not be used after COM is shut down.
  dp->Terminate();
  dp->Release();
  com::CoUninitialize();
  return status;
}
