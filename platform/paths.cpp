/*
 * Finds folders from environment variables, falling back to /tmp or to where the loader found this
 * code.
 */
#include "platform/paths.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Keeps a lone slash: "/tmp//" gives "/tmp", "///" gives "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string TempFolder() {
  for (const char* name : {"TMP", "TMPDIR"}) {
    // A variable set to nothing counts as unset, so the search goes on.
    if (std::string value = Env(name); !value.empty()) return WithoutTrailingSlash(value);
  }
  return "/tmp";
}

std::string SystemFolder() {
  if (std::string root = Env("SystemRoot"); !root.empty()) {
    return WithoutTrailingSlash(root) + "/system32";
  }
  return ModuleFolder();
}

std::string ModulePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  auto path = std::filesystem::canonical(info.dli_fname, ec);
  // canonical fails if the file is gone; absolute needs no such file.
  if (ec) path = std::filesystem::absolute(info.dli_fname, ec);
  return ec ? std::string(info.dli_fname) : path.string();
}

std::string ModuleFolder() {
  // The function's own address identifies the module holding this code.
  const std::string path = ModulePath(reinterpret_cast<const void*>(&ModuleFolder));
  return path.empty() ? "." : std::filesystem::path(path).parent_path().string();
}

}  // namespace platform
