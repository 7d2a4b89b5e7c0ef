#pragma once
// The driver as provider number 1 reaches it: the functions imported by name
// from ZebDrv.dll, each resolved on first use. A missing library or entry
// point fails the calling method with the standard automation errors.
#include <string>

#include "driver/ZebDrv.h"
#include "platform/com/types.h"

namespace telquin::imported {

// Looks up the driver function `name`; on failure sets the thread's error info
// (53 file not found, 453 entry point not found) and returns the failure.
com::HRESULT Resolve(const char* name, void** function);

// Looks up a function that a driver may lack (an extension of ours): its
// address, or null when the driver or the entry point is not there. Sets no
// error info. Found once per binding, present or not.
void* Optional(const char* name);

// Which binding is in force: changes at every Rebind.
unsigned Binding();

// An optional function asked for on every packet, looked up once per
// binding (a lookup takes a lock and a search). One per caller's thread.
class OptionalFunction {
 public:
  explicit OptionalFunction(const char* name) : name_(name) {}
  void* Get() {
    if (const unsigned now = Binding(); binding_ != now) address_ = Optional(name_), binding_ = now;
    return address_;
  }

 private:
  const char* name_;
  unsigned binding_ = 0;  // bindings count from 1
  void* address_ = nullptr;
};

// From the next use on, binds to the driver file at `path` alone (empty: the
// standard search again), unloading the driver bound before. Lets a test
// choose the driver that provider number 1 imports.
void Rebind(const std::string& path);

template <typename F>
com::HRESULT Get(const char* name, F** function) {
  void* address = nullptr;
  com::HRESULT hr = Resolve(name, &address);
  *function = reinterpret_cast<F*>(address);
  return hr;
}

}  // namespace telquin::imported
