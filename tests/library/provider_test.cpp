// Provider creation, numbering, the two driver bindings and the private
// driver copy, against the recording driver placed in the system folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/recorder/hub.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/ImportedDriver.h"
#include "library/Module.h"
#include "platform/clock.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"
#include "platform/msgbox.h"
#include "scoped_env.h"
#include "tests/support/post.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

using testenv::ScopedEnv;

// Every provider runs on the recording driver: the system folder's
// ZebDrv.dll, which provider number 1 imports and every provider copies.
class Providers : public ::testing::Test {
 protected:
  // The steps depend on each other: the folders must exist before the driver is copied in, and the
  // environment must point at them before a provider is created, since creation reads the driver
  // under SystemRoot and puts its private copy in TMP.
  void SetUp() override {
    // Process id and test name together keep tests running side by side out of each other's
    // folders; what an earlier run with the same id left is deleted first.
    dir_ = fs::temp_directory_path() /
           ("telquin-providers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "root" / "system32");
    // TELEMETRY_BIN has to name the folder holding ZebDrvRecorder.dll; the recorder is installed
    // under the real driver's name, so the library loads it unawares.
    const fs::path bin = std::getenv("TELEMETRY_BIN");
    driver_ = dir_ / "root" / "system32" / "ZebDrv.dll";
    fs::copy_file(bin / "ZebDrvRecorder.dll", driver_);
    env_.emplace_back(std::make_unique<ScopedEnv>("TMP", (dir_ / "tmp").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("SystemRoot", (dir_ / "root").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("ZEBDRV_USB_ABSENT", nullptr));
    zebrec::Reset();
    imported::Rebind(driver_.string());
  }
  // The folder is deleted last, after the imported driver has been unbound from the file in it and
  // the environment has stopped pointing at it.
  void TearDown() override {
    imported::Rebind({});
    env_.clear();
    zebrec::Reset();
    fs::remove_all(dir_);
  }

  // The imported driver, loaded by its first use.
  zebrec::InstancePtr Imported() {
    // The lookup by path works only once the driver is loaded, so a harmless entry is resolved
    // first. Resolving is not calling: the recorder's list of calls stays as it was.
    void* loaded = nullptr;
    EXPECT_EQ(imported::Resolve("VERSION", &loaded), S_OK);
    return zebrec::InstanceByPath(driver_.string());
  }

  // Through the class factory, as a COM client gets one.
  DataProvider* Create() {
    // The caller owns the one reference returned and must release it. On failure the result is
    // null and last_create_ holds the code, which is how a test tells why creation failed.
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_DataProvider, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    _DataProvider* dp = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp));
    factory->Release();
    last_create_ = hr;
    return static_cast<DataProvider*>(dp);
  }

  // The path is read from the provider itself, so a test that wants the copy's record after the
  // provider is gone has to fetch it before the last Release.
  zebrec::InstancePtr CopyOf(DataProvider* dp) { return zebrec::InstanceByPath(dp->DriverCopyPath); }

  std::vector<fs::path> TmpFiles() {
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(dir_ / "tmp")) files.push_back(entry.path());
    return files;
  }

  fs::path dir_, driver_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  HRESULT last_create_ = S_OK;
};

// Three providers in creation order get numbers 1, 2 and 3 when they initialise. The checks look
// at both sides each time: the driver that should have been called and the one that should not.
TEST_F(Providers, FirstIsNumberOneOnTheImportedDriverOthersUseTheirPrivateCopies) {
  DataProvider* a = Create();
  DataProvider* b = Create();
  DataProvider* c = Create();
  ASSERT_TRUE(a && b && c);
  auto imported = Imported();
  ASSERT_TRUE(imported);
  // Different scripted results, 4 and 7, show in the value returned by Initialise which of the two
  // drivers was really called.
  imported->Script("OPENPORT", {4});
  CopyOf(b)->Script("OPENPORT", {7});

  // Number 1 on a serial port: port and baud rate reach the imported OPENPORT.
  SHORT opened = -1;
  ASSERT_EQ(a->Initialise(3, 19200, &opened), S_OK);
  EXPECT_EQ(a->InstanceNumber, 1);
  EXPECT_EQ(opened, 4) << "Initialise returns the open call's result";
  auto init = imported->Calls("INITIALISEMULTI");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].args[1], 1);
  EXPECT_EQ(init[0].callback, &PacketCallback);
  auto open = imported->Calls("OPENPORT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args, (std::vector<std::int64_t>{3, 19200}));
  EXPECT_TRUE(imported->Calls("OPENUSB").empty());
  EXPECT_TRUE(CopyOf(a)->Calls().empty()) << "number 1 never uses its copy";

  ASSERT_EQ(b->Initialise(5, 9600, &opened), S_OK);
  EXPECT_EQ(b->InstanceNumber, 2);
  EXPECT_EQ(opened, 7);
  init = CopyOf(b)->Calls("INITIALISEMULTI");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].args[1], 2);
  EXPECT_EQ(init[0].callback, &PacketCallback);
  // The driver is called directly on the thread that called Initialise, not handed to a worker.
  EXPECT_EQ(init[0].thread, std::this_thread::get_id());
  open = CopyOf(b)->Calls("OPENPORT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args, (std::vector<std::int64_t>{5, 9600}));
  EXPECT_TRUE(CopyOf(b)->Calls("OPENUSB").empty());

  // Port 0 opens USB whatever the baud rate.
  ASSERT_EQ(c->Initialise(0, 115200, &opened), S_OK);
  EXPECT_EQ(c->InstanceNumber, 3);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(CopyOf(c)->Calls("OPENUSB").size(), 1u);
  EXPECT_TRUE(CopyOf(c)->Calls("OPENPORT").empty());
  EXPECT_EQ(imported->Calls().size(), 2u) << "INITIALISEMULTI and OPENPORT of number 1 only";

  c->CloseConnection();
  ASSERT_EQ(b->Terminate(), S_OK);
  EXPECT_EQ(CopyOf(b)->Calls("CLOSEPORT").size(), 1u);
  ASSERT_EQ(a->Terminate(), S_OK);
  EXPECT_EQ(imported->Calls("CLOSEPORT").size(), 1u);
  for (DataProvider* p : {a, b, c}) p->Release();
  EXPECT_EQ(ProviderCount(), 0);
}

// Each driver gets its own version. The 9.5 on the first provider's copy is a decoy that would
// surface if number 1 asked its copy. All three values are exact in binary, so comparing floats
// for equality is sound.
TEST_F(Providers, DLLVersionIsTheVersionOfTheDriverEachNumberCalls) {
  DataProvider* a = Create();
  DataProvider* b = Create();
  ASSERT_TRUE(a && b);
  auto imported = Imported();
  imported->SetDefault("VERSION", zebrec::Reply().WithVersion(3.25f));
  CopyOf(a)->SetDefault("VERSION", zebrec::Reply().WithVersion(9.5f));
  CopyOf(b)->SetDefault("VERSION", zebrec::Reply().WithVersion(4.75f));
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  FLOAT version = 0;
  ASSERT_EQ(a->get_DLLVersion(&version), S_OK);
  EXPECT_EQ(version, 3.25f) << "number 1: the imported VERSION";
  ASSERT_EQ(b->get_DLLVersion(&version), S_OK);
  EXPECT_EQ(version, 4.75f) << "number 2: its private copy's VERSION, a float result";
  for (DataProvider* p : {a, b}) p->CloseConnection();
  for (DataProvider* p : {a, b}) p->Release();
}

// The count of live objects is taken before anything is created, so that at the end it reveals a
// registry entry from either the first or the second Initialise that still holds a provider.
TEST_F(Providers, ASecondInitialiseClosesTheEarlierConnectionAndKeepsTheNumber) {
  const long live = LiveObjects();
  DataProvider* a = Create();
  DataProvider* b = Create();
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  auto imported = Imported();
  for (DataProvider* p : {a, b}) {
    ASSERT_EQ(p->Initialise(7, 9600, &opened), S_OK);
    auto calls = p == a ? imported->Calls() : CopyOf(p)->Calls();
    // The first connection on port 0 has already recorded INITIALISEMULTI and OPENUSB, so only the
    // last three calls belong to the second Initialise. The size is asserted first because
    // stepping back three from the end of a shorter list would be undefined.
    ASSERT_GE(calls.size(), 3u);
    calls.erase(calls.begin(), calls.end() - 3);
    EXPECT_EQ(calls[0].function, "CLOSEPORT") << "the earlier connection is closed first";
    EXPECT_EQ(calls[1].function, "INITIALISEMULTI");
    EXPECT_EQ(calls[1].args[1], p == a ? 1 : 2);
    EXPECT_EQ(calls[2].function, "OPENPORT");
  }
  EXPECT_EQ(a->InstanceNumber, 1);
  EXPECT_EQ(b->InstanceNumber, 2);
  EXPECT_EQ(ProviderCount(), 2);

  // Closing comes before releasing: the registry holds a reference of its own, and Release alone
  // would leave an initialised provider alive.
  for (DataProvider* p : {a, b}) p->CloseConnection();
  for (DataProvider* p : {a, b}) p->Release();
  EXPECT_EQ(LiveObjects(), live) << "no entry is left behind to keep a provider alive";
  EXPECT_TRUE(TmpFiles().empty()) << "nor its driver copy";
}

TEST_F(Providers, CopiesOfProvidersStillRegisteredAtExitAreDeleted) {
  // A forked child, which shares this fixture's folders and environment.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The fast style forks without starting the program again. A restarted child would run SetUp
  // under a new process id and so work in another folder, and the parent's look at TMP would prove
  // nothing.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        DataProvider* a = Create();
        DataProvider* b = Create();
        SHORT opened = 0;
        a->Initialise(0, 0, &opened);
        b->Initialise(0, 0, &opened);
        std::exit(TmpFiles().size() == 2 ? 0 : 1);  // neither terminated
      },
      ::testing::ExitedWithCode(0), "");
  // The flag is global to the test program, so the earlier style is put back for the tests that
  // follow.
  GTEST_FLAG_SET(death_test_style, style);
  // The child exits with 0 only if both copies existed just before std::exit, so an empty folder
  // here means they were deleted during exit.
  EXPECT_TRUE(TmpFiles().empty());
}

// SIGKILL cannot be caught, so the child's copy stays on disk and a later client's Initialise has
// to clear it away, telling it from copies in use and from files that merely look similar.
TEST_F(Providers, InitialiseRemovesCopiesWhoseProviderWasKilledAndNoOthers) {
  // A client killed outright: no destructor, no exit hook.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        DataProvider* killed = Create();
        SHORT opened = 0;
        killed->Initialise(0, 0, &opened);
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  GTEST_FLAG_SET(death_test_style, style);
  const std::vector<fs::path> left = TmpFiles();
  ASSERT_EQ(left.size(), 1u) << "the killed client's copy is left behind";

  DataProvider* live = Create();  // created, not initialised: its copy is in use
  ASSERT_TRUE(live);
  // Names that are not a driver copy's, and an empty file (a copy being made).
  const std::vector<std::string> others = {"Zeb1234.dll", "Zeb26121612000012345.dll.part",
                                           "Zeb2612161200001a.dll", "zeb2612161200001.dll",
                                           "ZebDrv.dll", "notes.txt"};
  for (const auto& name : others) std::ofstream(dir_ / "tmp" / name) << "x";
  // The name is well formed, stamp 261216120000 and number 99, but nothing is written, so only the
  // zero length protects this file from removal.
  std::ofstream(dir_ / "tmp" / "Zeb26121612000099.dll").flush();

  DataProvider* next = Create();
  ASSERT_TRUE(next);
  SHORT opened = 0;
  ASSERT_EQ(next->Initialise(0, 0, &opened), S_OK);
  EXPECT_FALSE(fs::exists(left[0])) << "the killed client's copy is removed";
  EXPECT_TRUE(fs::exists(live->DriverCopyPath)) << "a living provider's copy stays";
  EXPECT_TRUE(fs::exists(next->DriverCopyPath));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / "tmp" / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Zeb26121612000099.dll"));

  next->Terminate();
  next->Release();
  live->Release();
}

TEST_F(Providers, ASecondThreadNumbersFromOneAndUsesTheImportedDriver) {
  DataProvider* a = Create();
  DataProvider* b = Create();
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  auto imported = Imported();
  // The first thread's calls are dropped, so that the single INITIALISEMULTI and OPENPORT expected
  // below can only come from the second thread.
  imported->ClearCalls();

  LONG number = 0;
  std::string copy;
  std::thread::id id;
  // The thread stores what it saw in locals that are read after join. The provider is created,
  // closed and released on the same thread, because the registry that numbers it belongs to that
  // thread.
  std::thread other([&] {
    id = std::this_thread::get_id();
    DataProvider* c = Create();
    if (!c) return;
    copy = c->DriverCopyPath;
    SHORT result = 0;
    if (c->Initialise(2, 38400, &result) == S_OK) number = c->InstanceNumber;
    c->CloseConnection();
    c->Release();
  });
  other.join();
  EXPECT_EQ(number, 1) << "each thread's registry numbers its providers from 1";
  auto init = imported->Calls("INITIALISEMULTI");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].args[1], 1);
  EXPECT_EQ(init[0].thread, id);
  auto open = imported->Calls("OPENPORT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args, (std::vector<std::int64_t>{2, 38400}));
  auto c_copy = zebrec::InstanceByPath(copy);
  ASSERT_TRUE(c_copy);
  EXPECT_TRUE(c_copy->Calls("INITIALISEMULTI").empty());
  EXPECT_EQ(ProviderCount(), 2) << "this thread's registry is untouched";
  // Number 1 was in use on both threads at different times, yet the lookup here still finds this
  // thread's own provider.
  EXPECT_EQ(ProviderForInstance(1), a);

  for (DataProvider* p : {a, b}) p->CloseConnection();
  for (DataProvider* p : {a, b}) p->Release();
}

// Numbers come from the count plus one, not from a search for a free one. The count falls from 2
// to 1 at Terminate and to 0 at the Release, although B is still registered under number 2.
TEST_F(Providers, NumbersAreGivenFromTheCountAndATakenKeyFailsInitialise) {
  DataProvider* a = Create();
  DataProvider* b = Create();
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  ASSERT_EQ(ProviderCount(), 2);

  ASSERT_EQ(a->Terminate(), S_OK);
  EXPECT_EQ(ProviderCount(), 1);
  a->Release();  // destruction unregisters a second time
  EXPECT_EQ(ProviderCount(), 0);

  // With the count at 0 the next number is 1, and that key became free when A terminated.
  DataProvider* c = Create();
  ASSERT_EQ(c->Initialise(0, 0, &opened), S_OK);
  EXPECT_EQ(c->InstanceNumber, 1);

  // The count goes from 1 to 2 and B already has that key, so Initialise fails with the duplicate
  // key error; the count is not taken back.
  DataProvider* d = Create();
  EXPECT_EQ(d->Initialise(0, 0, &opened), E_AUTOMATION_DUPLICATE_KEY) << "B still holds 2K";
  auto error = com::TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source, "Telquin.DataProvider");
  EXPECT_EQ(ProviderCount(), 2) << "the count keeps its new value";

  for (DataProvider* p : {b, c}) p->Terminate();
  for (DataProvider* p : {b, c, d}) p->Release();
  EXPECT_EQ(ProviderCount(), 0) << "never below 0";
}

TEST_F(Providers, TheRegistryKeepsATerminatedClientsProviderAliveUntilTerminate) {
  DataProvider* a = Create();
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  // The baseline is taken after Initialise, when the client and the registry both hold the
  // provider. Only the second of the two to let go may lower it.
  const long live = LiveObjects();
  a->Release();  // the client lets go; the registry still holds it
  EXPECT_EQ(LiveObjects(), live);
  ASSERT_EQ(ProviderForInstance(1), a);
  // The pointer is still valid here only through the registry's reference. Terminate drops that
  // one, so the object must not be touched afterwards.
  a->Terminate();
  EXPECT_EQ(LiveObjects(), live - 1);
}

// The local date and time as YYMMDDHHMMSS.
std::string Stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // Twelve digits and the terminating zero need 13 characters.
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
  return text;
}

TEST_F(Providers, ThePrivateCopyIsNamedCreatedForTheOwnerAndRemovedAtDestruction) {
  const std::time_t before = std::time(nullptr);
  DataProvider* a = Create();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(a);
  const std::string tmp = (dir_ / "tmp").string();
  std::smatch name;
  // The folder's path is escaped first, so that a dot in it matches only a dot. After the twelve
  // digits comes a number from 0 to 99999 without leading zeros: 0 and 345 match, 007 does not.
  ASSERT_TRUE(std::regex_match(a->DriverCopyPath, name,
                               std::regex(std::regex_replace(tmp, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                             R"(\$&)") +
                                          R"(/Zeb(\d{12})(0|[1-9]\d{0,4})\.dll)")))
      << a->DriverCopyPath;
  bool now = false;  // the date and time of the creation, to the second
  // Creation may fall on either side of a change of second, so every second from before to after
  // is accepted as the stamp.
  for (std::time_t t = before; t <= after; ++t) now |= name[1] == Stamp(t);
  EXPECT_TRUE(now) << name[1] << " is not " << Stamp(before);
  struct stat st {};
  ASSERT_EQ(stat(a->DriverCopyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by its owner only";
  auto copy = CopyOf(a);
  ASSERT_TRUE(copy && copy->Loaded());

  a->Release();  // never initialised
  EXPECT_TRUE(TmpFiles().empty());
  EXPECT_FALSE(copy->Loaded());
  EXPECT_EQ(copy->Calls("CLOSEPORT").size(), 1u) << "an idle copy is closed on the dynamic path";
}

TEST_F(Providers, AMissingDriverFailsCreationWithTheFileError) {
  // The driver goes after SetUp has installed it, so creation finds no source to copy; the empty
  // TMP folder checked below shows that no partial copy remains.
  fs::remove(dir_ / "root" / "system32" / "ZebDrv.dll");
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(last_create_, E_AUTOMATION_FILE_NOT_FOUND);
  auto error = com::TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source, "Telquin.DataProvider");
  EXPECT_TRUE(TmpFiles().empty());
}

TEST_F(Providers, TerminateGoesOnProcessingMessagesForASecond) {
  DataProvider* a = Create();
  SHORT opened = 0;
  ASSERT_EQ(a->Initialise(0, 0, &opened), S_OK);
  GMainContext* ctx = testsupport::ThreadContext();
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    // The delay lets Terminate begin its wait before the message is posted, and leaves most of the
    // second for handling it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testsupport::PostToContext(ctx, [&] { ran = true; });
  });
  const double start = platform::SecondsSinceMidnight();
  ASSERT_EQ(a->Terminate(), S_OK);
  const double waited = platform::SecondsSinceMidnight() - start;
  poster.join();
  EXPECT_TRUE(ran) << "a message posted during the wait is handled inside it";
  // The clock starts again at midnight: a wait from 86399.5 to 0.5 gives -86399, so a negative
  // difference counts as having waited.
  EXPECT_TRUE(waited >= 1.0 || waited < 0) << waited;
  g_main_context_unref(ctx);
  a->Release();
}

}  // namespace

namespace {

// The message is queued before the last Release and runs while the object is being destroyed. Its
// AddRef and Release bring the count back to zero, which must not start a second destruction; the
// live count would then fall by two.
TEST_F(Providers, AReferenceTakenAndDroppedDuringDestructionDestroysOnce) {
  DataProvider* a = Create();
  ASSERT_TRUE(a);
  const long live = LiveObjects();
  GMainContext* ctx = testsupport::ThreadContext();
  // Destruction handles pending messages; this one touches the dying object.
  testsupport::PostToContext(ctx, [a] {
    a->AddRef();
    a->Release();
  });
  a->Release();
  EXPECT_EQ(LiveObjects(), live - 1);
  g_main_context_unref(ctx);
}

}  // namespace

namespace {

TEST_F(Providers, AnUnloadableDriverCopyIsShownAndNeverReportedAsOpened) {
  // The file still exists and can be copied, so creation gets past the copying and fails only at
  // loading.
  std::ofstream(dir_ / "root" / "system32" / "ZebDrv.dll", std::ios::trunc) << "not a library";
  std::vector<std::string> boxes;
  // The handler answers in place of a user, so no box blocks the test, and keeps each title and
  // text for checking.
  auto previous = platform::SetMessageBoxHandler(
      [&](const std::string& text, const std::string& title, unsigned) {
        boxes.push_back(title + ": " + text);
        return platform::IDOK;
      });
  DataProvider* a = Create();
  DataProvider* b = Create();
  ASSERT_TRUE(a && b) << "creation succeeds; the load failure is shown";
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].rfind("Function call error: Can not find library \"", 0), 0u) << boxes[0];

  SHORT opened = 0;
  a->Initialise(0, 0, &opened);  // number 1: the imported driver, wherever it is found
  com::TakeErrorInfo();
  // The second provider is bound to its own broken copy. Initialise itself succeeds, and since 0
  // is what a successful open returns, the result has to be something else.
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  EXPECT_EQ(b->InstanceNumber, 2);
  EXPECT_NE(opened, 0) << "an open call that was never made did not open anything";

  b->Terminate();
  a->Terminate();
  a->Release();
  b->Release();
  // The handler refers to the local list of boxes, so it is replaced before that list goes out of
  // scope, and only after both providers are released.
  platform::SetMessageBoxHandler(std::move(previous));
}

}  // namespace
