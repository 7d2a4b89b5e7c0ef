#pragma once
// Well-known folders, read from the environment as the callers expect.
#include <string>

namespace platform {

// TMP, else TMPDIR, else /tmp; no trailing separator.
std::string TempFolder();

// $SystemRoot/system32; with SystemRoot unset, the folder of the module that
// holds this code (the simulated driver sits beside it in build and install trees).
std::string SystemFolder();

// Folder of the executable or shared library that contains this code.
std::string ModuleFolder();

// Full path of the executable or shared library that holds address (a
// function of it); empty when the loader cannot tell.
std::string ModulePath(const void* address);

}  // namespace platform
