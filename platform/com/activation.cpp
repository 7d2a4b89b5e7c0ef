// Class activation through the registration stores (the user's, then the
// machine's): ProgID to CLSID, CLSID to its in-process server library, the
// library's class factory.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/com/registry.h"
#include "platform/com/runtime.h"

namespace com {
namespace {

std::string ClassKey(REFCLSID clsid) { return "CLSID\\" + GuidToString(clsid); }

// The user's own registration wins; what the user has not registered comes
// from the machine store of the installation.
std::optional<std::string> LookUp(const std::string& key) {
  if (auto value = RegistryStore().GetValue(key)) return value;
  return RegistryStore(RegistryStore::MachinePath()).GetValue(key);
}

// Server libraries loaded so far, by the path the store names. Loaded once and
// kept until CoFreeUnusedLibraries finds them idle.
struct Servers {
  std::recursive_mutex lock;  // recursive: a server may create other objects while it is asked
  std::map<std::string, void*> loaded;
};

Servers& TheServers() {
  static Servers* servers = new Servers();  // never destroyed: servers may outlive static teardown
  return *servers;
}

thread_local int initialised = 0;

}  // namespace

extern "C" {

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
  if (!progid || !clsid) return E_INVALIDARG;
  const std::string name = Utf8FromBstr(Bstr(std::u16string_view(progid)).get());
  const auto text = LookUp(name + "\\CLSID");
  const auto guid = text ? GuidFromString(*text) : std::nullopt;
  if (name.empty() || !guid) return CO_E_CLASSSTRING;
  *clsid = *guid;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
  if (!progid) return E_INVALIDARG;
  *progid = nullptr;
  const auto name = LookUp(ClassKey(clsid) + "\\ProgID");
  if (!name || name->empty()) return REGDB_E_CLASSNOTREG;
  const Bstr wide(*name);
  const std::u16string_view text = wide.View();
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
  copy[text.size()] = 0;
  *progid = copy;
  return S_OK;
}

// Objects live on the thread that made them; there is nothing to set up, but
// the calls are counted so that they pair up as clients expect.
HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, 0); }

HRESULT CoInitializeEx(void*, DWORD) { return initialised++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (initialised > 0) --initialised;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  const std::string key = ClassKey(clsid) + "\\InprocServer32";
  const auto path = LookUp(key);
  if (!path || path->empty())
    return ReportError(REGDB_E_CLASSNOTREG, "Class " + GuidToString(clsid) + " is not registered", "COM");

  Servers& servers = TheServers();
  std::lock_guard hold(servers.lock);
  void*& library = servers.loaded[*path];
  if (!library) {
    struct stat st{};
    if (path->find('/') != std::string::npos && ::stat(path->c_str(), &st) != 0) {
      servers.loaded.erase(*path);
      return ReportError(CO_E_DLLNOTFOUND, "Server library " + *path + " not found", "COM");
    }
    library = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      const bool missing = path->find('/') == std::string::npos;  // not found on the search path
      servers.loaded.erase(*path);
      return ReportError(missing ? CO_E_DLLNOTFOUND : CO_E_ERRORINDLL,
                         "Server library " + *path + " cannot be loaded: " + (why ? why : "?"), "COM");
    }
  }
  auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(library, "DllGetClassObject"));
  if (!get)
    return ReportError(CO_E_ERRORINDLL, "Server library " + *path + " has no DllGetClassObject", "COM");
  return get(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  Servers& servers = TheServers();
  std::lock_guard hold(servers.lock);
  for (auto it = servers.loaded.begin(); it != servers.loaded.end();) {
    auto can_unload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(it->second, "DllCanUnloadNow"));
    if (can_unload && can_unload() == S_OK) {
      dlclose(it->second);
      it = servers.loaded.erase(it);
    } else {
      ++it;
    }
  }
}

}  // extern "C"

}  // namespace com
