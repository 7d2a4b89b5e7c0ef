/*
 * Exercises in-process COM activation end to end: a command registers a fixture library in a
 * key-value store, then the runtime looks the class up there, loads the library, creates objects
 * and unloads it. The tests share a fixture class whose temporary store is changed both by that
 * command and directly through RegistryStore. A class has to be registered before it can be
 * created, and its objects released before its library can be unloaded. The failure tests check
 * codes, messages and what remains in the store.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "tests/platform/com_test_support.h"
#include "tests/platform/fixture/com_fixture.h"

using namespace com;

namespace {

const std::string kClassKey = "CLSID\\" + GuidToString(fixture::CLSID_Adder);

// Everything in the store, as key -> value name -> value.
using Dump = std::map<std::string, std::map<std::string, std::string>>;
// Walks the store depth first. SubKeys yields bare names, so the full key is rebuilt on the way
// down, and the root, an empty key, must not add a leading backslash. A key without values gets no
// entry of its own, because the map is touched only in the value loop; "?" marks a value that is
// listed but cannot be read.
void DumpKey(const RegistryStore& store, const std::string& key, Dump* out) {
  for (const auto& name : store.ValueNames(key)) (*out)[key][name] = store.GetValue(key, name).value_or("?");
  for (const auto& sub : store.SubKeys(key)) DumpKey(store, key.empty() ? sub : key + "\\" + sub, out);
}
// Both map levels are sorted, so two dumps compare equal whatever order the store lists its keys
// in.
Dump DumpStore(const RegistryStore& store) {
  Dump dump;
  DumpKey(store, "", &dump);
  return dump;
}

// RTLD_NOLOAD yields a handle only if the library is already in the process, but that handle
// counts as a reference. Without the dlclose, the check itself would keep the library loaded and
// the later test for unloading would fail.
bool Loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// The store is opened on the path of temp, so temp must stay declared first. A new fixture object
// is built for each test, which gives each one its own pair.
class ComActivation : public ::testing::Test {
 protected:
  comtest::TempStore temp;
  RegistryStore store{temp.path()};
};

TEST_F(ComActivation, RegisterThenUnregisterLeavesTheStoreAsItWas) {
  // These two entries belong to another class. The dump taken next includes them, so the final
  // comparison fails if registering and unregistering the fixture alters or removes them.
  store.SetValue("CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "@", "/other/server.so");
  store.SetValue("Other.Thing\\CLSID", "@", "{11111111-2222-3333-4444-555555555555}");
  const Dump before = DumpStore(store);

  const comtest::CommandResult reg = comtest::Regsvr(comtest::FixturePath());
  ASSERT_EQ(reg.status, 0) << reg.output;
  EXPECT_NE(reg.output.find("DllRegisterServer"), std::string::npos) << reg.output;
  EXPECT_NE(reg.output.find("succeeded"), std::string::npos) << reg.output;
  const auto server = store.GetValue(kClassKey + "\\InprocServer32");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->front(), '/') << "the server is registered under its full path";
  EXPECT_EQ(store.GetValue(kClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(store.GetValue(std::string(fixture::kProgId) + "\\CLSID"), GuidToString(fixture::CLSID_Adder));

  const comtest::CommandResult unreg = comtest::Regsvr("-u " + comtest::FixturePath());
  ASSERT_EQ(unreg.status, 0) << unreg.output;
  EXPECT_NE(unreg.output.find("DllUnregisterServer"), std::string::npos) << unreg.output;
  EXPECT_EQ(DumpStore(store), before);
}

TEST_F(ComActivation, RegsvrSaysClearlyWhatWentWrong) {
  // The exit status tells the stages apart: 1 for bad arguments, 3 for a library that is missing
  // or cannot be loaded, 4 for an absent entry point, and 5, further down, for an entry point that
  // ran and failed.
  const struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"", 1, "usage: regsvr [-u] LIBRARY"},
      {"-x lib.so", 1, "unknown option -x"},
      {temp.folder() + "/missing.so", 3, "missing.so: file not found"},
      {temp.path() + "-not-a-library", 3, "file not found"},
      // The runtime itself exports no registration entry points.
      {comtest::BinFolder() + "/libplatform.so", 4, "has no entry point DllRegisterServer"},
      {"-u " + comtest::BinFolder() + "/libplatform.so", 4, "has no entry point DllUnregisterServer"},
  };
  for (const auto& c : cases) {
    const comtest::CommandResult run = comtest::Regsvr(c.args);
    EXPECT_EQ(run.status, c.status) << c.args << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args << ": " << run.output;
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command reads it.
  std::ofstream(temp.folder() + "/junk.so") << "not an object file";
  const comtest::CommandResult junk = comtest::Regsvr(temp.folder() + "/junk.so");
  EXPECT_EQ(junk.status, 3);
  EXPECT_NE(junk.output.find("cannot be loaded"), std::string::npos) << junk.output;

  // The variable reaches the fixture through the environment of the command. It is removed before
  // any check runs, so later registrations are not made to fail too.
  setenv("COM_FIXTURE_FAIL", "1", 1);
  const comtest::CommandResult failing = comtest::Regsvr(comtest::FixturePath());
  unsetenv("COM_FIXTURE_FAIL");
  EXPECT_EQ(failing.status, 5);
  EXPECT_NE(failing.output.find("failed with 0x80040201: the fixture was told to fail"), std::string::npos)
      << failing.output;
  EXPECT_FALSE(store.KeyExists(kClassKey));
}

TEST_F(ComActivation, CreatesByClassIdentifierAndByProgId) {
  ASSERT_EQ(comtest::Regsvr(comtest::FixturePath()).status, 0);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"ComFixture.Adder", &clsid), S_OK);
  EXPECT_EQ(clsid, fixture::CLSID_Adder);
  ASSERT_EQ(CLSIDFromString(u"comfixture.adder", &clsid), S_OK) << "ProgIDs ignore case";
  EXPECT_EQ(clsid, fixture::CLSID_Adder);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(fixture::CLSID_Adder, &progid), S_OK);
  EXPECT_EQ(std::u16string_view(progid), u"ComFixture.Adder");
  CoTaskMemFree(progid);

  // The second call reports S_FALSE, which is still a success and has to be balanced, hence the
  // two CoUninitialize calls at the end.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  fixture::IAdder* adder = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, fixture::IID_IAdder,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  LONG sum = 0;
  EXPECT_EQ(adder->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);

  // Unloaded only once the server says it is idle.
  const std::string path = *store.GetValue(kClassKey + "\\InprocServer32");
  // The adder is still alive here, so the library must survive this call; after its Release the
  // same call has to unload it.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(Loaded(path));
  adder->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(path));

  IUnknown* again = nullptr;  // loads again on demand
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  again->Release();
  // Starts as a non-null value, so the null found afterwards proves that the failed call cleared
  // it.
  void* nothing = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &nothing), E_NOINTERFACE);
  EXPECT_EQ(nothing, nullptr);
  CoFreeUnusedLibraries();
  CoUninitialize();
  CoUninitialize();
}

TEST_F(ComActivation, ReportsUnregisteredClassesAndMissingOrBrokenServers) {
  const CLSID unknown{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string key = "CLSID\\" + GuidToString(unknown) + "\\InprocServer32";
  void* object = nullptr;
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"No.Such.Thing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  LPOLESTR progid = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(unknown, &progid), REGDB_E_CLASSNOTREG);

  // The first two servers share a result code and differ only in the message: a full path is
  // reported as not found, a bare name as not loadable.
  const struct {
    std::string server;
    HRESULT hr;
    std::string says;
  } cases[] = {
      {temp.folder() + "/gone.so", CO_E_DLLNOTFOUND, "not found"},
      {"libno-such-server-anywhere.so", CO_E_DLLNOTFOUND, "cannot be loaded"},
      {comtest::BinFolder() + "/libplatform.so", CO_E_ERRORINDLL, "no DllGetClassObject"},
  };
  // Each round overwrites the same value, and TakeErrorInfo empties the thread's error, so a
  // message cannot carry over from the round before.
  for (const auto& c : cases) {
    store.SetValue(key, "@", c.server);
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), c.hr) << c.server;
    EXPECT_EQ(object, nullptr);
    const auto error = TakeErrorInfo();
    ASSERT_TRUE(error) << c.server;
    EXPECT_NE(error->description.find(c.says), std::string::npos) << error->description;
  }

  // A registered server that does not serve the class.
  ASSERT_EQ(comtest::Regsvr(comtest::FixturePath()).status, 0);
  // Points the unknown class at the fixture library, which loads properly but refuses this
  // identifier, so the error comes from the server and not from the lookup.
  store.SetValue(key, "@", *store.GetValue(kClassKey + "\\InprocServer32"));
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  CoFreeUnusedLibraries();
}

// Returns the raw bytes, so comparing two results also catches changes of order or layout that a
// dump would hide. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A registration that fails changes nothing: an earlier registration stays whole.
TEST_F(ComActivation, AFailedRegistrationKeepsWhatTheStoreHeld) {
  ASSERT_EQ(comtest::Regsvr(comtest::FixturePath()).status, 0);
  const std::string before = Slurp(temp.path());
  // A server whose path cannot be stored: the store's lines would break.
  const std::string odd_folder = temp.folder() + "/line\nbreak";
  ASSERT_TRUE(std::filesystem::create_directory(odd_folder));
  const std::string odd_copy = odd_folder + "/libcom_fixture_server.so";
  std::filesystem::copy_file(comtest::FixturePath(), odd_copy);

  // The single quotes keep the path, line break included, as one argument of the command line.
  const comtest::CommandResult run = comtest::Regsvr("'" + odd_copy + "'");
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_NE(run.output.find("line break"), std::string::npos) << run.output;
  EXPECT_EQ(Slurp(temp.path()), before);
}

// A store that cannot be read or written is a failure with its reason, for
// registering and unregistering alike.
TEST_F(ComActivation, RegsvrSaysWhyTheStoreCouldNotBeChanged) {
  // A folder in place of the store file blocks both reading and writing. The assertion also shows
  // that nothing existed at that path before.
  ASSERT_TRUE(std::filesystem::create_directory(temp.path()));
  for (const std::string flag : {"", "-u "}) {
    const comtest::CommandResult run = comtest::Regsvr(flag + comtest::FixturePath());
    EXPECT_EQ(run.status, 5) << flag << run.output;
    EXPECT_NE(run.output.find(temp.path() + " is a folder"), std::string::npos) << flag << run.output;
    EXPECT_EQ(run.output.find("succeeded"), std::string::npos) << flag << run.output;
  }
}

}  // namespace
