/*
 * Makes the library a COM in-process server: it hands out the class factory, says when the library
 * may be unloaded, and writes or removes its registration. DllGetClassObject leads to one static
 * factory, whose CreateInstance passes on to DataProvider::Create. Two atomic counters, for live
 * objects and for server locks, decide the answer of DllCanUnloadNow. Registration and removal
 * both build their keys from the same type library description.
 */
#include "library/Module.h"

#include <atomic>
#include <filesystem>

#include "library/DataProvider.h"
#include "library/TypeLib.h"
#include "platform/com/registry.h"
#include "platform/paths.h"
#include "platform/com/runtime.h"

namespace telquin {
namespace {

std::atomic<long> live_objects{0};
std::atomic<long> server_locks{0};

class ClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One static factory; its references do not keep the server loaded.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The provider cannot be part of an outer object, so a non-null outer is refused before
    // anything is created.
    if (outer) return CLASS_E_NOAGGREGATION;
    return DataProvider::Create(riid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    // Locks count, so every LockServer(TRUE) needs its own LockServer(FALSE) before the library
    // may be unloaded.
    lock ? ++server_locks : --server_locks;
    return S_OK;
  }
};

ClassFactory factory;

std::string Version(const typelib::LibraryDesc& lib) {
  return std::to_string(lib.major) + "." + std::to_string(lib.minor);
}

}  // namespace

// Must be paired with ObjectDestroyed for each object: a missed decrement keeps the library loaded
// for good, and an extra one could let it go while objects still live.
void ObjectCreated() { ++live_objects; }
void ObjectDestroyed() { --live_objects; }
long LiveObjects() { return live_objects; }

// Builds key, value name and value for everything to be stored, with "@" as the name of a key's
// default value. Nothing is written here; DllRegisterServer does that.
std::vector<RegistryEntry> RegistrationEntries(const std::string& library_path) {
  const typelib::LibraryDesc& lib = typelib::Library();
  const std::string clsid = com::GuidToString(lib.clsid);
  const std::string libid = com::GuidToString(lib.libid);
  const std::string version = Version(lib);
  // The standard automation marshaler, which works from the type library; that is why each
  // interface key below also carries the library's ID and version.
  const std::string automation_proxy = "{00020424-0000-0000-C000-000000000046}";
  std::vector<RegistryEntry> e = {
      {"CLSID\\" + clsid, "@", lib.progid},
      {"CLSID\\" + clsid + "\\InprocServer32", "@", library_path},
      {"CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {"CLSID\\" + clsid + "\\ProgID", "@", lib.progid},
      {"CLSID\\" + clsid + "\\TypeLib", "@", libid},
      {"CLSID\\" + clsid + "\\VERSION", "@", version},
      {"CLSID\\" + clsid + "\\Programmable", "@", ""},
      {lib.progid, "@", lib.progid},
      {lib.progid + "\\CLSID", "@", clsid},
      {"TypeLib\\" + libid + "\\" + version, "@", lib.help_string},
      {"TypeLib\\" + libid + "\\" + version + "\\0\\linux64", "@", library_path},
      {"TypeLib\\" + libid + "\\" + version + "\\FLAGS", "@", "0"},
      {"TypeLib\\" + libid + "\\" + version + "\\HELPDIR", "@",
       std::filesystem::path(library_path).parent_path().string()},
  };
  auto add_interface = [&](const GUID& iid, const std::string& name) {
    const std::string key = "Interface\\" + com::GuidToString(iid);
    e.push_back({key, "@", name});
    e.push_back({key + "\\ProxyStubClsid32", "@", automation_proxy});
    e.push_back({key + "\\TypeLib", "@", libid});
    e.push_back({key + "\\TypeLib", "Version", version});
  };
  for (const auto* iface : {&lib.dispatch, &lib.events}) {
    add_interface(iface->iid, iface->name);
    // Earlier interface IDs are registered under the same name, so clients built against them can
    // still be marshaled.
    for (const GUID& earlier : iface->earlier_iids) add_interface(earlier, iface->name);
  }
  return e;
}

std::vector<std::string> RegistrationKeys() {
  const typelib::LibraryDesc& lib = typelib::Library();
  const std::string libid = com::GuidToString(lib.libid);
  std::vector<std::string> keys = {"CLSID\\" + com::GuidToString(lib.clsid), lib.progid,
                                   "TypeLib\\" + libid + "\\" + Version(lib)};
  for (const auto* iface : {&lib.dispatch, &lib.events}) {
    keys.push_back("Interface\\" + com::GuidToString(iface->iid));
    for (const GUID& earlier : iface->earlier_iids)
      keys.push_back("Interface\\" + com::GuidToString(earlier));
  }
  return keys;
}

}  // namespace telquin

using namespace telquin;

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_DataProvider)) return CLASS_E_CLASSNOTAVAILABLE;
  // Succeeds only for IUnknown and IClassFactory; for other interfaces the factory gives
  // E_NOINTERFACE and a null object.
  return factory.QueryInterface(riid, object);
}

extern "C" HRESULT DllCanUnloadNow() {
  return live_objects == 0 && server_locks == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT DllRegisterServer() {
  // The address of a function in this library identifies the module whose path is to be
  // registered, rather than the host program's.
  const std::string path = platform::ModulePath(reinterpret_cast<const void*>(&DllGetClassObject));
  if (path.empty()) return SELFREG_E_CLASS;
  // One step: a registration that fails leaves what the store held before
  // (an earlier registration included), and the store says why.
  std::vector<com::RegistryStore::Value> values;
  for (auto& entry : RegistrationEntries(path))
    values.push_back({std::move(entry.key), std::move(entry.name), std::move(entry.value)});
  return com::RegistryStore().SetValues(values) ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT DllUnregisterServer() {
  return com::RegistryStore().DeleteKeys(RegistrationKeys()) ? S_OK : SELFREG_E_CLASS;
}
