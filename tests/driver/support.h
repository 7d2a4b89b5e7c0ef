/*
 * Loads a driver file with dlopen and turns each driver call into a dlsym lookup by export name,
 * followed by a call through the typed pointer. TempCopies duplicates a built file under a new
 * name in its own folder and returns the path, which a Driver then opens, so the folder object
 * must exist first. A file that cannot be loaded and an export that cannot be found both end in
 * std::runtime_error.
 */
#pragma once
// Loading driver files the way the library does: dlopen, then dlsym by name.
#include "driver/ZebDrv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "scoped_env.h"

namespace drivertest {

namespace fs = std::filesystem;

// Where the build puts every library: TELEMETRY_BIN, else beside this program.
inline fs::path BinFolder() {
  // An empty TELEMETRY_BIN counts as unset.
  if (const char* bin = std::getenv("TELEMETRY_BIN"); bin && *bin) return bin;
  // The link names the running program itself, so the fallback does not depend on the working
  // directory.
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// One dlopen of a driver file, closed on destruction.
class Driver {
 public:
  // RTLD_LOCAL keeps the exports out of the global scope, which matters when several copies with
  // the same function names are loaded at once.
  explicit Driver(const std::string& file) : file_(file), handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error("cannot load " + file + ": " + dlerror());
  }
  ~Driver() { Close(); }
  // A copied object would close the same handle a second time.
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Clearing the handle makes a second call, or the destructor after it, do nothing. No driver
  // function may be called afterwards, since the lookup needs the handle.
  void Close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }
  void* Handle() const { return handle_; }

  // F is a function type such as decltype(OPENPORT), so the signature comes from the driver's
  // header and the compiler checks the arguments.
  template <typename F>
  F* Fn(const char* name) const {
    void* entry = dlsym(handle_, name);
    if (!entry) throw std::runtime_error(file_ + " does not export " + name);
    return reinterpret_cast<F*>(entry);
  }

  int32_t InitialiseMulti(ZebPacketCallback* cell, int32_t instance) const {
    return Fn<decltype(INITIALISEMULTI)>("INITIALISEMULTI")(cell, instance);
  }
  int16_t OpenPort(int16_t port, int32_t baudrate) const {
    return Fn<decltype(OPENPORT)>("OPENPORT")(port, baudrate);
  }
  int16_t OpenUsb() const { return Fn<decltype(OPENUSB)>("OPENUSB")(); }
  int16_t ClosePort() const { return Fn<decltype(CLOSEPORT)>("CLOSEPORT")(); }
  float Version() const { return Fn<decltype(VERSION)>("VERSION")(); }
  int16_t WritePacket(uint8_t base_station, const uint8_t* packet, int32_t length) const {
    return Fn<decltype(WRITEPACKET)>("WRITEPACKET")(base_station, packet, length);
  }
  int16_t Bind(uint8_t base_station, uint8_t remote, int16_t mode, uint8_t duration, int32_t* id,
               int32_t* tag) const {
    return Fn<decltype(BIND)>("BIND")(base_station, remote, mode, duration, id, tag);
  }
  int16_t ReadModule(uint8_t base_station, int16_t index, uint8_t* buffer, int32_t* length) const {
    return Fn<decltype(READMODULE)>("READMODULE")(base_station, index, buffer, length);
  }
  int16_t WriteModule(uint8_t base_station, int16_t index, const uint8_t* data, int32_t length) const {
    return Fn<decltype(WRITEMODULE)>("WRITEMODULE")(base_station, index, data, length);
  }
  int16_t ReadRemote(uint8_t base_station, int32_t id, uint8_t command, uint8_t* buffer,
                     int32_t* length, int16_t* scratch) const {
    // One scratch address serves all three trailing pointers, so a caller cannot tell their values
    // apart.
    return Fn<decltype(READREMOTE)>("READREMOTE")(base_station, id, command, buffer, length,
                                                  scratch, scratch, scratch);
  }
  int16_t WriteRemote(uint8_t base_station, int32_t id, uint8_t command, const uint8_t* data,
                      int32_t length, int16_t* scratch) const {
    return Fn<decltype(WRITEREMOTE)>("WRITEREMOTE")(base_station, id, command, data, length,
                                                    scratch, scratch, scratch);
  }

 private:
  std::string file_;
  void* handle_;
};

// A private folder holding copies of driver files, as the library makes them.
class TempCopies {
 public:
  TempCopies() {
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "zebdrv-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
  }
  ~TempCopies() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TempCopies(const TempCopies&) = delete;
  TempCopies& operator=(const TempCopies&) = delete;

  const fs::path& Folder() const { return folder_; }

  // A file of the given text in the folder, e.g. a network description.
  std::string Write(const std::string& name, const std::string& text) const {
    fs::path to = folder_ / name;
    FILE* file = fopen(to.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + to.string());
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return to.string();
  }

  std::string Copy(const std::string& file, const std::string& name) const {
    // copy_file throws if the target exists, so a name can be used once per folder.
    fs::path to = folder_ / name;
    fs::copy_file(BinFolder() / file, to);
    return to.string();
  }

 private:
  fs::path folder_;
};

using testenv::ScopedEnv;

}  // namespace drivertest
