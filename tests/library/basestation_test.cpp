// The base station's ID and radio channel: module parameters 3, 11, 24 and
// 25, the busy retries, the channel write's sequence and spacing, and the
// fixed-address twins.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "library/CallbackModule.h"
#include "platform/messages.h"
#include "tests/library/commands_support.h"
#include "tests/support/post.h"

namespace {

using namespace commandstest;
using Bytes = std::vector<std::uint8_t>;
using zebrec::Reply;

// Three bytes must lie inside the buffer from the offset on; a negative offset or a short buffer
// gives 0 instead of a partial value.
TEST(Decode24Bit, ReadsThreeBytesMostSignificantFirstOrGivesZero) {
  const std::uint8_t id[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(Decode24Bit(id, 0), 0x123456);
  EXPECT_EQ(Decode24Bit(id, 1), 0x345678);
  EXPECT_EQ(Decode24Bit(id, 2), 0) << "the buffer ends before offset + 2";
  EXPECT_EQ(Decode24Bit(std::span(id, 2), 0), 0);
  EXPECT_EQ(Decode24Bit(id, -1), 0);
  const std::uint8_t top[] = {0xFF, 0xFF, 0xFF};
  // The largest value, 2^24 - 1, stays positive: the top bit of the first byte is not taken as a
  // sign.
  EXPECT_EQ(Decode24Bit(top, 0), 16777215);
}

class BaseStation : public RecorderProviders {
 protected:
  // Index and data of every WRITEMODULE call.
  static std::vector<std::pair<std::int64_t, Bytes>> Writes(const zebrec::InstancePtr& copy) {
    // args[0] is the base station and args[1] the parameter index. A write without data shows up
    // as an empty vector.
    std::vector<std::pair<std::int64_t, Bytes>> writes;
    for (const auto& call : copy->Calls("WRITEMODULE"))
      writes.emplace_back(call.args[1], call.data);
    return writes;
  }
};

TEST_F(BaseStation, IdIsModuleParameterThreeRetriedWhileBusy) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  // 99 is the busy answer that makes the library ask again. The third reply's bytes form 0x123456,
  // which is 1193046.
  copy->ScriptReplies("READMODULE", {Reply::Returning(99), Reply::Returning(99),
                                     Reply::Returning(0).WithData({0x12, 0x34, 0x56})});
  // Starting at -1 tells an untouched output from a real answer.
  LONG id = -1;
  ASSERT_EQ(dp->BaseStationID(6, &id), S_OK);
  EXPECT_EQ(id, 1193046);
  auto calls = copy->Calls("READMODULE");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.args[0], 6);
    EXPECT_EQ(call.args[1], 3);
  }

  // The failing reply carries valid bytes on purpose, so an ID of 0 shows that they are ignored.
  // The method itself still returns S_OK.
  copy->ScriptReplies("READMODULE", {Reply::Returning(1).WithData({0x12, 0x34, 0x56})});
  ASSERT_EQ(dp->BaseStationID(6, &id), S_OK);
  EXPECT_EQ(id, 0) << "a failed read";
}

TEST_F(BaseStation, ChannelReadIsModuleParameterElevenRetriedWhileBusy) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  copy->ScriptReplies("READMODULE", {Reply::Returning(99), Reply::Returning(99),
                                     Reply::Returning(0).WithData({7, 1, 2})});
  std::size_t calls_when_handled = 0;
  GMainContext* ctx = testsupport::ThreadContext();
  // The message can run only when the read handles pending messages. Counting the driver calls at
  // that moment places it after the first attempt and before the third.
  testsupport::PostToContext(ctx, [&] { calls_when_handled = copy->Calls("READMODULE").size(); });
  BYTE channel = 0;
  ASSERT_EQ(dp->get_BaseStationChannel(2, &channel), S_OK);
  EXPECT_EQ(channel, 7);
  EXPECT_EQ(dp->DriverResult, 0);
  auto calls = copy->Calls("READMODULE");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[0], 2);
  EXPECT_EQ(calls[0].args[1], 11);
  EXPECT_GE(calls_when_handled, 1u) << "messages are handled between attempts";
  EXPECT_LE(calls_when_handled, 2u);

  // The caller learns of the failure from DriverResult alone, as the return value stays S_OK and
  // the channel becomes 0.
  copy->ScriptReplies("READMODULE", {Reply::Returning(1).WithData({7})});
  ASSERT_EQ(dp->get_BaseStationChannel(2, &channel), S_OK);
  EXPECT_EQ(channel, 0) << "no base station";
  EXPECT_EQ(dp->DriverResult, 1);
  // Gives back the context reference obtained above.
  g_main_context_unref(ctx);
}

TEST_F(BaseStation, ChannelWriteIsElevenThenTwentyFourThenTwentyFiveHalfASecondLater) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  // The replies go to index 11, index 24, index 25 and the repeated index 25, in that order.
  copy->Script("WRITEMODULE", {0, 0, 99, 0});  // the last write is busy once
  // Handled at the first chance the channel write gives: only once the
  // index-25 write answers busy, never during the half second before it.
  std::size_t calls_when_handled = 0;
  auto handled_at = std::chrono::steady_clock::time_point();
  GMainContext* ctx = testsupport::ThreadContext();
  testsupport::PostToContext(ctx, [&] {
    calls_when_handled = copy->Calls("WRITEMODULE").size();
    handled_at = std::chrono::steady_clock::now();
  });
  ASSERT_EQ(dp->put_BaseStationChannel(4, 5), S_OK);
  EXPECT_EQ(Writes(copy), (std::vector<std::pair<std::int64_t, Bytes>>{
                              {11, {5}}, {24, {}}, {25, {}}, {25, {}}}));
  auto calls = copy->Calls("WRITEMODULE");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call.args[0], 4);
  EXPECT_EQ(calls[0].args[3], 1) << "length";
  EXPECT_EQ(calls[1].args[3], 0);
  EXPECT_EQ(calls[2].args[3], 0);
  // The pause lies between the index-24 write and the first index-25 write, not before the retry.
  EXPECT_GE(calls[2].time - calls[1].time, std::chrono::milliseconds(500));
  // Three calls means 11, 24 and the busy 25 were already made. A count of 2 would mean that
  // messages were handled during the pause.
  EXPECT_EQ(calls_when_handled, 3u);
  EXPECT_GE(handled_at - calls[1].time, std::chrono::milliseconds(500));
  // Without a name, Calls counts calls to every driver function, so this also rules out reads.
  EXPECT_EQ(copy->Calls().size(), 4u) << "no other driver call";
  g_main_context_unref(ctx);
}

TEST_F(BaseStation, AFailedWriteDoesNotStopTheSequence) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  // Index 11 is busy, then fails with 1, which is not retried; index 24 is busy, then fails with
  // 2; index 25 fails with 3. Only 99 repeats a write, and any other result moves on to the next
  // index.
  copy->Script("WRITEMODULE", {99, 1, 99, 2, 3});
  ASSERT_EQ(dp->put_BaseStationChannel(1, 16), S_OK);
  EXPECT_EQ(Writes(copy), (std::vector<std::pair<std::int64_t, Bytes>>{
                              {11, {16}}, {11, {16}}, {24, {}}, {24, {}}, {25, {}}}));
  // Each write replaces the result before it, so the earlier failures 1 and 2 are no longer
  // visible here.
  EXPECT_EQ(dp->DriverResult, 3) << "the index-25 write's result";
}

TEST_F(BaseStation, FixedAddressTwinsWorkOnBaseStationOne) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  // A default answers every read, so both getters receive the same byte and can be compared.
  copy->SetDefault("READMODULE", Reply::Returning(0).WithData({9}));
  BYTE twin = 0, direct = 0;
  ASSERT_EQ(dp->get_ReadBaseStationChannel(&twin), S_OK);
  ASSERT_EQ(dp->get_BaseStationChannel(1, &direct), S_OK);
  EXPECT_EQ(twin, 9);
  EXPECT_EQ(twin, direct);
  // The loop covers the calls of both getters, so the twin must have sent the same station and
  // index as the direct call.
  for (const auto& call : copy->Calls("READMODULE")) {
    EXPECT_EQ(call.args[0], 1);
    EXPECT_EQ(call.args[1], 11);
  }

  ASSERT_EQ(dp->put_WriteBaseStationChannel(9), S_OK);
  EXPECT_EQ(Writes(copy), (std::vector<std::pair<std::int64_t, Bytes>>{
                              {11, {9}}, {24, {}}, {25, {}}}));
  for (const auto& call : copy->Calls("WRITEMODULE")) EXPECT_EQ(call.args[0], 1);
}

TEST_F(BaseStation, ThePropertyPutAndGetShareOneDispid) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  copy->SetDefault("READMODULE", Reply::Returning(0).WithData({12}));
  // Automation passes arguments last first: the new value is args[0] and the base station number
  // args[1].
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_I4;  // new channel, converted to a byte
  args[0].lVal = 3;
  args[1].vt = VT_UI1;
  args[1].bVal = 2;
  // A property put must name its value argument with DISPID_PROPERTYPUT, hence one named argument
  // out of two.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args, &put, 2, 1};
  ASSERT_EQ(dp->Invoke(0x68030030, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                       nullptr),
            S_OK);
  EXPECT_EQ(Writes(copy).front(), (std::pair<std::int64_t, Bytes>{11, {3}}));
  EXPECT_EQ(copy->Calls("WRITEMODULE").front().args[0], 2);

  VARIANT result;
  VariantInit(&result);
  // The get reuses the station number alone, as a single unnamed argument.
  DISPPARAMS get{&args[1], nullptr, 1, 0};
  ASSERT_EQ(dp->Invoke(0x68030030, GUID_NULL, 0, DISPATCH_PROPERTYGET, &get, &result, nullptr,
                       nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_UI1);
  EXPECT_EQ(result.bVal, 12);
}

// ---- The imported driver ----

class BaseStationImportedInChild : public ImportedRecorderProviders {};

// Starts the fixture below by name. The DISABLED_ prefix on its test keeps that test out of an
// ordinary run.
TEST(BaseStationImported, NumberOneReadsAndWritesModulesOnTheImportedDriver) {
  RunInImportedRecorderChild("BaseStationImportedInChild");
}

TEST_F(BaseStationImportedInChild, DISABLED_IdAndChannel) {
  DataProvider* dp = Create();
  SHORT opened = -1;
  ASSERT_EQ(dp->Initialise(0, 0, &opened), S_OK);
  // The rest relies on this provider being number one, the instance whose module calls go to the
  // imported driver.
  ASSERT_EQ(dp->InstanceNumber, 1);
  auto imported = Imported();
  ASSERT_TRUE(imported);
  // Two methods share this script: the ID read takes the busy reply and the three bytes, and the
  // channel read takes 14.
  imported->ScriptReplies("READMODULE", {Reply::Returning(99),
                                         Reply::Returning(0).WithData({0xAB, 0xCD, 0xEF}),
                                         Reply::Returning(0).WithData({14})});
  LONG id = 0;
  ASSERT_EQ(dp->BaseStationID(1, &id), S_OK);
  EXPECT_EQ(id, 0xABCDEF);
  BYTE channel = 0;
  ASSERT_EQ(dp->get_ReadBaseStationChannel(&channel), S_OK);
  EXPECT_EQ(channel, 14);
  ASSERT_EQ(dp->put_BaseStationChannel(1, 2), S_OK);
  auto writes = imported->Calls("WRITEMODULE");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].data, Bytes{2});
  // The provider has a private copy as well, and these checks show that no module call went there.
  EXPECT_TRUE(CopyOf(dp)->Calls("READMODULE").empty());
  EXPECT_TRUE(CopyOf(dp)->Calls("WRITEMODULE").empty());
}

}  // namespace
