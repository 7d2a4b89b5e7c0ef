#pragma once
// The server as a whole: its version, its live objects and locks, and what it
// writes into the registration store.
#include <string>
#include <vector>

#include "platform/com/types.h"

namespace telquin {

// The library's own version (Version reports major + minor / 10).
inline constexpr int kVersionMajor = 2;
inline constexpr int kVersionMinor = 1;

void ObjectCreated();
void ObjectDestroyed();
long LiveObjects();

struct RegistryEntry {
  std::string key;    // e.g. CLSID\{...}\InprocServer32
  std::string name;   // "@" for the key's default value
  std::string value;
};

// Everything registration writes, for the library at library_path.
std::vector<RegistryEntry> RegistrationEntries(const std::string& library_path);

// The keys registration owns; unregistration deletes them with their subkeys.
std::vector<std::string> RegistrationKeys();

}  // namespace telquin

extern "C" {
com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** object);
com::HRESULT DllCanUnloadNow();
com::HRESULT DllRegisterServer();
com::HRESULT DllUnregisterServer();
}
