/*
 * Wraps dlopen, dlsym and dlclose, passing over null handles.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {

ModuleHandle LoadLibrary(const std::string& file) {
  // RTLD_NOW makes an unresolved function fail here, not when called.
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(ModuleHandle module, const std::string& name) {
  return module ? dlsym(module, name.c_str()) : nullptr;
}

void FreeLibrary(ModuleHandle module) {
  if (module) dlclose(module);
}

}  // namespace platform
