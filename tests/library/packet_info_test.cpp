// The packet behind PacketArrived, through the provider's extension
// interfaces: the data type and the exact value bytes that the event's text
// cannot carry, and the time the base station received it, asked from inside
// a handler; a clean failure outside one.
#include <cstdint>
#include <string>

#include "library/ImportedDriver.h"
#include "library/TelquinPacketInfo.h"
#include "packet_fixture.h"
#include "platform/messages.h"

// The second extension as a client outside this build declares it, slot by
// slot: calling through it checks the vtable's order as well. Outside the
// unnamed namespace: the compiler must not conclude that nothing implements it.
namespace packetinfo_client {
// The tests raise PacketArrived and let a sink's handler ask the provider, while the event is
// still running, for the raw packet, its value bytes, the station time and the losses. Packets
// enter by three routes: the driver's callback called directly, TriggerEvent with a client's
// array, and the recording driver's Deliver followed by ProcessPendingMessages; only the last
// brings a time or losses. Handlers store the answers, and most checks follow after the event.
// Fixtures take their extension pointers once the providers are open and release them before these
// are closed. The interfaces declared here mirror a vtable, so their methods must keep this order.
struct ClientPacketInfo2 {
  virtual com::HRESULT QueryInterface(const com::GUID& iid, void** out) = 0;
  virtual com::ULONG AddRef() = 0;
  virtual com::ULONG Release() = 0;
  virtual com::HRESULT CurrentPacket(com::BYTE* buffer, com::LONG size, com::LONG* length) = 0;
  virtual com::HRESULT CurrentValue(com::BYTE* data_type, com::BYTE* buffer, com::LONG size,
                                    com::LONG* length) = 0;
  virtual com::HRESULT CurrentStationTime(std::int64_t* time) = 0;
};
// Continues the slots of ClientPacketInfo2, so the new methods have to come after the inherited
// ones and in this order.
struct ClientPacketInfo3 : ClientPacketInfo2 {
  virtual com::HRESULT CurrentLosses(std::uint64_t* counts, com::LONG size, com::LONG* causes) = 0;
  virtual com::HRESULT Losses(std::uint64_t* counts, com::LONG size, com::LONG* causes) = 0;
};
}  // namespace packetinfo_client

namespace {

using namespace packettest;
using packetinfo_client::ClientPacketInfo2;
using packetinfo_client::ClientPacketInfo3;
using PacketInfo = PacketFixture;

// The published identifier: clients outside C++ type it in themselves.
const GUID kPacketInfoIid = *com::GuidFromString("{7FF3462A-36A2-4E7B-8114-9D0531196D6E}");

// What a handler read back through the extension during one event.
struct Seen {
  // The results start as failures, so a question that was never asked cannot pass for a success; a
  // data_type of -1 is likewise outside what a BYTE can deliver.
  HRESULT packet_result = E_FAIL;
  Bytes packet;
  HRESULT value_result = E_FAIL;
  int data_type = -1;
  Bytes value;
};

// Asks for the packet and then the value with one buffer, copying the packet out before the second
// call overwrites it. Results are recorded and not asserted, so the helper serves both inside and
// outside an event.
Seen Ask(ITelquinPacketInfo* info) {
  Seen seen;
  // The longest packet these tests get back is 129 bytes, so each one fits whole and the returned
  // length stays within the buffer.
  BYTE buffer[129];
  // If the call leaves the length alone, -1 keeps the packet empty instead of copying stale buffer
  // bytes.
  LONG length = -1;
  seen.packet_result = info->CurrentPacket(buffer, sizeof buffer, &length);
  if (length >= 0) seen.packet.assign(buffer, buffer + length);
  // Differs from the 0 expected outside an event, which shows that CurrentValue writes the type
  // even when it fails.
  BYTE type = 0xEE;
  length = -1;
  seen.value_result = info->CurrentValue(&type, buffer, sizeof buffer, &length);
  seen.data_type = type;
  if (length >= 0) seen.value.assign(buffer, buffer + length);
  return seen;
}

class PacketInfoFixture : public PacketInfo {
 protected:
  void SetUp() override {
    // Has to run first, because it creates dp_ and connects sink_ to it.
    PacketInfo::SetUp();
    ASSERT_EQ(dp_->QueryInterface(kPacketInfoIid, reinterpret_cast<void**>(&info_)), S_OK);
    sink_.handler = [this](VARIANT*) { seen_.push_back(Ask(info_)); };
  }
  void TearDown() override {
    // The extension's reference is given up before the base class closes the provider and drops
    // its own. The pointer is still null if set-up stopped early.
    if (info_) info_->Release();
    PacketInfo::TearDown();
  }
  ITelquinPacketInfo* info_ = nullptr;
  std::vector<Seen> seen_;
};

using PacketInfoEvents = PacketInfoFixture;

TEST_F(PacketInfoEvents, EveryDataTypeGivesItsTypeAndExactlyItsValueBytes) {
  // Signal and CV bytes that a short value's text would take in.
  const Bytes trailer = {0xF6, 0x10, 0x55, 0x66};
  // type_byte and data_type differ only in the last case, where 0xF4 is decoded as 4 because the
  // upper four bits are dropped. The one-byte uint16 checks that the value's length follows from
  // the packet's size and not from its type.
  const struct {
    const char* name;
    BYTE type_byte;  // as sent
    int data_type;   // as decoded
    Bytes value;
  } cases[] = {
      {"none", 0, 0, {}},
      {"uint8", 1, 1, {200}},
      {"uint16", 2, 2, {0x9C, 0x40}},
      {"int32", 3, 3, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"float", 4, 4, {0x3F, 0xC0, 0x00, 0x00}},
      {"one-character string", 5, 5, {'x'}},
      {"four-character string", 5, 5, {'o', 'p', 'e', 'n'}},
      {"empty string", 5, 5, {}},
      {"binary with trailing zeros", 6, 6, {0x01, 0x00, 0xFF, 0x00, 0x00}},
      {"binary of zeros only", 6, 6, {0x00, 0x00}},
      {"uint16 of the wrong size", 2, 2, {0x07}},
      {"high bits of the type byte", 0xF4, 4, {0x3F, 0xC0, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    seen_.clear();
    // For the uint16 case this makes 8 + 2 + 4 = 14 bytes, of which CurrentValue must return just
    // the two in the middle.
    const Bytes packet = Received(1, 0xC3, 0x1234, 9, c.type_byte, c.value, trailer);
    Receive(packet);
    ASSERT_EQ(seen_.size(), 1u) << c.name;
    const Seen& s = seen_[0];
    EXPECT_EQ(s.packet_result, S_OK) << c.name;
    EXPECT_EQ(s.packet, packet) << c.name;
    EXPECT_EQ(s.value_result, S_OK) << c.name;
    EXPECT_EQ(s.data_type, c.data_type) << c.name;
    EXPECT_EQ(s.value, c.value) << c.name;
  }
}

TEST_F(PacketInfoEvents, ReportedLengthsBeyondOrShortOfTheBufferAreCutToIt) {
  Bytes big(300, 0x41);
  // Lays a header over the filler: base station 1, kind 3, tag 50 as high and low byte, status 0,
  // then the type.
  big[2] = 1, big[3] = 3, big[4] = 0, big[5] = 50, big[6] = 0, big[7] = DT_BINARY;
  Receive(big);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].packet, Bytes(big.begin(), big.begin() + 129));
  // The 300 reported bytes are first cut to 129. Without the 8 in front and the 4 behind, indexes
  // 8 to 124 remain, which is 117 value bytes.
  EXPECT_EQ(seen_[0].value, Bytes(big.begin() + 8, big.begin() + 125));

  // Fewer bytes than a header and trailer: no value bytes at all.
  Receive(Bytes{0, 0, 1, 3, 0, 52, 7, DT_STRING});
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].packet, (Bytes{0, 0, 1, 3, 0, 52, 7, DT_STRING}));
  EXPECT_EQ(seen_[1].data_type, DT_STRING);
  // Header and trailer together need 12 bytes and only 8 came, so the computed size would be -4;
  // it has to end up as an empty value. The type at index 7 is still reported.
  EXPECT_TRUE(seen_[1].value.empty());
}

TEST_F(PacketInfoEvents, AClientsOwnArrayIsReadWithinItsBoundsAndLength) {
  // The array has 129 elements but the packet only 14. The trailer must be located from the length
  // passed in, at index 10; going by the array's bound would take the unused elements into the
  // value.
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 129);
  const Bytes packet = Received(1, 3, 60, 0, DT_BINARY, {0xAB, 0x00}, {1, 2, 3, 4});
  std::copy(packet.begin(), packet.end(), static_cast<BYTE*>(array->pvData));
  LONG length = static_cast<LONG>(packet.size());
  ASSERT_EQ(dp_->TriggerEvent(&array, &length), S_OK);
  // The event has already run inside TriggerEvent and Ask has copied the bytes, so the array can
  // go before the checks.
  SafeArrayDestroy(array);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].packet, packet);
  EXPECT_EQ(seen_[0].value, (Bytes{0xAB, 0x00}));
}

TEST_F(PacketInfoEvents, AHandlersOwnPacketStandsInOnlyWhileItIsRaised) {
  const Bytes outer = Received(1, 3, 70, 0, DT_UINT8, {1});
  const Bytes inner = Received(1, 3, 71, 0, DT_UINT16, {2, 3});
  bool nested = false;
  sink_.handler = [&](VARIANT*) {
    seen_.push_back(Ask(info_));
    // The inner packet runs this same handler, which must stop here or it would send packets
    // without end.
    if (nested) return;
    nested = true;
    Receive(inner);
    // Asked after the inner event has returned: the provider must have put the outer packet back,
    // not merely cleared the current one.
    seen_.push_back(Ask(info_));
  };
  Receive(outer);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].packet, outer);
  EXPECT_EQ(seen_[1].packet, inner);
  EXPECT_EQ(seen_[2].packet, outer) << "the outer packet again once the inner event is over";
  EXPECT_EQ(seen_[2].value, (Bytes{1}));
}

TEST_F(PacketInfoEvents, OutsideAnEventBothMethodsFailCleanly) {
  // Run before any event, after one, and after a packet that raised none, since a packet left
  // behind would only show in the later rounds.
  const auto outside = [&] {
    const Seen s = Ask(info_);
    EXPECT_EQ(s.packet_result, E_UNEXPECTED);
    EXPECT_EQ(s.value_result, E_UNEXPECTED);
    EXPECT_TRUE(s.packet.empty() && s.value.empty()) << "lengths are 0";
    EXPECT_EQ(s.data_type, 0);
  };
  outside();
  Receive(Received(1, 3, 80, 0, DT_UINT8, {5}));
  ASSERT_EQ(seen_.size(), 1u);
  outside();
  // A packet that raises nothing (data type 15) opens no window either.
  Receive(Received(1, 3, 81, 0, 0x0F, {1}));
  EXPECT_EQ(seen_.size(), 1u);
  outside();

  LONG length = 0;
  BYTE type = 0;
  // Valid addresses would give E_UNEXPECTED at this point, so E_POINTER shows that the addresses
  // are checked first. The length address is required even with size 0, and a null buffer is
  // refused once the size is above 0.
  EXPECT_EQ(info_->CurrentPacket(nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(info_->CurrentPacket(nullptr, 4, &length), E_POINTER);
  EXPECT_EQ(info_->CurrentValue(nullptr, nullptr, 0, &length), E_POINTER);
  EXPECT_EQ(info_->CurrentValue(&type, nullptr, 0, nullptr), E_POINTER);
}

TEST_F(PacketInfoEvents, ASmallBufferGetsWhatFitsAndTheWholeLength) {
  const Bytes value = {'a', 'b', 'c', 'd', 'e', 'f'};
  HRESULT packet_result = E_FAIL, value_result = E_FAIL;
  LONG packet_length = 0, value_length = 0;
  BYTE first[4] = {}, type = 0;
  sink_.handler = [&](VARIANT*) {
    // A null buffer with size 0 asks for the length alone. The answer is S_FALSE because nothing
    // was copied, with 8 + 6 + 4 = 18 as the length.
    packet_result = info_->CurrentPacket(nullptr, 0, &packet_length);
    // Four of the six bytes fit. The length still comes back as 6, so a client can tell how large
    // a buffer to bring next time.
    value_result = info_->CurrentValue(&type, first, 4, &value_length);
  };
  Receive(Received(1, 3, 90, 0, DT_STRING, value));
  EXPECT_EQ(packet_result, S_FALSE);
  EXPECT_EQ(packet_length, 18);
  EXPECT_EQ(value_result, S_FALSE);
  EXPECT_EQ(value_length, 6);
  EXPECT_EQ(Bytes(first, first + 4), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(PacketInfo, TheExtensionIsReachedByQueryInterfaceOnlyAndIsTheSameObject) {
  IUnknown* info = nullptr;
  ASSERT_EQ(dp_->QueryInterface(kPacketInfoIid, reinterpret_cast<void**>(&info)), S_OK);
  // Back to the default interface and IUnknown from the extension: one object.
  _DataProvider* back = nullptr;
  ASSERT_EQ(info->QueryInterface(IID__DataProvider, reinterpret_cast<void**>(&back)), S_OK);
  // Compared as interface pointers, because converting a DataProvider to one of its bases may
  // shift the address.
  EXPECT_EQ(back, static_cast<_DataProvider*>(dp_));
  IUnknown* unknown_a = nullptr;
  IUnknown* unknown_b = nullptr;
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_a));
  dp_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_b));
  // COM's identity rule: asking any interface of one object for IUnknown gives the same pointer,
  // which is not promised for other interfaces.
  EXPECT_EQ(unknown_a, unknown_b);
  // Four successful queries gave four references, each released once here; the provider lives on
  // through the fixture's own.
  for (IUnknown* p : {static_cast<IUnknown*>(back), unknown_a, unknown_b, info}) p->Release();

  // Not a member of the automation interface.
  const char16_t* names[] = {u"CurrentPacket", u"CurrentValue"};
  for (const char16_t* name : names) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID id = 0;
    EXPECT_EQ(dp_->GetIDsOfNames(GUID_NULL, &n, 1, 0, &id), DISP_E_UNKNOWNNAME);
  }
}

// ---- The station time ----

const GUID kPacketInfo2Iid = *com::GuidFromString("{A1A6921D-0829-4AB6-9157-261644482157}");

// The caller owns the reference it gets. The pointer is used directly as the hand-declared
// interface, which works only while the slots of both agree.
ClientPacketInfo2* StationTimeOf(DataProvider* provider) {
  void* info = nullptr;
  EXPECT_EQ(provider->QueryInterface(kPacketInfo2Iid, &info), S_OK);
  return static_cast<ClientPacketInfo2*>(info);
}

struct TimeSeen {
  HRESULT result;
  std::int64_t time;
  bool operator==(const TimeSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TimeSeen& seen) {
  // The stream is set back to decimal before the time, which would otherwise be printed in
  // hexadecimal as well.
  return out << "{hr 0x" << std::hex << static_cast<std::uint32_t>(seen.result) << std::dec << ", "
             << seen.time << "}";
}

TimeSeen AskTime(ClientPacketInfo2* info) {
  // No test expects a time of -1, so a 0 in the answers was written by the call, even where it
  // returned S_FALSE or E_UNEXPECTED.
  TimeSeen seen{E_FAIL, -1};
  seen.result = info->CurrentStationTime(&seen.time);
  return seen;
}

// Both providers on the recording driver: number 1 imports it by name, the
// one under test runs its private copy; the test tells each copy the time it
// delivers its packets with.
class StationTime : public PacketFixture {
 protected:
  void SetUp() override {
    recorder_ = (fs::path(std::getenv("TELEMETRY_BIN")) / "ZebDrvRecorder.dll").string();
    // Must precede the base set-up, which opens provider number 1 on whichever driver is bound by
    // then.
    imported::Rebind(recorder_);
    PacketFixture::SetUp();
    // Looked up only now, because the base set-up resets the recorder and then opens the
    // providers.
    imported_ = zebrec::InstanceByPath(recorder_);
    ASSERT_TRUE(imported_);
    first_info_ = StationTimeOf(first_);
    info_ = StationTimeOf(dp_);
    ASSERT_TRUE(first_info_ && info_);
  }
  void TearDown() override {
    for (ClientPacketInfo2* info : {first_info_, info_})
      if (info) info->Release();
    PacketFixture::TearDown();
    // The binding is undone last, once the base class has closed provider number 1, which uses
    // that driver.
    imported::Rebind({});
  }

  std::string recorder_;
  zebrec::InstancePtr imported_;
  ClientPacketInfo2* first_info_ = nullptr;
  ClientPacketInfo2* info_ = nullptr;
};

TEST_F(StationTime, DuringPacketArrivedEachProviderTellsTheTimeItsDriverDeliversWith) {
  struct Case {
    const char* name;
    DataProvider* provider;
    zebrec::Instance* driver;
    ClientPacketInfo2* info;
  };
  // The base fixture connects a sink to number 2 only, so number 1 needs one of its own before its
  // events can be seen.
  Sink& first_sink = AddSink(first_);
  const Case cases[] = {{"number 1, the imported driver", first_, imported_.get(), first_info_},
                        {"number 2, its private copy", dp_, driver_.get(), info_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimeSeen> seen;
    Sink& sink = c.provider == first_ ? first_sink : sink_;
    sink.handler = [&](VARIANT*) { seen.push_back(AskTime(c.info)); };
    // A packet the station received an hour before it is handed over, then one of now.
    const std::int64_t late = 1'700'000'000'000'000'001, fresh = 1'700'003'600'250'000'000;
    // The last digit of the late time would be lost in a double or in a count of milliseconds, so
    // the comparison below checks that whole nanoseconds come through.
    ASSERT_TRUE(c.driver->Deliver(Received(1, 3, 0x0150, 0, DT_UINT8, {7}), late));
    ASSERT_TRUE(c.driver->Deliver(Received(1, 3, 0x0151, 0, DT_UINT8, {8}), fresh));
    // Both packets are handed over before the pending messages run, so a provider that kept only
    // the latest time could answer with the fresh one twice.
    platform::ProcessPendingMessages();
    EXPECT_EQ(seen, (std::vector<TimeSeen>{{S_OK, late}, {S_OK, fresh}}));
    EXPECT_EQ(AskTime(c.info), (TimeSeen{E_UNEXPECTED, 0})) << "after the event";
    // The handler refers to this round's seen, which is about to go out of scope, so it must not
    // stay connected.
    sink.handler = nullptr;
  }
}

// Only the driver's delivery tells a time: a packet a client feeds in by hand
// has none, even while a delivered packet's event is running around it.
TEST_F(StationTime, APacketFedInByHandHasNoStationTime) {
  std::vector<TimeSeen> seen;
  // Hands a packet to TriggerEvent as a client would, in an array of exactly its size. The
  // handler's answers are in seen by the time the call returns.
  const auto feed = [&](const Bytes& packet) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(packet.size()));
    std::copy(packet.begin(), packet.end(), static_cast<BYTE*>(array->pvData));
    LONG length = static_cast<LONG>(packet.size());
    EXPECT_EQ(dp_->TriggerEvent(&array, &length), S_OK);
    SafeArrayDestroy(array);
  };
  const Bytes inner = Received(1, 3, 0x0161, 0, DT_UINT8, {2});
  bool nested = false;
  sink_.handler = [&](VARIANT*) {
    seen.push_back(AskTime(info_));
    // Only the delivered packet, tag 0x0160, feeds in another. The one fed in on its own (0x0162)
    // and the inner one (0x0161) merely ask for the time.
    if (nested || sink_.arrivals.back().tag != 0x0160) return;
    nested = true;
    feed(inner);
    seen.push_back(AskTime(info_));  // the delivered packet's event again
  };

  feed(Received(1, 3, 0x0162, 0, DT_UINT8, {3}));
  // S_FALSE with 0 means that an event is running but its packet has no station time; without an
  // event the answer is E_UNEXPECTED.
  EXPECT_EQ(seen, (std::vector<TimeSeen>{{S_FALSE, 0}})) << "TriggerEvent on its own";

  seen.clear();
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 0x0160, 0, DT_UINT8, {1}), 1'650'000'000'000'000'000));
  platform::ProcessPendingMessages();
  // The inner packet must not inherit the time of the delivery around it, and that time must be
  // there again once the inner event is over.
  EXPECT_EQ(seen, (std::vector<TimeSeen>{{S_OK, 1'650'000'000'000'000'000},
                                         {S_FALSE, 0},
                                         {S_OK, 1'650'000'000'000'000'000}}))
      << "delivered, fed in by its handler, delivered again";

  // The driver's callback called by someone else, outside any delivery.
  seen.clear();
  // Receive calls the callback directly with a valid provider number, so the event is raised
  // although no delivery is under way to take a time from.
  Receive(Received(1, 3, 0x0163, 0, DT_UINT8, {4}));
  EXPECT_EQ(seen, (std::vector<TimeSeen>{{S_FALSE, 0}})) << "the driver knows of no packet";
}

TEST_F(StationTime, OutsideAnEventItIsUnexpectedAndANullAddressIsRefused) {
  // Starts at a nonzero value to show that the failing call sets the time to 0.
  std::int64_t time = 12345;
  EXPECT_EQ(info_->CurrentStationTime(&time), E_UNEXPECTED);
  EXPECT_EQ(time, 0);
  // The address is checked before the state, so null gives E_POINTER even without an event; the
  // handler below repeats the call while one is running.
  EXPECT_EQ(info_->CurrentStationTime(nullptr), E_POINTER);
  HRESULT inside = E_FAIL;
  sink_.handler = [&](VARIANT*) { inside = info_->CurrentStationTime(nullptr); };
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 0x0170, 0, DT_UINT8, {1}), 1'650'000'000'000'000'000));
  platform::ProcessPendingMessages();
  EXPECT_EQ(inside, E_POINTER);
}

// One object behind both extensions, the first one's methods in their slots.
TEST_F(StationTime, BothExtensionsAreTheSameObjectAndTheFirstOneStaysAsItWas) {
  void* first = nullptr;
  ASSERT_EQ(dp_->QueryInterface(kPacketInfoIid, &first), S_OK);
  // One pointer can serve both extensions because the second one's vtable begins with the first
  // one's slots.
  EXPECT_EQ(first, static_cast<void*>(info_));
  // The query added a reference of its own, although the pointer equals info_, which TearDown
  // releases separately.
  static_cast<IUnknown*>(first)->Release();

  LONG length = -1;
  BYTE type = 0;
  sink_.handler = [&](VARIANT*) {
    BYTE buffer[129];
    EXPECT_EQ(info_->CurrentPacket(buffer, sizeof buffer, &length), S_OK);
    // Overwrites the length left by CurrentPacket, so the check after the event sees the value's 2
    // bytes and not the packet's 14.
    EXPECT_EQ(info_->CurrentValue(&type, buffer, sizeof buffer, &length), S_OK);
  };
  Receive(Received(1, 3, 0x0180, 0, DT_UINT16, {1, 2}));
  EXPECT_EQ(type, DT_UINT16);
  EXPECT_EQ(length, 2);

  void* back = nullptr;
  ASSERT_EQ(info_->QueryInterface(IID__DataProvider, &back), S_OK);
  EXPECT_EQ(back, static_cast<void*>(static_cast<_DataProvider*>(dp_)));
  static_cast<IUnknown*>(back)->Release();
}

// ---- Losses ----

const GUID kPacketInfo3Iid = *com::GuidFromString("{30F255FE-1EA2-4E4E-9538-B46390E75E67}");

struct LossesSeen {
  HRESULT result;
  // The number of causes the provider reports, returned beside the counts so that a client can
  // size its array.
  LONG causes;
  std::vector<std::uint64_t> counts;
  bool operator==(const LossesSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LossesSeen& seen) {
  out << "{hr 0x" << std::hex << static_cast<std::uint32_t>(seen.result) << std::dec << ", " << seen.causes << ",";
  for (std::uint64_t count : seen.counts) out << " " << count;
  return out << "}";
}

// kPacket asks for the losses told with the packet of the running event, kTotal for the totals,
// which need no event.
enum class Asked { kPacket, kTotal };
LossesSeen AskLosses(ClientPacketInfo3* info, Asked which) {
  // Each count starts at 99, so an expected 0 can only come from the call.
  LossesSeen seen{E_FAIL, -1, std::vector<std::uint64_t>(6, 99)};
  seen.result = which == Asked::kPacket ? info->CurrentLosses(seen.counts.data(), 6, &seen.causes)
                                        : info->Losses(seen.counts.data(), 6, &seen.causes);
  return seen;
}

// A gap told by the driver with the packet after it reaches the handler of
// that packet's event, and the totals at any time; a packet fed in by hand
// tells none.
TEST_F(StationTime, TheDriversLossesAreToldWithThePacketAfterThemAndInAll) {
  void* asked = nullptr;
  ASSERT_EQ(dp_->QueryInterface(kPacketInfo3Iid, &asked), S_OK);
  auto* info = static_cast<ClientPacketInfo3*>(asked);
  EXPECT_EQ(static_cast<void*>(info), static_cast<void*>(info_)) << "one object behind every extension";

  std::vector<LossesSeen> seen;
  sink_.handler = [&](VARIANT*) { seen.push_back(AskLosses(info, Asked::kPacket)); };
  // Queue full, station buffer, gap, malformed, forged, at the station.
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 0x0190, 0, DT_UINT8, {1}), 1'650'000'000'000'000'000));
  // In the order given above, 3 were lost to a full queue, 17 fell into a gap and 2 were forged.
  ASSERT_TRUE(driver_->Deliver(Received(1, 3, 0x0190, 0, DT_UINT8, {2}), 1'650'000'000'000'000'000,
                               {3, 0, 17, 0, 2, 0}));
  platform::ProcessPendingMessages();
  // The first packet follows no loss and gets S_FALSE with zeros. The second is told of the 3 and
  // the 17, while the 2 forged ones appear only in the totals.
  EXPECT_EQ(seen, (std::vector<LossesSeen>{{S_FALSE, 6, {0, 0, 0, 0, 0, 0}}, {S_OK, 6, {3, 0, 17, 0, 0, 0}}}))
      << "refused messages are no gap before a packet";

  EXPECT_EQ(AskLosses(info, Asked::kTotal), (LossesSeen{S_OK, 6, {3, 0, 17, 0, 2, 0}}));
  EXPECT_EQ(AskLosses(info, Asked::kPacket).result, E_UNEXPECTED) << "outside an event";
  LONG causes = 0;
  // A null array is refused as soon as the size is above 0; with size 0 the call just reports how
  // many causes there are.
  EXPECT_EQ(info->Losses(nullptr, 1, &causes), E_POINTER);
  EXPECT_EQ(info->Losses(nullptr, 0, &causes), S_OK) << "only the number of causes";
  EXPECT_EQ(causes, 6);

  seen.clear();
  // Losses told earlier are not repeated: this event comes from a direct callback and so has none
  // of its own.
  Receive(Received(1, 3, 0x0191, 0, DT_UINT8, {4}));
  EXPECT_EQ(seen, (std::vector<LossesSeen>{{S_FALSE, 6, {0, 0, 0, 0, 0, 0}}})) << "not from a delivery";
  // Gives back the reference this test took itself; the fixture releases the one held in info_.
  info->Release();
}

}  // namespace
