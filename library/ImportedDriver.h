#pragma once
// The driver as provider number 1 reaches it: the functions imported by name
// from ZebDrv.dll, each resolved on first use. A missing library or entry
// point fails the calling method with the standard automation errors.
#include "driver/ZebDrv.h"
#include "platform/com/types.h"

namespace telquin::imported {

// Looks up the driver function `name`; on failure sets the thread's error info
// (53 file not found, 453 entry point not found) and returns the failure.
com::HRESULT Resolve(const char* name, void** function);

template <typename F>
com::HRESULT Get(const char* name, F** function) {
  void* address = nullptr;
  com::HRESULT hr = Resolve(name, &address);
  *function = reinterpret_cast<F*>(address);
  return hr;
}

}  // namespace telquin::imported
