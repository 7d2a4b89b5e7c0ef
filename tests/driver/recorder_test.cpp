// The recording driver: loaded through dlopen as the library loads it, seen
// and scripted through its hub.
#include "tests/support/recorder/hub.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "support.h"

namespace {

using drivertest::Driver;
using drivertest::TempCopies;
using testing::ElementsAre;
using testing::ElementsAreArray;

// One callback run, copied out of the cells it was handed, so a test can check it after the
// callback has returned.
struct Delivery {
  std::vector<uint8_t> bytes;
  int32_t count;
  int32_t instance;
  std::thread::id thread;
};

// What the callback saw; filled on whichever thread it runs on, read after joins.
std::vector<Delivery> deliveries;
// Runs at the end of RecordPacket, still inside the callback. Tests store lambdas here that
// capture their locals by reference, so it must not outlive the test that set it.
std::function<void()> on_delivery;

// The three arguments point to cells, so the bytes are reached through two levels and copied at
// once. A count of 0 gives an empty range and is still recorded as a delivery.
void RecordPacket(uint8_t** bytes, int32_t* count, int32_t* instance) {
  deliveries.push_back({std::vector<uint8_t>(*bytes, *bytes + *count), *count, *instance,
                        std::this_thread::get_id()});
  // Called after the push, so the hook already finds its own packet in deliveries. An empty
  // std::function would throw when called, hence the test.
  if (on_delivery) on_delivery();
}

// The hub and the globals above are shared by all tests of the process, so both are cleared before
// and after each test, and none depends on what ran earlier.
class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    zebrec::Reset();
    deliveries.clear();
    on_delivery = nullptr;
  }
  ~Recorder() override {
    zebrec::Reset();
    // The test body's locals are already destroyed when this destructor runs. The hook has to go
    // before messages are processed, or a leftover delivery could call a lambda with dangling
    // references.
    on_delivery = nullptr;
    platform::ProcessPendingMessages();  // nothing may run after the test's locals are gone
  }

  // Gives each Driver a file of its own. dlopen returns the library already loaded when the same
  // file is opened again, so two drivers on one path would not be two separate copies.
  std::string Copy(const char* name) { return copies_.Copy("ZebDrvRecorder.dll", name); }

  // InitialiseMulti takes the address of a cell holding the callback, not the callback itself. As
  // a fixture member the cell outlives the drivers, which are locals of the test bodies.
  ZebPacketCallback callback_ = &RecordPacket;
  TempCopies copies_;
};

TEST_F(Recorder, EveryLoadedCopyRegistersUnderItsPathUntilUnloaded) {
  const std::string path_a = Copy("Zeb2401011200001.dll");
  const std::string path_b = Copy("Zeb2401011200002.dll");
  // Held by pointer so that this copy can be unloaded in mid-test while b stays loaded.
  auto a = std::make_unique<Driver>(path_a);
  Driver b(path_b);

  zebrec::InstancePtr rec_a = zebrec::InstanceByPath(path_a);
  zebrec::InstancePtr rec_b = zebrec::InstanceByPath(path_b);
  ASSERT_TRUE(rec_a && rec_b);
  EXPECT_NE(rec_a, rec_b);
  // ElementsAre compares in order, so this also fixes that instances are listed in the order they
  // were loaded. Other tests rely on it when they index Instances().
  EXPECT_THAT(zebrec::Instances(), ElementsAre(rec_a, rec_b));

  // Each copy answers its own script and records only its own calls.
  rec_a->Script("OPENUSB", {99});
  rec_b->Script("OPENUSB", {5});
  EXPECT_EQ(a->OpenUsb(), 99);
  EXPECT_EQ(b.OpenUsb(), 5);
  EXPECT_EQ(b.ClosePort(), 0);
  EXPECT_EQ(rec_a->Calls().size(), 1u);
  EXPECT_EQ(rec_b->Calls().size(), 2u);

  // Unloading takes the copy out of Instances() but leaves it in AllInstances() and in the lookup
  // by path, so what it recorded can still be checked.
  a.reset();
  EXPECT_FALSE(rec_a->Loaded());
  EXPECT_THAT(zebrec::Instances(), ElementsAre(rec_b));
  EXPECT_THAT(zebrec::AllInstances(), ElementsAre(rec_a, rec_b));
  EXPECT_EQ(zebrec::InstanceByPath(path_a), rec_a) << "an unloaded copy's calls stay readable";
  EXPECT_EQ(rec_a->Calls().size(), 1u);

  // Reset forgets the unloaded copy only. The instance of b has to stay, since its library is
  // still loaded.
  zebrec::Reset();
  EXPECT_THAT(zebrec::AllInstances(), ElementsAre(rec_b));
  EXPECT_EQ(zebrec::InstanceByPath(path_a), nullptr);
}

TEST_F(Recorder, RecordsEveryCallWithItsArgumentsAndInputBytes) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  // A path under which nothing was loaded gives a null pointer rather than a new instance.
  auto rec = zebrec::InstanceByPath(drivertest::fs::temp_directory_path().string() + "/none");
  EXPECT_EQ(rec, nullptr);
  rec = zebrec::Instances().back();

  const uint8_t packet[] = {3, 0x12, 0x34, 0, 1, 0xFE};
  const uint8_t payload[] = {5, 'h', 'i'};
  std::array<uint8_t, 129> buffer{};
  int32_t length = 0, id = 0, tag = 0;
  int16_t scratch = 0;
  // Calls keep their arguments as 64-bit integers, pointers included, so expected pointers are
  // converted the same way and compared by address.
  auto addr = [](const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); };

  driver.InitialiseMulti(&callback_, 2);
  driver.OpenPort(-1, 9600);
  driver.OpenUsb();
  driver.WritePacket(255, packet, sizeof packet);
  driver.Version();
  driver.Bind(1, 1, 0, 30, &id, &tag);
  driver.ReadModule(1, -2, buffer.data(), &length);
  // The count is 1 although payload has three bytes: just {5} may be recorded, which shows that
  // the count given decides how much is copied.
  driver.WriteModule(1, 11, payload, 1);
  driver.ReadRemote(1, 0x123456, 7, buffer.data(), &length, &scratch);
  driver.WriteRemote(2, 0xFFFFFF, 50, payload, sizeof payload, &scratch);
  // A null packet with a count of 4: the arguments are recorded as given, the pointer as 0, but no
  // bytes are read through it.
  driver.WritePacket(1, nullptr, 4);
  driver.ClosePort();

  struct Expected {
    const char* function;
    std::vector<int64_t> args;
    std::vector<uint8_t> data;
  };
  // One entry per call above, in the same order; adding or moving a call means changing both.
  // ReadRemote and WriteRemote take scratch once but pass it on as the last three arguments, so
  // its address stands there three times.
  const std::vector<Expected> expected = {
      {"INITIALISEMULTI", {addr(&callback_), 2}, {}},
      {"OPENPORT", {-1, 9600}, {}},
      {"OPENUSB", {}, {}},
      {"WRITEPACKET", {255, addr(packet), 6}, {3, 0x12, 0x34, 0, 1, 0xFE}},
      {"VERSION", {}, {}},
      {"BIND", {1, 1, 0, 30, addr(&id), addr(&tag)}, {}},
      {"READMODULE", {1, -2, addr(buffer.data()), addr(&length)}, {}},
      {"WRITEMODULE", {1, 11, addr(payload), 1}, {5}},
      {"READREMOTE",
       {1, 0x123456, 7, addr(buffer.data()), addr(&length), addr(&scratch), addr(&scratch),
        addr(&scratch)},
       {}},
      {"WRITEREMOTE",
       {2, 0xFFFFFF, 50, addr(payload), 3, addr(&scratch), addr(&scratch), addr(&scratch)},
       {5, 'h', 'i'}},
      {"WRITEPACKET", {1, 0, 4}, {}},
      {"CLOSEPORT", {}, {}},
  };
  const std::vector<zebrec::Call> calls = rec->Calls();
  // An assertion rather than an expectation, because the loop below indexes expected by the
  // position in calls.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i].function);
    EXPECT_EQ(calls[i].function, expected[i].function);
    EXPECT_THAT(calls[i].args, ElementsAreArray(expected[i].args));
    EXPECT_THAT(calls[i].data, ElementsAreArray(expected[i].data));
    EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
  }
  // args[0] holds the address of the cell, while callback holds the function that was found in it.
  EXPECT_EQ(calls[0].callback, &RecordPacket);
  EXPECT_EQ(rec->Calls("WRITEPACKET").size(), 2u);

  rec->ClearCalls();
  EXPECT_TRUE(rec->Calls().empty());
}

TEST_F(Recorder, ScriptedResultsComeInOrderThenTheDefault) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  uint8_t buffer[129] = {};
  int32_t length = 0;
  auto read = [&] { return driver.ReadModule(1, 11, buffer, &length); };

  // The fourth read takes the scripted 0 and the fifth finds the queue empty, so its 0 is the
  // default.
  rec->Script("READMODULE", {99, 99, 99, 0});
  EXPECT_EQ(read(), 99);
  EXPECT_EQ(read(), 99);
  EXPECT_EQ(read(), 99);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(read(), 0) << "an empty queue answers the default";

  // A default is not used up, and queued results go before it: the reads give 1, 2 and then 4.
  rec->SetDefault("READMODULE", zebrec::Reply::Returning(4));
  rec->Script("READMODULE", {1});
  rec->Script("READMODULE", {2});  // appended, not replacing
  EXPECT_EQ(read(), 1);
  EXPECT_EQ(read(), 2);
  EXPECT_EQ(read(), 4);
  EXPECT_EQ(driver.WriteModule(1, 11, buffer, 1), 0) << "scripts are per function";

  // 70000 does not fit 16 bits; its low 16 bits are 70000 - 65536 = 4464.
  rec->Script("OPENUSB", {-1, 70000});  // cut to the 16-bit result as a driver would
  EXPECT_EQ(driver.OpenUsb(), -1);
  EXPECT_EQ(driver.OpenUsb(), static_cast<int16_t>(70000));
}

TEST_F(Recorder, ScriptedRepliesFillTheOutParameters) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  using zebrec::Reply;

  // A canary after the 129 bytes the driver may write.
  std::array<uint8_t, 140> buffer{};
  // A value that none of the replies below sets, so an untouched length can be told from a written
  // one.
  int32_t length = -7;
  // Four replies for four reads: a result alone, one byte of data, more data than the buffer
  // takes, and a reported length that disagrees with the data.
  rec->ScriptReplies("READMODULE",
                     {Reply::Returning(99), Reply::Returning(0).WithData({7}),
                      Reply::Returning(0).WithData(std::vector<uint8_t>(200, 0x5A)),
                      Reply::Returning(0).WithData({1, 2}).WithLength(300)});
  EXPECT_EQ(driver.ReadModule(1, 11, buffer.data(), &length), 99);
  EXPECT_EQ(length, -7) << "nothing scripted: length untouched";
  EXPECT_EQ(driver.ReadModule(1, 11, buffer.data(), &length), 0);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(driver.ReadModule(1, 11, buffer.data(), &length), 0);
  EXPECT_EQ(length, 129) << "at most the 129-byte buffer is filled";
  EXPECT_EQ(buffer[128], 0x5A);
  EXPECT_EQ(buffer[129], 0) << "wrote past the 129-byte buffer";
  // WithLength replaces the length that would follow from the data: two bytes are given, yet 300
  // is reported, and the 129-byte limit does not apply to it.
  EXPECT_EQ(driver.ReadModule(1, 11, buffer.data(), &length), 0);
  EXPECT_EQ(length, 300);

  int16_t scratch = 0;
  // The out parameters are filled even though the result is 3, so a test can combine a nonzero
  // result with data.
  rec->ScriptReplies("READREMOTE", {Reply::Returning(3).WithData({2, 0x40})});
  EXPECT_EQ(driver.ReadRemote(1, 5, 7, buffer.data(), &length, &scratch), 3);
  EXPECT_EQ(buffer[1], 0x40);
  EXPECT_EQ(length, 2);

  int32_t id = 0, tag = 0;
  rec->ScriptReplies("BIND", {Reply::Returning(0).WithId(0x123456).WithTag(0xA1)});
  EXPECT_EQ(driver.Bind(1, 0, 1, 20, &id, &tag), 0);
  EXPECT_EQ(id, 0x123456);
  EXPECT_EQ(tag, 0xA1);

  EXPECT_FLOAT_EQ(driver.Version(), zebrec::kDefaultVersion);
  rec->SetDefault("VERSION", Reply().WithVersion(3.5f));
  EXPECT_FLOAT_EQ(driver.Version(), 3.5f);
}

// The library loads its copies itself; a test scripts them beforehand.
TEST_F(Recorder, ForNewInstancesScriptsCopiesLoadedLater) {
  Driver before(Copy("Zeb2401011200001.dll"));
  std::vector<std::string> seen;
  // The hook runs while a copy is being loaded, so its script is in place before the first call
  // can reach that copy.
  zebrec::ForNewInstances([&](zebrec::Instance& instance) {
    seen.push_back(instance.Path());
    instance.Script("READMODULE", {99, 0});
  });
  const std::string later_path = Copy("Zeb2401011200002.dll");
  Driver later(later_path);
  uint8_t buffer[129] = {};
  int32_t length = 0;

  EXPECT_EQ(before.ReadModule(1, 11, buffer, &length), 0) << "already loaded: not scripted";
  EXPECT_EQ(later.ReadModule(1, 11, buffer, &length), 99);
  EXPECT_EQ(later.ReadModule(1, 11, buffer, &length), 0);
  ASSERT_EQ(seen.size(), 1u);
  // Compared through the hub and not as strings: what matters is that both paths lead to the same
  // instance.
  EXPECT_EQ(zebrec::InstanceByPath(seen[0]), zebrec::InstanceByPath(later_path));

  // Reset also drops the hook, so the third copy answers the default 0 and seen does not grow.
  zebrec::Reset();
  Driver after_reset(Copy("Zeb2401011200003.dll"));
  EXPECT_EQ(after_reset.ReadModule(1, 11, buffer, &length), 0);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Recorder, DeliveryRunsOnTheInitialisingThreadWithItsNumber) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  EXPECT_FALSE(rec->Deliver({3})) << "nothing registered yet";
  ZebPacketCallback empty = nullptr;
  driver.InitialiseMulti(&empty, 1);
  EXPECT_FALSE(rec->Deliver({3})) << "an empty cell registers nothing";

  ASSERT_EQ(driver.InitialiseMulti(&callback_, 7), 0);
  EXPECT_EQ(rec->InstanceNumber(), 7);
  // The thread is joined before deliveries is looked at, so an empty list means the packet was
  // queued and not merely late.
  std::thread([&] { EXPECT_TRUE(rec->Deliver({0, 0, 1, 3, 0x12, 0x34})); }).join();
  EXPECT_TRUE(deliveries.empty()) << "delivered on the delivering thread";
  EXPECT_EQ(rec->PendingDeliveries(), 1u);

  // Processing messages on the thread that called InitialiseMulti is what runs the callback; until
  // then the packet counts as pending.
  platform::ProcessPendingMessages();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_THAT(deliveries[0].bytes, ElementsAre(0, 0, 1, 3, 0x12, 0x34));
  EXPECT_EQ(deliveries[0].count, 6);
  EXPECT_EQ(deliveries[0].instance, 7);
  EXPECT_EQ(deliveries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(rec->PendingDeliveries(), 0u);
}

// A thread with a context of its own receives its packets only when it
// processes that context, whoever delivers them.
TEST_F(Recorder, DeliveryFollowsTheInitialisingThreadsOwnContext) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  // The promises fix the order: the worker registers, this thread delivers and processes its own
  // messages, and only then does the worker process its context.
  std::promise<void> initialised, delivered;
  std::thread::id worker_id;
  std::thread worker([&] {
    GMainContext* own = g_main_context_new();
    // Must come before InitialiseMulti, because the registration is bound to the context that is
    // the thread's default at that moment.
    g_main_context_push_thread_default(own);
    worker_id = std::this_thread::get_id();
    driver.InitialiseMulti(&callback_, 2);
    initialised.set_value();
    // Without this wait the worker could run the callback early, and the check that deliveries is
    // still empty would depend on timing.
    delivered.get_future().wait();
    platform::ProcessPendingMessages();
    g_main_context_pop_thread_default(own);
    g_main_context_unref(own);
  });
  initialised.get_future().wait();
  EXPECT_TRUE(rec->Deliver({3, 1}));
  platform::ProcessPendingMessages();
  EXPECT_TRUE(deliveries.empty()) << "ran on the delivering thread's context";
  delivered.set_value();
  // After the join, deliveries and worker_id, both written by the worker, can be read without a
  // lock.
  worker.join();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].thread, worker_id);
  EXPECT_EQ(deliveries[0].instance, 2);
}

TEST_F(Recorder, EachCopyDeliversToItsOwnRegistration) {
  Driver a(Copy("Zeb2401011200001.dll"));
  Driver b(Copy("Zeb2401011200002.dll"));
  a.InitialiseMulti(&callback_, 1);
  b.InitialiseMulti(&callback_, 2);
  auto instances = zebrec::Instances();
  ASSERT_EQ(instances.size(), 2u);
  // Delivered in the reverse of the load order, so the numbers 2 and then 1 show that packets run
  // in the order they were delivered and that each reached its own copy's registration.
  instances[1]->Deliver({0xB});
  instances[0]->Deliver({0xA});
  platform::ProcessPendingMessages();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].instance, 2);
  EXPECT_THAT(deliveries[0].bytes, ElementsAre(0xB));
  EXPECT_EQ(deliveries[1].instance, 1);
  EXPECT_THAT(deliveries[1].bytes, ElementsAre(0xA));
}

// One hub delivers for every copy, yet each copy's ZebPacketTimeNs answers
// for its own packets alone, with the time the test gave.
TEST_F(Recorder, EachCopyTellsTheStationTimeOfItsOwnPacketOnly) {
  Driver a(Copy("Zeb2401011200001.dll"));
  Driver b(Copy("Zeb2401011200002.dll"));
  a.InitialiseMulti(&callback_, 1);
  b.InitialiseMulti(&callback_, 2);
  const auto time_of_a = a.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  const auto time_of_b = b.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  std::vector<std::array<int64_t, 2>> seen;
  // Asks both copies while the callback is running, the one time at which a packet's time can be
  // told. Each entry holds the answer of a first, then that of b.
  on_delivery = [&] { seen.push_back({time_of_a(), time_of_b()}); };
  auto instances = zebrec::Instances();
  ASSERT_EQ(instances.size(), 2u);
  // The two times differ, so a mix-up of the copies would show. Their last digits, 001 and 002,
  // would be lost in microseconds or in a double.
  ASSERT_TRUE(instances[0]->Deliver({0xA}, 1'700'000'000'000'000'001));
  ASSERT_TRUE(instances[1]->Deliver({0xB}, 1'600'000'000'000'000'002));
  platform::ProcessPendingMessages();
  ASSERT_EQ(deliveries.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  const std::array<int64_t, 2> a_packet = {1'700'000'000'000'000'001, 0};
  const std::array<int64_t, 2> b_packet = {0, 1'600'000'000'000'000'002};
  for (std::size_t i = 0; i < 2; ++i) {
    // The expected pair is chosen by the instance number delivered, so this check does not depend
    // on which packet ran first.
    EXPECT_EQ(seen[i], deliveries[i].instance == 1 ? a_packet : b_packet) << "packet " << i;
  }
  // Outside a callback there is no current packet, and both copies answer 0.
  EXPECT_EQ(time_of_a(), 0);
  EXPECT_EQ(time_of_b(), 0);
}

TEST_F(Recorder, PacketsOnTheirWayAreDroppedWhenTheRegistrationGoes) {
  auto driver = std::make_unique<Driver>(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  driver->InitialiseMulti(&callback_, 1);
  // Still queued when the next line registers again, so it is dropped; only {2}, delivered under
  // number 4, reaches the callback.
  rec->Deliver({1});
  driver->InitialiseMulti(&callback_, 4);  // registering again: meant for the old one
  rec->Deliver({2});
  platform::ProcessPendingMessages();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].instance, 4);
  EXPECT_THAT(deliveries[0].bytes, ElementsAre(2));

  // Queued before the unload and processed after it, so it must vanish with the registration,
  // while the later Deliver is refused at once.
  rec->Deliver({3});
  driver.reset();  // unloading
  EXPECT_FALSE(rec->Deliver({4}));
  platform::ProcessPendingMessages();
  EXPECT_EQ(deliveries.size(), 1u);
}

// The library answers packets from inside the callback (WRITEPACKET) and may
// write through the cells it is given.
TEST_F(Recorder, CallbackMayCallTheDriverAgain) {
  Driver driver(Copy("Zeb2401011200001.dll"));
  auto rec = zebrec::Instances().back();
  driver.InitialiseMulti(&callback_, 1);
  const uint8_t reply[] = {3, 0, 7, 0, 255, 1};
  // Calls into the driver while the hub is still delivering. A hub that held a non-recursive lock
  // across the callback would hang here.
  on_delivery = [&] { driver.WritePacket(1, reply, sizeof reply); };
  // An empty delivery reaches the callback too, with a count of 0, so two deliveries and two
  // writes are expected below.
  rec->Deliver({});
  rec->Deliver({3, 0, 7});
  platform::ProcessPendingMessages();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].count, 0);
  auto writes = rec->Calls("WRITEPACKET");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[1].data, ElementsAreArray(reply));
}

}  // namespace
