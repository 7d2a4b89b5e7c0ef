// A client that knows Telquin only by its binary interface: its own
// declarations of the COM types, the identifiers and the vtable layout, and
// the runtime's C functions by name. No project header is included.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace client {

using HRESULT = std::int32_t;
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding between them, which is what lets
// Same compare two values with a plain memcmp.
struct GUID {
  std::uint32_t d1;
  std::uint16_t d2, d3;
  std::uint8_t d4[8];
};
// The type tag vt says which union member holds the value. Set vt before handing an argument over,
// and check it before reading a result.
struct VARIANT {
  std::uint16_t vt, r1, r2, r3;
  union {
    std::int64_t ll;
    std::int32_t l;
    std::uint8_t b;
    std::int16_t i;
    float f;
    char16_t* bstr;
    void* byref;
    struct {
      void* a;
      void* b;
    } rec;
  };
};
// Four 16-bit fields take 8 bytes and the two pointers of rec take 16, so the size holds only with
// 64-bit pointers. With 32-bit pointers the sum would be 16 and the build would stop here.
static_assert(sizeof(VARIANT) == 24);
// Arguments are stored last first. The identifiers in named belong to the first named_count
// entries of args, and count covers named and positional arguments together.
struct DISPPARAMS {
  VARIANT* args;
  std::int32_t* named;
  std::uint32_t count, named_count;
};
// Invoke fills this in when it returns kDispException. The three strings then belong to the
// caller, who releases them with FreeStrings.
struct EXCEPINFO {
  std::uint16_t code, reserved;
  char16_t *source, *description, *help_file;
  std::uint32_t help_context;
  void* reserved2;
  void* deferred;
  std::int32_t scode;
};

// The order of the virtual functions is the contract, since each call goes by table position and
// not by name. Adding a virtual destructor here, or moving a line, would shift every later entry
// and send calls to the wrong function.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
};
// These four entries follow the three of IUnknown, so an interface derived from this one starts
// its own members at index 7.
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(std::uint32_t*) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) = 0;
  virtual HRESULT GetIDsOfNames(const GUID&, char16_t** names, std::uint32_t count,
                                std::uint32_t lcid, std::int32_t* ids) = 0;
  virtual HRESULT Invoke(std::int32_t id, const GUID&, std::uint32_t lcid, std::uint16_t flags,
                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                         std::uint32_t* arg_err) = 0;
};
// The first members of the default interface, in vtable order.
struct DataProvider : IDispatch {
  // The HRESULT tells only whether the call itself worked. Whether the base station opened comes
  // back through result, where 0 means it did; with the USB station absent the call still returns
  // 0 but result is not 0.
  virtual HRESULT Initialise(std::int16_t port, std::int32_t baud, std::int16_t* result) = 0;
  virtual HRESULT Terminate() = 0;
  // The slotN members are placeholders that are not called here, so their signatures do not
  // matter, but each must take up one entry. Initialise is at index 7, Terminate at 8 and these
  // nine at 9 to 17, which puts get_Version at 18 and get_DLLVersion at 19.
  virtual HRESULT slot3() = 0;
  virtual HRESULT slot4() = 0;
  virtual HRESULT slot5() = 0;
  virtual HRESULT slot6() = 0;
  virtual HRESULT slot7() = 0;
  virtual HRESULT slot8() = 0;
  virtual HRESULT slot9() = 0;
  virtual HRESULT slot10() = 0;
  virtual HRESULT slot11() = 0;
  virtual HRESULT get_Version(float* result) = 0;
  virtual HRESULT get_DLLVersion(float* result) = 0;
};
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(GUID*) = 0;
  virtual HRESULT GetConnectionPointContainer(void**) = 0;
  // The server takes its own reference on the sink and hands back a cookie, which is the only way
  // to name this connection to Unadvise later.
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
  virtual HRESULT EnumConnections(void**) = 0;
};
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(void**) = 0;
  virtual HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** out) = 0;
};

extern "C" {
// C linkage keeps these names unmangled, so the linker matches them by name alone and cannot check
// the parameter lists. A wrong type here would show up only when the call runs.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, std::uint32_t context,
                         const GUID& iid, void** out);
HRESULT CLSIDFromProgID(const char16_t* progid, GUID* clsid);
void SysFreeString(char16_t*);
}

// Clearing the structure afterwards lets the same one go to another Invoke and be freed again
// without releasing a string twice. Strings that were not set are null, which SysFreeString
// accepts.
void FreeStrings(EXCEPINFO& e) {
  SysFreeString(e.source);
  SysFreeString(e.description);
  SysFreeString(e.help_file);
  e = {};
}

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Passed for the reserved interface identifier that GetIDsOfNames and Invoke both take, which COM
// requires to be all zeros.
constexpr GUID kNull{};
constexpr GUID kIUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIDispatch{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// A GUID from its registry text, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the
// identities below are the interface's registry texts, not bytes copied by hand.
constexpr GUID FromText(const char (&t)[39]) {
  // Reads a run of hexadecimal digits starting at a text position. OR with 0x20 folds capitals to
  // lower case, so "B7" gives 11 * 16 + 7 = 183. Nothing rejects other characters, so the text
  // must have digits at exactly the positions asked for.
  auto hex = [&t](int at, int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = t[at + i];
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  // The opening brace is at 0 and the dashes at 9, 14, 19 and 24, so the three numeric fields
  // start at 1, 10 and 15. With the closing brace at 37 and the terminator at 38, the array has 39
  // characters.
  GUID g{hex(1, 8), static_cast<std::uint16_t>(hex(10, 4)), static_cast<std::uint16_t>(hex(15, 4)),
         {}};
  g.d4[0] = static_cast<std::uint8_t>(hex(20, 2));
  g.d4[1] = static_cast<std::uint8_t>(hex(22, 2));
  // The last eight bytes are kept in text order, but a dash splits them after the second. The
  // remaining six therefore start at 25, and the last pass, with i at 5, reads positions 35 and
  // 36.
  for (int i = 0; i < 6; ++i) g.d4[2 + i] = static_cast<std::uint8_t>(hex(25 + 2 * i, 2));
  return g;
}

constexpr GUID kClsid = FromText("{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
// The current default interface, then DataProvider___v0 to ___v4.
constexpr GUID kDefaultIids[] = {
    FromText("{C526C481-FFB0-4182-82B2-CD92C9A9F014}"),
    FromText("{CCCA37EE-B735-4F99-BC4A-E8D5604480B6}"),
    FromText("{378A4FE0-7E61-4F13-8EF6-5A6E69F932F8}"),
    FromText("{9375F159-6E03-4A86-A8B0-5E229A2A595B}"),
    FromText("{CF9C0365-E820-4699-8D8E-C49D13F3C261}"),
    FromText("{4BC2F63A-0BD2-4DAB-85C6-BA5B04973645}"),
};
// The current event interface, then the five earlier ones.
constexpr GUID kEventIids[] = {
    FromText("{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}"),
    FromText("{5DC39CB0-ABF7-43A4-9C6D-A6A931A379E2}"),
    FromText("{284167B7-45AF-447A-A952-CD8F03823EBF}"),
    FromText("{B58192BB-2E31-4969-A16C-D83017C4D8B4}"),
    FromText("{AFB4D03F-D09A-4C10-B316-A951AE278873}"),
    FromText("{C046B995-C2B0-4A3D-B555-20CA671FCC10}"),
};

// The literals do not fit a positive 32-bit integer, so each is cast to the negative value that
// the signed HRESULT carries. Without the cast, brace-free or not, comparisons with a returned
// code would mix signed and unsigned values.
constexpr HRESULT kDispUnknownName = static_cast<HRESULT>(0x80020006);
constexpr HRESULT kDispMemberNotFound = static_cast<HRESULT>(0x80020003);
constexpr HRESULT kDispException = static_cast<HRESULT>(0x80020009);
constexpr HRESULT kDispBadParamCount = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT kDispParamNotOptional = static_cast<HRESULT>(0x8002000F);
constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001);
// Bits for the flags argument of Invoke. They decide which accessor runs when a property's get and
// put share one dispid.
constexpr std::uint16_t kMethod = 1, kGet = 2, kPut = 4;
constexpr std::uint16_t VT_UI1 = 17, VT_R4 = 4, VT_I2 = 2, VT_I4 = 3;

// An event sink that answers only for IUnknown and IDispatch.
struct Sink final : IDispatch {
  // Starts at 1 for the test that owns the object, so any count above that is a reference held by
  // the server.
  int refs = 1;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // Event interface identifiers are refused too, so a connection succeeds only if the server is
    // content to reach the sink through IDispatch.
    if (Same(iid, kIUnknown) || Same(iid, kIDispatch)) {
      *out = this;
      AddRef();
      return 0;
    }
    *out = nullptr;
    // E_NOINTERFACE, with the out pointer already set to null as COM requires.
    return static_cast<HRESULT>(0x80004002);
  }
  std::uint32_t AddRef() override { return ++refs; }
  // Does not delete at zero, because the sink lives on the test's stack. The count serves only to
  // be observed.
  std::uint32_t Release() override { return --refs; }
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return kNotImpl; }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return kNotImpl; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, std::uint32_t, std::uint32_t,
                        std::int32_t*) override {
    return kNotImpl;
  }
  HRESULT Invoke(std::int32_t, const GUID&, std::uint32_t, std::uint16_t, DISPPARAMS*, VARIANT*,
                 EXCEPINFO*, std::uint32_t*) override {
    return 0;
  }
};

}  // namespace client

namespace {

using namespace client;
namespace fs = std::filesystem;

using testenv::ScopedEnv;

// A private registration store and TMP; the driver from the server's own
// folder (the simulated base station, with its USB station present).
class BinaryClient : public ::testing::Test {
 protected:
  // The process number and test name in the folder keep tests that run at the same time apart. The
  // environment must be set before the library is loaded and registered, so that registration
  // writes to this test's store.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("telquin-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    store_ = dir_ / "registry.ini";
    env_.emplace_back(std::make_unique<ScopedEnv>("COM_REGISTRY", store_.c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TMP", (dir_ / "tmp").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("SystemRoot", nullptr));
    env_.emplace_back(std::make_unique<ScopedEnv>("ZEBDRV_USB_ABSENT", nullptr));
    const char* bin = std::getenv("TELEMETRY_BIN");
    ASSERT_NE(bin, nullptr);
    // RTLD_NOW resolves every function symbol at load time, so a missing one fails here with a
    // message from dlerror instead of at some later call.
    server_ = dlopen((fs::path(bin) / "libTelquin.so").c_str(), RTLD_NOW);
    ASSERT_NE(server_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(server_, "DllRegisterServer"));
    // Kept in a member because TearDown and the unregistering test call it too. It stays null if
    // SetUp stops earlier, and TearDown checks for that.
    unregister_ = reinterpret_cast<HRESULT (*)()>(dlsym(server_, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unregister_);
    ASSERT_EQ(reg(), 0);
  }
  // Runs even when an assertion in SetUp failed, hence the null checks. Unregistering comes first,
  // because its code lives in the library about to be closed and it needs the store that the
  // environment still names.
  void TearDown() override {
    if (unregister_) unregister_();
    if (server_) dlclose(server_);
    env_.clear();
    fs::remove_all(dir_);
  }

  // Asks by default for the last of the earlier identifiers, so most tests act as a client built
  // against an earlier interface. Context 1 requests an in-process server. The caller owns the
  // returned reference, and should check for null because a failure here does not end the test.
  DataProvider* Create(const GUID& iid = kDefaultIids[5]) {
    DataProvider* dp = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, 1, iid, reinterpret_cast<void**>(&dp)), 0);
    return dp;
  }

  // The cast only satisfies the COM signature, which takes non-const strings. A failed lookup is
  // recorded, but the test goes on with whatever identifier is in id.
  std::int32_t DispidOf(IDispatch* d, const char16_t* name) {
    char16_t* names[] = {const_cast<char16_t*>(name)};
    std::int32_t id = 0;
    EXPECT_EQ(d->GetIDsOfNames(kNull, names, 1, 0, &id), 0) << "name lookup";
    return id;
  }

  fs::path dir_, store_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  void* server_ = nullptr;
  HRESULT (*unregister_)() = nullptr;
};

TEST_F(BinaryClient, CreatesByClassIdAndProgIdAndAnswersEveryEarlierIdentifier) {
  GUID from_progid{};
  ASSERT_EQ(CLSIDFromProgID(u"Telquin.DataProvider", &from_progid), 0);
  EXPECT_TRUE(Same(from_progid, kClsid));

  // Although held as a DataProvider, this pointer was requested as IUnknown, so the test uses only
  // the first three entries through it.
  DataProvider* dp = Create(kIUnknown);
  ASSERT_NE(dp, nullptr);
  void* current = nullptr;
  ASSERT_EQ(dp->QueryInterface(kDefaultIids[0], &current), 0);
  for (const GUID& iid : kDefaultIids) {
    void* same = nullptr;
    ASSERT_EQ(dp->QueryInterface(iid, &same), 0);
    EXPECT_EQ(same, current) << "every identifier gives the current interface";
    // Each successful QueryInterface adds a reference, so each pass gives its own back. The one
    // taken for current is released after the loop.
    static_cast<IUnknown*>(same)->Release();
  }
  static_cast<IUnknown*>(current)->Release();
  dp->Release();
}

TEST_F(BinaryClient, EarlyAndLateBindingReachTheSameMembers) {
  DataProvider* dp = Create();
  ASSERT_NE(dp, nullptr);
  // Starts at a value other than 0, so the check below shows that the call really wrote its
  // result.
  std::int16_t opened = -1;
  ASSERT_EQ(dp->Initialise(0, 0, &opened), 0);
  EXPECT_EQ(opened, 0) << "the simulated USB base station opens";

  float early = 0;
  ASSERT_EQ(dp->get_DLLVersion(&early), 0);
  VARIANT late{};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The name is given in lower case although the member is spelled DLLVersion, so this also shows
  // that lookup ignores case.
  ASSERT_EQ(dp->Invoke(DispidOf(dp, u"dllversion"), kNull, 0, kGet, &none, &late, nullptr,
                       nullptr),
            0);
  EXPECT_EQ(late.vt, VT_R4);
  EXPECT_EQ(late.f, early);
  // 2.5 has an exact binary form, so plain equality is enough. 2.1 has none, which is why the
  // check on get_Version further down allows for rounding.
  EXPECT_EQ(early, 2.5f) << "the simulated driver's version, imported by number 1";
  // The first provider has not been terminated yet, so number 1 is still in use and this one gets
  // number 2. Terminating the first one earlier would defeat the check.
  DataProvider* second = Create();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->Initialise(0, 0, &opened), 0);
  float copied = 0;
  ASSERT_EQ(second->get_DLLVersion(&copied), 0);
  EXPECT_EQ(copied, 2.5f) << "number 2: its private copy of the simulated driver";
  ASSERT_EQ(second->Terminate(), 0);
  second->Release();

  float version = 0;
  ASSERT_EQ(dp->get_Version(&version), 0);
  EXPECT_FLOAT_EQ(version, 2.1f);
  EXPECT_EQ(DispidOf(dp, u"Version"), 0x6803001D);
  ASSERT_EQ(dp->Terminate(), 0);

  // Initialise late bound: arguments in reverse order, a 16-bit result.
  VARIANT args[2]{};
  args[1].vt = VT_I2;  // Port
  args[1].i = 0;
  args[0].vt = VT_I4;  // Baudrate
  args[0].l = 0;
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result{};
  // Calls by a fixed dispid, without asking for the name first. It also opens the same provider a
  // second time after Terminate.
  ASSERT_EQ(dp->Invoke(0x60030020, kNull, 0, kMethod, &params, &result, nullptr, nullptr), 0);
  EXPECT_EQ(result.vt, VT_I2);
  EXPECT_EQ(result.i, 0);

  // Terminate has no value to return, so a null result pointer is passed.
  ASSERT_EQ(dp->Invoke(0x60030021, kNull, 0, kMethod, &none, nullptr, nullptr, nullptr), 0)
      << "Terminate late bound";
  dp->Release();
}

TEST_F(BinaryClient, UnknownNamesAndDispidsFailWithTheDispatchErrors) {
  DataProvider* dp = Create();
  ASSERT_NE(dp, nullptr);
  char16_t* names[] = {const_cast<char16_t*>(u"NoSuchMember")};
  std::int32_t id = 0;
  EXPECT_EQ(dp->GetIDsOfNames(kNull, names, 1, 0, &id), kDispUnknownName);
  // The variable started at 0, so -1, the value COM reserves for an unknown name, must have been
  // written by the server.
  EXPECT_EQ(id, -1);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(dp->Invoke(0x12345, kNull, 0, kMethod, &none, nullptr, nullptr, nullptr),
            kDispMemberNotFound);
  dp->Release();
}

TEST_F(BinaryClient, BaseStationChannelGetAndPutShareADispidAndAreToldApartByKind) {
  DataProvider* dp = Create();
  ASSERT_NE(dp, nullptr);
  const std::int32_t id = DispidOf(dp, u"BaseStationChannel");
  EXPECT_EQ(id, 0x68030030);

  // The get takes the base station alone; the put also takes the new value
  // as the named property-put argument.
  VARIANT get_args[1]{};
  get_args[0].vt = VT_UI1;
  get_args[0].b = 1;
  DISPPARAMS get{get_args, nullptr, 1, 0};
  VARIANT put_args[2]{};
  put_args[0].vt = VT_UI1;  // value
  put_args[0].b = 5;
  put_args[1].vt = VT_UI1;  // base station
  put_args[1].b = 1;
  // -3 is the standard identifier for the new value in a property put. With one named argument it
  // applies to put_args[0], leaving the base station in put_args[1] as the positional one.
  std::int32_t named[] = {-3};
  DISPPARAMS put{put_args, named, 2, 1};
  VARIANT result{};
  // Each kind checks its own arguments.
  DISPPARAMS two_positional{put_args, nullptr, 2, 0};
  // Both calls use the same dispid and differ in their flags. The get refuses a second positional
  // argument, and the put refuses a lone base station with no new value.
  EXPECT_EQ(dp->Invoke(id, kNull, 0, kGet, &two_positional, &result, nullptr, nullptr),
            kDispBadParamCount);
  EXPECT_EQ(dp->Invoke(id, kNull, 0, kPut, &get, nullptr, nullptr, nullptr),
            kDispParamNotOptional);

  EXCEPINFO excep{};
  HRESULT hr = dp->Invoke(id, kNull, 0, kGet, &get, &result, &excep, nullptr);
  // On failure the message shows whether the server raised an exception, and the code it carried,
  // since the HRESULT alone would say only that there was one.
  EXPECT_EQ(hr, 0) << (hr == kDispException ? "raised exception 0x" : "no exception, 0x") << std::hex
                   << excep.scode;
  EXPECT_EQ(result.vt, VT_UI1);
  FreeStrings(excep);
  hr = dp->Invoke(id, kNull, 0, kPut, &put, nullptr, &excep, nullptr);
  EXPECT_EQ(hr, 0);
  FreeStrings(excep);
  dp->Release();
}

TEST_F(BinaryClient, EventSinksConnectUnderEveryEventIdentifier) {
  DataProvider* dp = Create();
  ASSERT_NE(dp, nullptr);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(dp->QueryInterface(kIConnectionPointContainer, reinterpret_cast<void**>(&container)),
            0);
  for (const GUID& iid : kEventIids) {
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(iid, &point), 0);
    GUID connected{};
    ASSERT_EQ(point->GetConnectionInterface(&connected), 0);
    EXPECT_TRUE(Same(connected, kEventIids[0]));
    // The sink goes out of scope at the end of each pass, so the server must have dropped its
    // reference by then. The count returning to 1 after Unadvise shows that it did.
    Sink sink;
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), 0);
    EXPECT_GT(sink.refs, 1) << "the connection holds the sink";
    ASSERT_EQ(point->Unadvise(cookie), 0);
    EXPECT_EQ(sink.refs, 1);
    point->Release();
  }
  IConnectionPoint* none = nullptr;
  // The identifier is a valid one, but of the provider's own interface and not of an event
  // interface, so no connection point may answer to it.
  EXPECT_NE(container->FindConnectionPoint(kDefaultIids[0], &none), 0);
  container->Release();
  dp->Release();
}

TEST_F(BinaryClient, UnregisteringLeavesTheStoreAsItWas) {
  // Undoes the registration made by SetUp, so the store can be replaced by one that holds only
  // another program's key.
  unregister_();
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // read opens it.
  std::ofstream(store_) << "[Other\\Key]\n@=kept\n";
  // What the store holds, line by line; blank separator lines carry nothing.
  auto read = [&] {
    std::ifstream in(store_);
    std::string line, content;
    while (std::getline(in, line))
      if (line.find_first_not_of(" \t\r") != std::string::npos) content += line + "\n";
    return content;
  };
  const std::string before = read();
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(server_, "DllRegisterServer"));
  ASSERT_EQ(reg(), 0);
  // Without this check, a registration that wrote nothing would pass the comparison after
  // unregistering.
  EXPECT_NE(read(), before);
  ASSERT_EQ(unregister_(), 0);
  EXPECT_EQ(read(), before);
  GUID clsid{};
  EXPECT_NE(CLSIDFromProgID(u"Telquin.DataProvider", &clsid), 0);
}

}  // namespace

namespace {

TEST_F(BinaryClient, AbsentUsbBaseStationIsReportedAndASerialPortStillOpens) {
  // Set before either provider is created and, as a local, kept until the test body ends.
  ScopedEnv absent("ZEBDRV_USB_ABSENT", "1");
  DataProvider* first = Create();
  DataProvider* second = Create();
  ASSERT_TRUE(first && second);
  std::int16_t opened = 0;
  // The order matters: the first provider to initialise gets the imported driver, which leaves the
  // second on a private copy.
  ASSERT_EQ(first->Initialise(0, 0, &opened), 0);
  EXPECT_NE(opened, 0) << "no USB base station on the imported driver";
  ASSERT_EQ(second->Initialise(3, 19200, &opened), 0);
  EXPECT_EQ(opened, 0) << "the serial base station opens through the private copy";
  first->Terminate();
  second->Terminate();
  first->Release();
  second->Release();
}

}  // namespace
