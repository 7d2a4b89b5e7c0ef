#pragma once
// Dynamic loading: the loader's standard search, as LoadLibrary does.
#include <string>

namespace platform {

using ModuleHandle = void*;

ModuleHandle LoadLibrary(const std::string& file);  // nullptr on failure
void* GetProcAddress(ModuleHandle module, const std::string& name);  // exact, case-sensitive
void FreeLibrary(ModuleHandle module);

}  // namespace platform
