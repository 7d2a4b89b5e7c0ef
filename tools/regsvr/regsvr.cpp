// regsvr [-u] [--system] LIBRARY: registers an in-process COM server library
// in the registration store (DllRegisterServer), or unregisters it with -u;
// --system works on the machine store of the installation instead of the
// user's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/com/registry.h"
#include "platform/com/runtime.h"

// The build names the release; a build outside CMake still answers --version.
namespace {

// Exit codes as the Windows tool has them.
constexpr int kBadArguments = 1;
constexpr int kLoadFailed = 3;
constexpr int kNoEntryPoint = 4;
constexpr int kCallFailed = 5;

int Usage() {
  std::fprintf(stderr, "usage: regsvr [-u] LIBRARY\n"
                       "       regsvr [-u] --system LIBRARY\n"
                       "  registers the COM server LIBRARY in %s (-u: unregisters it)\n"
                       "  --system: in the machine store %s instead\n",
               com::RegistryStore::DefaultPath().c_str(), com::RegistryStore::MachinePath().c_str());
  return kBadArguments;
}

// A server writes to the store its registry functions resolve, the per-user
// one; pointing that at the machine store is what --system means. A folder
// made for it is readable to every user, unlike a per-user store's.
bool UseMachineStore(bool registering) {
  const std::string store = com::RegistryStore::MachinePath();
  std::error_code ec;
  if (registering) std::filesystem::create_directories(std::filesystem::path(store).parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "regsvr: cannot create the folder of %s: %s\n", store.c_str(),
                 ec.message().c_str());
    return false;
  }
  // The store is rewritten whole, through a new file in its folder.
  const std::string folder = std::filesystem::path(store).parent_path().string();
  if (registering && ::access(folder.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "regsvr: the machine store %s cannot be written: %s (administrator rights?)\n",
                 store.c_str(), std::strerror(errno));
    return false;
  }
  return ::setenv("COM_REGISTRY", store.c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool system = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-u" || arg == "/u") {
      unregister = true;
    } else if (arg == "--system") {
      system = true;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg == "--version") {
      std::printf("regsvr %s\n", TELQUIN_VERSION);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "regsvr: unknown option %s\n", arg.c_str());
      return Usage();
    } else if (library.empty()) {
      library = arg;
    } else {
      std::fprintf(stderr, "regsvr: more than one library given\n");
      return Usage();
    }
  }
  if (library.empty()) return Usage();
  if (system && !UseMachineStore(!unregister)) return kCallFailed;

  // Load by absolute path: a bare name would make the loader search the
  // library path instead of taking the file that was named.
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(library, ec);
  struct stat st{};
  if (ec || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "regsvr: %s: file not found\n", library.c_str());
    return kLoadFailed;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    std::fprintf(stderr, "regsvr: %s cannot be loaded: %s\n", library.c_str(), why ? why : "unknown error");
    return kLoadFailed;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<com::PFN_DllRegisterServer>(dlsym(module, entry));
  if (!call) {
    std::fprintf(stderr, "regsvr: %s has no entry point %s\n", library.c_str(), entry);
    dlclose(module);
    return kNoEntryPoint;
  }
  const com::HRESULT hr = call();
  if (com::FAILED(hr)) {
    const auto error = com::TakeErrorInfo();
    std::fprintf(stderr, "regsvr: %s in %s failed with 0x%08X%s%s\n", entry, library.c_str(),
                 static_cast<unsigned>(hr), error && !error->description.empty() ? ": " : "",
                 error ? error->description.c_str() : "");
    dlclose(module);
    return kCallFailed;
  }
  std::printf("%s in %s succeeded (store: %s)\n", entry, path.c_str(),
              com::RegistryStore::DefaultPath().c_str());
  dlclose(module);
  return 0;
}
