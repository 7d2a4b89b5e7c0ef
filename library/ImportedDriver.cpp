/*
 * Loads the driver library on first demand and caches the addresses looked up in it by name.
 * Resolve turns a failed lookup into an error for the caller, while Optional answers null and
 * remembers the missing entry point. Both work under binding_mutex, and Rebind drops the library
 * and both caches together, so the next lookup starts afresh.
 */
#include "library/ImportedDriver.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "library/Errors.h"
#include "platform/dynlib.h"
#include "platform/paths.h"

namespace telquin::imported {
namespace {

constexpr const char* kDriverFile = "ZebDrv.dll";

std::mutex binding_mutex;
platform::ModuleHandle driver = nullptr;
std::map<std::string, void*, std::less<>> functions;
std::set<std::string, std::less<>> absent;  // optional functions the driver lacks
std::string bound_path;  // empty: the standard search
std::atomic<unsigned> binding{1};

// Loads the driver on first use; under binding_mutex.
bool Load() {
  if (driver) return true;
  if (!bound_path.empty()) {
    driver = platform::LoadLibrary(bound_path);
  } else {
    // The loader's standard search first, then the system folder.
    driver = platform::LoadLibrary(kDriverFile);
    if (!driver) driver = platform::LoadLibrary(platform::SystemFolder() + "/" + kDriverFile);
  }
  return driver != nullptr;
}

}  // namespace

com::HRESULT Resolve(const char* name, void** function) {
  *function = nullptr;
  std::lock_guard lock(binding_mutex);
  if (auto found = functions.find(name); found != functions.end()) {
    *function = found->second;
    return com::S_OK;
  }
  if (!Load()) {
    return Fail(com::E_AUTOMATION_FILE_NOT_FOUND, std::string("File not found: ") + kDriverFile);
  }
  // A missing entry point is not remembered here, so each further call searches the driver again
  // and reports the error again.
  void* address = platform::GetProcAddress(driver, name);
  if (!address) {
    return Fail(com::E_AUTOMATION_ENTRY_POINT_NOT_FOUND,
                std::string("Can't find DLL entry point ") + name + " in " + kDriverFile);
  }
  functions.emplace(name, address);
  *function = address;
  return com::S_OK;
}

void* Optional(const char* name) {
  std::lock_guard lock(binding_mutex);
  if (auto found = functions.find(name); found != functions.end()) return found->second;
  // A failed load is not entered in absent, so the next call tries to load the driver again.
  if (absent.contains(name) || !Load()) return nullptr;
  void* address = platform::GetProcAddress(driver, name);
  if (address) {
    functions.emplace(name, address);
  } else {
    absent.emplace(name);
  }
  return address;
}

unsigned Binding() { return binding.load(std::memory_order_acquire); }

void Rebind(const std::string& path) {
  std::lock_guard lock(binding_mutex);
  // Binding reads this without the lock; a thread that sees the new number and calls Optional
  // waits there until the new path is set.
  binding.fetch_add(1, std::memory_order_acq_rel);
  // Cached addresses point into the library about to be freed; pointers that callers still hold
  // must not be used afterwards.
  functions.clear();
  absent.clear();
  platform::FreeLibrary(driver);
  driver = nullptr;
  bound_path = path;
}

}  // namespace telquin::imported
