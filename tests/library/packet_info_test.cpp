// The packet behind PacketArrived, through the provider's extension
// interface: the data type and the exact value bytes that the event's text
// cannot carry, asked from inside a handler; a clean failure outside one.
#include <string>

#include "library/TelquinPacketInfo.h"
#include "packet_fixture.h"

namespace {

using namespace packettest;
using PacketInfo = PacketFixture;

// The published identifier: clients outside C++ type it in themselves.
const GUID kPacketInfoIid = *com::GuidFromString("{7FF3462A-36A2-4E7B-8114-9D0531196D6E}");

// What a handler read back through the extension during one event.
struct Seen {
  HRESULT packet_result = E_FAIL;
  Bytes packet;
  HRESULT value_result = E_FAIL;
  int data_type = -1;
  Bytes value;
};

Seen Ask(ITelquinPacketInfo* info) {
  Seen seen;
  BYTE buffer[129];
  LONG length = -1;
  seen.packet_result = info->CurrentPacket(buffer, sizeof buffer, &length);
  if (length >= 0) seen.packet.assign(buffer, buffer + length);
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
    PacketInfo::SetUp();
    ASSERT_EQ(dp_->QueryInterface(kPacketInfoIid, reinterpret_cast<void**>(&info_)), S_OK);
    sink_.handler = [this](VARIANT*) { seen_.push_back(Ask(info_)); };
  }
  void TearDown() override {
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
  big[2] = 1, big[3] = 3, big[4] = 0, big[5] = 50, big[6] = 0, big[7] = DT_BINARY;
  Receive(big);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].packet, Bytes(big.begin(), big.begin() + 129));
  EXPECT_EQ(seen_[0].value, Bytes(big.begin() + 8, big.begin() + 125));

  // Fewer bytes than a header and trailer: no value bytes at all.
  Receive(Bytes{0, 0, 1, 3, 0, 52, 7, DT_STRING});
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].packet, (Bytes{0, 0, 1, 3, 0, 52, 7, DT_STRING}));
  EXPECT_EQ(seen_[1].data_type, DT_STRING);
  EXPECT_TRUE(seen_[1].value.empty());
}

TEST_F(PacketInfoEvents, AClientsOwnArrayIsReadWithinItsBoundsAndLength) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 129);
  const Bytes packet = Received(1, 3, 60, 0, DT_BINARY, {0xAB, 0x00}, {1, 2, 3, 4});
  std::copy(packet.begin(), packet.end(), static_cast<BYTE*>(array->pvData));
  LONG length = static_cast<LONG>(packet.size());
  ASSERT_EQ(dp_->TriggerEvent(&array, &length), S_OK);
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
    if (nested) return;
    nested = true;
    Receive(inner);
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
    packet_result = info_->CurrentPacket(nullptr, 0, &packet_length);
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
  EXPECT_EQ(back, static_cast<_DataProvider*>(dp_));
  IUnknown* unknown_a = nullptr;
  IUnknown* unknown_b = nullptr;
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_a));
  dp_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_b));
  EXPECT_EQ(unknown_a, unknown_b);
  for (IUnknown* p : {static_cast<IUnknown*>(back), unknown_a, unknown_b, info}) p->Release();

  // Not a member of the automation interface.
  const char16_t* names[] = {u"CurrentPacket", u"CurrentValue"};
  for (const char16_t* name : names) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID id = 0;
    EXPECT_EQ(dp_->GetIDsOfNames(GUID_NULL, &n, 1, 0, &id), DISP_E_UNKNOWNNAME);
  }
}

}  // namespace
