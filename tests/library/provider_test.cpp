// Provider creation, numbering, the two driver bindings and the private
// driver copy, against the recording driver placed in the system folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "driver/recorder/hub.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/clock.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"
#include "platform/msgbox.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("telquin-providers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "root" / "system32");
    const fs::path bin = std::getenv("TELEMETRY_BIN");
    fs::copy_file(bin / "ZebDrvRecorder.dll", dir_ / "root" / "system32" / "ZebDrv.dll");
    setenv("TMP", (dir_ / "tmp").c_str(), 1);
    setenv("SystemRoot", (dir_ / "root").c_str(), 1);
    zebrec::Reset();
  }
  void TearDown() override {
    unsetenv("TMP");
    unsetenv("SystemRoot");
    zebrec::Reset();
    fs::remove_all(dir_);
  }

  // Through the class factory, as a COM client gets one.
  DataProvider* Create() {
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

  zebrec::InstancePtr CopyOf(DataProvider* dp) { return zebrec::InstanceByPath(dp->DriverCopyPath); }

  std::vector<fs::path> TmpFiles() {
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(dir_ / "tmp")) files.push_back(entry.path());
    return files;
  }

  fs::path dir_;
  HRESULT last_create_ = S_OK;
};

TEST_F(Providers, FirstIsNumberOneOnTheImportedDriverSecondUsesItsPrivateCopy) {
  DataProvider* a = Create();
  DataProvider* b = Create();
  ASSERT_TRUE(a && b);
  CopyOf(b)->ScriptReplies("OPENPORT", {zebrec::Reply::Returning(7)});

  SHORT opened = -1;
  ASSERT_EQ(a->Initialise(0, 115200, &opened), S_OK);
  EXPECT_EQ(a->InstanceNumber, 1);
  EXPECT_EQ(opened, 0) << "the imported (simulated) USB base station opens";
  EXPECT_TRUE(CopyOf(a)->Calls("INITIALISEMULTI").empty()) << "number 1 never uses its copy";

  ASSERT_EQ(b->Initialise(5, 9600, &opened), S_OK);
  EXPECT_EQ(b->InstanceNumber, 2);
  EXPECT_EQ(opened, 7) << "Initialise returns the open call's result";
  auto init = CopyOf(b)->Calls("INITIALISEMULTI");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].args[1], 2);
  EXPECT_EQ(init[0].callback, &PacketCallback);
  EXPECT_EQ(init[0].thread, std::this_thread::get_id());
  auto open = CopyOf(b)->Calls("OPENPORT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args, (std::vector<std::int64_t>{5, 9600}));
  EXPECT_TRUE(CopyOf(b)->Calls("OPENUSB").empty());

  ASSERT_EQ(b->Terminate(), S_OK);
  EXPECT_EQ(CopyOf(b)->Calls("CLOSEPORT").size(), 1u);
  ASSERT_EQ(a->Terminate(), S_OK);
  a->Release();
  b->Release();
  EXPECT_EQ(ProviderCount(), 0);
}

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

  DataProvider* c = Create();
  ASSERT_EQ(c->Initialise(0, 0, &opened), S_OK);
  EXPECT_EQ(c->InstanceNumber, 1);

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
  const long live = LiveObjects();
  a->Release();  // the client lets go; the registry still holds it
  EXPECT_EQ(LiveObjects(), live);
  ASSERT_EQ(ProviderForInstance(1), a);
  a->Terminate();
  EXPECT_EQ(LiveObjects(), live - 1);
}

TEST_F(Providers, ThePrivateCopyIsNamedCreatedForTheOwnerAndRemovedAtDestruction) {
  DataProvider* a = Create();
  ASSERT_TRUE(a);
  const std::string tmp = (dir_ / "tmp").string();
  EXPECT_TRUE(std::regex_match(a->DriverCopyPath,
                               std::regex(std::regex_replace(tmp, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                             R"(\$&)") +
                                          R"(/Zeb\d{12}(0|[1-9]\d{0,4})\.dll)")))
      << a->DriverCopyPath;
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
  GMainContext* ctx = platform::ThreadContext();
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::PostToContext(ctx, [&] { ran = true; });
  });
  const double start = platform::SecondsSinceMidnight();
  ASSERT_EQ(a->Terminate(), S_OK);
  const double waited = platform::SecondsSinceMidnight() - start;
  poster.join();
  EXPECT_TRUE(ran) << "a message posted during the wait is handled inside it";
  EXPECT_TRUE(waited >= 1.0 || waited < 0) << waited;
  g_main_context_unref(ctx);
  a->Release();
}

TEST_F(Providers, MembersOfLaterWorkFailWithNotImplementedAndErrorInfo) {
  DataProvider* a = Create();
  BSTR value = nullptr;
  EXPECT_EQ(a->get_ReadPacket(1, 0, &value), E_NOTIMPL);
  auto error = com::TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source, "Telquin.DataProvider");
  EXPECT_NE(error->description.find("ReadPacket"), std::string::npos);
  EXPECT_EQ(a->SleepBroadcastByDataTag(), E_NOTIMPL);
  a->Release();
}

}  // namespace

namespace {

TEST_F(Providers, AReferenceTakenAndDroppedDuringDestructionDestroysOnce) {
  DataProvider* a = Create();
  ASSERT_TRUE(a);
  const long live = LiveObjects();
  GMainContext* ctx = platform::ThreadContext();
  // Destruction handles pending messages; this one touches the dying object.
  platform::PostToContext(ctx, [a] {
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
  std::ofstream(dir_ / "root" / "system32" / "ZebDrv.dll", std::ios::trunc) << "not a library";
  std::vector<std::string> boxes;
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
  ASSERT_EQ(b->Initialise(0, 0, &opened), S_OK);
  EXPECT_EQ(b->InstanceNumber, 2);
  EXPECT_NE(opened, 0) << "an open call that was never made did not open anything";

  b->Terminate();
  a->Terminate();
  a->Release();
  b->Release();
  platform::SetMessageBoxHandler(std::move(previous));
}

}  // namespace
