// Remote commands and parameters: the answer decoding, the request payloads,
// the busy retries and the two driver bindings, and the wake commands and
// pairing that ride on them.
#include <glib.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdint>
#include <string>
#include <vector>

#include "library/EncodeDecode.h"
#include "platform/codepage.h"
#include "platform/messages.h"
#include "tests/library/commands_support.h"
#include "tests/support/post.h"

namespace {

using namespace commandstest;
using Bytes = std::vector<std::uint8_t>;

// The answer buffer READREMOTE and READMODULE are handed: 129 bytes, the type
// code and 128 value bytes.
constexpr std::size_t kAnswerBytes = 129;

// The calling thread's numeric locale for the scope of a test.
class NumericLocale {
 public:
  // The base is a copy of the global locale, so the categories other than the numeric one stay as
  // the process has them. When the name is not installed, locale_ is null and the thread is not
  // switched, which ok() reports.
  explicit NumericLocale(const char* name)
      : locale_(newlocale(LC_NUMERIC_MASK, name, duplocale(LC_GLOBAL_LOCALE))),
        previous_(locale_ ? uselocale(locale_) : nullptr) {}
  ~NumericLocale() {
    if (!locale_) return;
    // Switching back comes first, because freeing a locale that the thread still uses is
    // undefined.
    uselocale(previous_);
    freelocale(locale_);
  }
  bool ok() const { return locale_ != nullptr; }

 private:
  // Has to stay declared before previous_: members are initialised in declaration order, and
  // previous_ is computed from locale_.
  locale_t locale_;
  locale_t previous_;
};

// Runs one answer through DecodeTypedValue in a zero-filled buffer of full size, whatever length
// claims. An answer must fit in kAnswerBytes. before is the text already in place, and it comes
// back unchanged when the decoder finds no value.
std::string Decode(const Bytes& answer, std::int32_t length, std::string_view separator,
                   std::string before = "(before)") {
  std::array<std::uint8_t, kAnswerBytes> buffer{};
  std::copy(answer.begin(), answer.end(), buffer.begin());
  std::u16string text = platform::Utf8ToUtf16(before);
  DecodeTypedValue(buffer, length, text, separator);
  return platform::Utf16ToUtf8(text);
}

// length counts the type byte, so a two-byte number has length 3. Numeric types need their exact
// length: 1.5 decodes with length 5 and gives empty text with 4. The type is the low four bits of
// the first byte, which is why 0x14 reads as a float like 0x04.
struct AnswerCase {
  Bytes answer;
  std::int32_t length;
  std::string point;  // with the decimal separator "."
  std::string comma;  // with ","
};

// Every row of the answer table, and the float rule's edges.
const std::vector<AnswerCase> kAnswers = {
    {{0x01, 0x7F}, 2, "127", "127"},
    {{0x02, 0x01, 0x00}, 3, "256", "256"},
    {{0x03, 0xFF, 0xFF, 0xFF, 0xFE}, 5, "-2", "-2"},
    {{0x04, 0x3F, 0xC0, 0x00, 0x00}, 5, "1.5", "1,5"},
    {{0x04, 0x37, 0x7B, 0xA8, 0x82}, 5, "0.000015", "0,000015"},
    {{0x14, 0x3F, 0xC0, 0x00, 0x00}, 5, "1.5", "1,5"},
    {{0x04, 0x3F, 0xC0, 0x00, 0x00}, 4, "", ""},
    {{0x05, 0x61, 0x62, 0x63}, 4, "abc", "abc"},
    {{0x05}, 1, "", ""},
    {{0x06, 0x0A, 0xFF}, 3, "0AFF", "0AFF"},
    {{0x07, 0x00}, 2, "", ""},
    {{0x02, 0x01}, 2, "", ""},
    // Float rule: -2.5E-06 cut after the sign and eight characters.
    {{0x04, 0xB6, 0x27, 0xC5, 0xAC}, 5, "-0.000002", "-0,000002"},
    {{0x04, 0x42, 0xC8, 0x80, 0x00}, 5, "100.25", "100,25"},
    {{0x04, 0xBF, 0x00, 0x00, 0x00}, 5, "-0.5", "-0,5"},
    {{0x04, 0x38, 0xD1, 0xB7, 0x17}, 5, "0.0001", "0,0001"},  // 1E-04 is still plain
    {{0x04, 0x49, 0x96, 0xB4, 0x38}, 5, "1234567", "1234567"},
    {{0x04, 0x4B, 0x3C, 0x61, 0x4E}, 5, "12345678", "12345678"},  // 1.234568E+07
    // 1E+8 and more: every integer digit stays.
    {{0x04, 0x4C, 0xBE, 0xBC, 0x20}, 5, "100000000", "100000000"},
    {{0x04, 0x4C, 0xEB, 0x79, 0xA3}, 5, "123456792", "123456792"},
    {{0x04, 0xCC, 0xEB, 0x79, 0xA3}, 5, "-123456792", "-123456792"},
    {{0x04, 0x7F, 0x7F, 0xFF, 0xFF}, 5, "340282346638528859811704183484516925440",
     "340282346638528859811704183484516925440"},
    // Windows-1252 text.
    {{0x05, 0x63, 0x61, 0x66, 0xE9, 0x80}, 6, "café€", "café€"},
    {{0x03, 0x80, 0x00, 0x00, 0x00}, 5, "-2147483648", "-2147483648"},
    {{0x0F, 0x01}, 2, "", ""},
};

TEST(RemoteAnswers, EveryTypeDecodesUnderBothDecimalSeparators) {
  for (const auto& c : kAnswers) {
    EXPECT_EQ(Decode(c.answer, c.length, "."), c.point) << "length " << c.length;
    EXPECT_EQ(Decode(c.answer, c.length, ","), c.comma) << "length " << c.length;
  }
}

// Uses the form without a separator argument, which takes it from the thread's numeric locale when
// called: the same buffer gives "1,5" and then "1.5".
TEST(RemoteAnswers, TheUsersLocaleGivesTheSeparator) {
  std::array<std::uint8_t, kAnswerBytes> buffer{0x04, 0x3F, 0xC0, 0x00, 0x00};
  std::u16string text;
  {
    NumericLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    DecodeTypedValue(buffer, 5, text);
    EXPECT_EQ(text, u"1,5");
  }
  // The German locale ended with its block, so this one is laid over the thread's original locale
  // and restores that at the end.
  NumericLocale plain("C");
  DecodeTypedValue(buffer, 5, text);
  EXPECT_EQ(text, u"1.5");
}

// No value, meaning length 0 or a type whose low four bits are 0, such as 0x10, leaves the
// caller's text alone. A value that is announced but malformed empties it: -1 is not treated like
// 0, and DT_UINT8 takes a length of exactly 2, so 3 fails.
TEST(RemoteAnswers, NoValueLeavesTheTextAndAMalformedOneEmptiesIt) {
  EXPECT_EQ(Decode({0x01, 0x7F}, 0, ".", "kept"), "kept") << "length 0";
  EXPECT_EQ(Decode({0x00, 0x7F}, 2, ".", "kept"), "kept") << "DT_NONE";
  EXPECT_EQ(Decode({0x10}, 1, ".", "kept"), "kept") << "DT_NONE with high bits";
  EXPECT_EQ(Decode({0x01, 0x7F}, -1, ".", "gone"), "") << "a negative length is malformed";
  EXPECT_EQ(Decode({0x01, 0x7F, 0x00}, 3, ".", "gone"), "") << "too long for DT_UINT8";
}

// Text and binary answers are both held to the 128 bytes behind the type byte, whether the length
// is far too large or, at 130, one too many. 'x' is 0x78, so the hex form is "78" 128 times.
TEST(RemoteAnswers, ALengthBeyondTheBufferReadsTheWholeBufferOnly) {
  Bytes answer(kAnswerBytes, 'x');
  answer[0] = 0x05;
  EXPECT_EQ(Decode(answer, 100000, "."), std::string(kAnswerBytes - 1, 'x'));
  answer[0] = 0x06;
  std::string hex;
  for (std::size_t i = 1; i < kAnswerBytes; ++i) hex += "78";
  EXPECT_EQ(Decode(answer, 130, "."), hex);
}

// The two numbers are the start index and the byte count. Ten bytes from index 3 of five are cut
// to the two that exist.
TEST(RemoteAnswers, BytesToHexWritesTwoUpperCaseDigitsPerByte) {
  const Bytes bytes = {0x00, 0x0A, 0xAB, 0xFF, 0x10};
  EXPECT_EQ(BytesToHex(bytes, 0, 5), u"000AABFF10");
  EXPECT_EQ(BytesToHex(bytes, 2, 2), u"ABFF");
  EXPECT_EQ(BytesToHex(bytes, 1, 0), u"");
  EXPECT_EQ(BytesToHex(bytes, 3, 10), u"FF10") << "never past the buffer";
}

// ---- Requests through the private driver copy ----

class RemoteRequests : public RecorderProviders {};

// "12.5" travels as the type byte 5 and four characters, hence length 5. result starts as RT_NAK,
// so the RT_ACK must come from the call, and the unchanged pointer in text shows that the caller's
// string was not replaced.
TEST_F(RemoteRequests, RemoteWriteSendsTypeFiveAndTheTextAndChangesNoArgument) {
  DataProvider* dp = CreateOnPrivateCopy();
  BYTE base = 3, command = 200;
  LONG id = 0x123456;
  com::Bstr value(std::string_view("12.5"));
  BSTR text = value.get();
  Response_Type result = RT_NAK;
  ASSERT_EQ(dp->RemoteWrite(&base, &id, &command, &text, &result), S_OK);
  EXPECT_EQ(result, RT_ACK);
  EXPECT_EQ(base, 3);
  EXPECT_EQ(id, 0x123456);
  EXPECT_EQ(command, 200);
  EXPECT_EQ(text, value.get());
  EXPECT_EQ(value.Utf8(), "12.5");

  auto calls = CopyOf(dp)->Calls("WRITEREMOTE");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], 3);
  EXPECT_EQ(calls[0].args[1], 0x123456);
  EXPECT_EQ(calls[0].args[2], 200);
  EXPECT_EQ(calls[0].args[4], 5) << "n + 1: the zero byte is not counted";
  EXPECT_EQ(calls[0].data, (Bytes{0x05, 0x31, 0x32, 0x2E, 0x35}));
  EXPECT_EQ(calls[0].args[5], calls[0].args[6]) << "one scratch cell";
  EXPECT_EQ(calls[0].args[6], calls[0].args[7]);
}

// Each UTF-16 unit becomes one Windows-1252 byte: the euro sign is 0x80, and a character outside
// the code page made of two surrogates becomes two question marks. Empty text still sends the type
// byte, with length 1.
TEST_F(RemoteRequests, EmptyAndAnsiTextsAreSentByteForCharacter) {
  DataProvider* dp = CreateOnPrivateCopy();
  BYTE base = 1, command = 1;
  LONG id = 1;
  Response_Type result{};
  for (auto [utf8, bytes] : {std::pair<std::string, Bytes>{"", {0x05}},
                             {"é€", {0x05, 0xE9, 0x80}},
                             {"\xF0\x9F\x98\x80", {0x05, '?', '?'}}}) {  // a pair of surrogates
    com::Bstr value{std::string_view(utf8)};
    BSTR text = value.get();
    CopyOf(dp)->ClearCalls();
    ASSERT_EQ(dp->RemoteWrite(&base, &id, &command, &text, &result), S_OK);
    auto calls = CopyOf(dp)->Calls("WRITEREMOTE");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, bytes) << utf8;
    EXPECT_EQ(calls[0].args[4], static_cast<std::int64_t>(bytes.size())) << utf8;
  }
}

// 99 is the driver's busy answer and is tried again; the other codes scripted here go back to the
// caller. The posted closure notes how many attempts had been made when it ran, and a count from 1
// to 3 places it between the first and the fourth.
TEST_F(RemoteRequests, BusyIsRetriedWhileMessagesAreHandledAndTheResultPassesThrough) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  copy->Script("WRITEREMOTE", {99, 99, 99, 0});
  std::size_t calls_when_handled = 0;
  GMainContext* ctx = testsupport::ThreadContext();
  testsupport::PostToContext(ctx, [&] { calls_when_handled = copy->Calls("WRITEREMOTE").size(); });
  BYTE base = 1, command = 7;
  LONG id = 42;
  com::Bstr value(std::string_view("x"));
  BSTR text = value.get();
  Response_Type result = RT_NAK;
  ASSERT_EQ(dp->RemoteWrite(&base, &id, &command, &text, &result), S_OK);
  EXPECT_EQ(result, RT_ACK);
  EXPECT_EQ(copy->Calls("WRITEREMOTE").size(), 4u);
  EXPECT_GE(calls_when_handled, 1u) << "the message ran between attempts";
  EXPECT_LE(calls_when_handled, 3u);

  // -2 is there for the sign: a 16-bit -2 widened without it would come out as 65534.
  for (int code : {3, 4, 2, -2}) {
    copy->Script("WRITEREMOTE", {code});
    ASSERT_EQ(dp->RemoteWrite(&base, &id, &command, &text, &result), S_OK);
    EXPECT_EQ(result, code) << "the driver's result, widened with its sign";
  }
  g_main_context_unref(ctx);
}

TEST_F(RemoteRequests, WakeCommandsSendCommandFiftyWithAnEmptyStringPayload) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  // The broadcast uses up both replies: the busy one is retried, the NAK is not, and S_OK is
  // returned all the same. WakeByID then makes the third call.
  copy->Script("WRITEREMOTE", {99, 3});  // busy, then a NAK nobody hears of
  ASSERT_EQ(dp->WakeBroadcast(4), S_OK);
  ASSERT_EQ(dp->WakeByID(2, 0x1234567), S_OK);
  auto calls = copy->Calls("WRITEREMOTE");
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].args[0], 4);
    // 16777215 is 0xFFFFFF, the largest 24-bit number, which the broadcast sends in place of a
    // device's ID.
    EXPECT_EQ(calls[i].args[1], 16777215);
    EXPECT_EQ(calls[i].args[2], 50);
    EXPECT_EQ(calls[i].args[4], 1);
    EXPECT_EQ(calls[i].data, Bytes{0x05});
  }
  EXPECT_EQ(calls[2].args[0], 2);
  EXPECT_EQ(calls[2].args[1], 0x1234567) << "an ID above 24 bits reaches the driver unchanged";
  EXPECT_EQ(calls[2].data, Bytes{0x05});
}

// Pair and PairConfig differ in the mode they send, 0 and 1. The addresses of the caller's own id
// and tag go straight to the driver, so a reply that sets neither leaves the starting -1 and -2. A
// busy 99 comes back after one call, where RemoteWrite would repeat it.
TEST_F(RemoteRequests, PairingCallsBindOnceWithItsModeAndTheArgumentsUnchanged) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto copy = CopyOf(dp);
  struct Case {
    bool config;
    zebrec::Reply reply;
    SHORT result;
    LONG id, tag;
  };
  const Case cases[] = {
      {false, zebrec::Reply::Returning(0).WithId(0xABCDEF).WithTag(0x1234), 0, 0xABCDEF, 0x1234},
      {true, zebrec::Reply::Returning(0).WithId(77).WithTag(65535), 0, 77, 65535},
      // No device: the result unchanged, the cells as the driver left them.
      {false, zebrec::Reply::Returning(5), 5, -1, -2},
      {true, zebrec::Reply::Returning(99), 99, -1, -2},  // busy is not retried here
  };
  for (const auto& c : cases) {
    copy->ClearCalls();
    copy->ScriptReplies("BIND", {c.reply});
    LONG id = -1, tag = -2;
    SHORT result = -7;
    const HRESULT hr = c.config ? dp->PairConfig(9, 1, 0, &id, &tag, &result)
                                : dp->Pair(9, 1, 0, &id, &tag, &result);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(tag, c.tag);
    auto calls = copy->Calls("BIND");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 9);
    EXPECT_EQ(calls[0].args[1], 1);
    EXPECT_EQ(calls[0].args[2], c.config ? 1 : 0) << "mode";
    EXPECT_EQ(calls[0].args[3], 0) << "a duration of 0 is handed over";
    EXPECT_EQ(calls[0].args[4], reinterpret_cast<std::intptr_t>(&id));
    EXPECT_EQ(calls[0].args[5], reinterpret_cast<std::intptr_t>(&tag));
    EXPECT_EQ(copy->Calls().size(), 1u) << "nothing else is called";
  }
}

// A message posted before Pair must still be waiting when it returns, in contrast to RemoteWrite's
// busy loop. Running the pending messages afterwards proves that the message could run, so the
// earlier false is not due to a failed post.
TEST_F(RemoteRequests, PairingHandlesNoMessages) {
  DataProvider* dp = CreateOnPrivateCopy();
  bool ran = false;
  GMainContext* ctx = testsupport::ThreadContext();
  testsupport::PostToContext(ctx, [&] { ran = true; });
  LONG id = 0, tag = 0;
  SHORT result = 0;
  ASSERT_EQ(dp->Pair(1, 0, 10, &id, &tag, &result), S_OK);
  EXPECT_FALSE(ran);
  platform::ProcessPendingMessages();
  EXPECT_TRUE(ran);
  g_main_context_unref(ctx);
}

// ---- The imported driver ----

class RemoteImportedInChild : public ImportedRecorderProviders {};

// The DISABLED_ prefix makes GoogleTest leave the tests of RemoteImportedInChild out of an
// ordinary run; this test has that suite run in a child process.
TEST(RemoteImported, ReadsAndNumberOneRequestsGoToTheImportedDriver) {
  RunInImportedRecorderChild("RemoteImportedInChild");
}

// text goes in and comes out: RemoteRead may put another string in its place, so the result is
// read and freed through the same variable. The station, ID and command are fixed because a caller
// checks these numbers at the driver.
std::string Read(DataProvider* dp, const std::string& before, Response_Type* result) {
  BYTE base = 1, command = 12;
  LONG id = 0x0A0B0C;
  BSTR text = com::BstrFromUtf8(before);
  EXPECT_EQ(dp->RemoteRead(&base, &id, &command, &text, result), S_OK);
  const std::string after = com::Utf8FromBstr(text);
  SysFreeString(text);
  return after;
}

// The provider has a private driver copy, yet its reads must reach the imported driver. RemoteRead
// takes no separator, so the German locale decides and the comma column applies. No row of
// kAnswers keeps the caller's text, so "old" has to disappear each time.
TEST_F(RemoteImportedInChild, DISABLED_RemoteReadDecodesTheAnswerOnAnyProvider) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto imported = Imported();
  ASSERT_TRUE(imported);
  NumericLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.ok());
  for (const auto& c : kAnswers) {
    imported->ClearCalls();
    imported->ScriptReplies("READREMOTE",
                           {zebrec::Reply::Returning(0).WithData(c.answer).WithLength(c.length)});
    Response_Type result = RT_NAK;
    EXPECT_EQ(Read(dp, "old", &result), c.comma);
    EXPECT_EQ(result, RT_ACK);
    auto calls = imported->Calls("READREMOTE");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 1);
    EXPECT_EQ(calls[0].args[1], 0x0A0B0C);
    EXPECT_EQ(calls[0].args[2], 12);
    EXPECT_EQ(calls[0].args[5], calls[0].args[6]);
    EXPECT_EQ(calls[0].args[6], calls[0].args[7]);
  }
  EXPECT_TRUE(CopyOf(dp)->Calls("READREMOTE").empty()) << "never the private copy";
}

TEST_F(RemoteImportedInChild, DISABLED_RemoteReadKeepsEmptiesRetriesAndClamps) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto imported = Imported();
  ASSERT_TRUE(imported);
  Response_Type result{};
  imported->ScriptReplies("READREMOTE", {zebrec::Reply::Returning(0).WithLength(0)});
  EXPECT_EQ(Read(dp, "caller's", &result), "caller's") << "length 0";
  imported->ScriptReplies("READREMOTE", {zebrec::Reply::Returning(0).WithData({0x00, 0x01})});
  EXPECT_EQ(Read(dp, "caller's", &result), "caller's") << "DT_NONE";
  // A failed read empties the text although the reply carries a decodable 5, while the two
  // successful replies without a value keep what the caller had.
  imported->ScriptReplies("READREMOTE", {zebrec::Reply::Returning(3).WithData({0x01, 0x05})});
  EXPECT_EQ(Read(dp, "caller's", &result), "");
  EXPECT_EQ(result, RT_NAK);

  // Two busy replies are passed over and the third, 0x2A, gives "42". The retries must not
  // allocate a new buffer, which the pointer comparison checks.
  imported->ClearCalls();
  imported->ScriptReplies("READREMOTE", {zebrec::Reply::Returning(99), zebrec::Reply::Returning(99),
                                         zebrec::Reply::Returning(0).WithData({0x01, 0x2A})});
  EXPECT_EQ(Read(dp, "", &result), "42");
  EXPECT_EQ(result, RT_ACK);
  auto calls = imported->Calls("READREMOTE");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args[3], calls[0].args[3]) << "the same buffer each time";

  // The driver reports 5000 bytes for a buffer of 129, and the text must stop at the 128
  // characters that the buffer holds.
  Bytes long_text(kAnswerBytes, 'z');
  long_text[0] = 0x05;
  imported->ScriptReplies("READREMOTE",
                         {zebrec::Reply::Returning(0).WithData(long_text).WithLength(5000)});
  EXPECT_EQ(Read(dp, "", &result), std::string(kAnswerBytes - 1, 'z'));
}

// The typed read tells what the text cannot: which type the device answered
// with, through the provider's own extension interface.
TEST_F(RemoteImportedInChild, DISABLED_TypedReadGivesTheAnswersTypeBesideItsText) {
  DataProvider* dp = CreateOnPrivateCopy();
  auto imported = Imported();
  ASSERT_TRUE(imported);
  ITelquinRemote* remote = nullptr;
  ASSERT_EQ(dp->QueryInterface(IID_ITelquinRemote, reinterpret_cast<void**>(&remote)), S_OK);
  struct Case {
    SHORT driver;
    Bytes answer;
    BYTE type;
    std::string text;
  };
  // Types 5 and 6 both give "0AFF" here, once as characters and once as hex digits, and the type
  // alone tells them apart. The unknown type 9 is still reported, with empty text, while a failed
  // read gives type 0 even though the reply has data.
  const Case cases[] = {
      {0, {0x01, 0x03}, 1, "3"},
      {0, {0x02, 0x03, 0xE8}, 2, "1000"},
      {0, {0x03, 0xFF, 0xFF, 0xFF, 0xEC}, 3, "-20"},
      {0, {0x04, 0x3F, 0xC0, 0x00, 0x00}, 4, "1.5"},
      {0, {0x05, 0x30, 0x41, 0x46, 0x46}, 5, "0AFF"},
      {0, {0x06, 0x0A, 0xFF}, 6, "0AFF"},
      {0, {0x14, 0x3F, 0xC0, 0x00, 0x00}, 4, "1.5"},  // high bits of the type byte ignored
      {0, {0x09, 0x01}, 9, ""},
      {2, {0x01, 0x03}, 0, ""},  // no response: no type
  };
  NumericLocale c_locale("C");
  for (const Case& c : cases) {
    imported->ScriptReplies("READREMOTE", {zebrec::Reply::Returning(c.driver).WithData(c.answer)});
    BSTR text = com::BstrFromUtf8("old");
    // 77 is a type no row expects, so a cell that the call left unwritten would fail the
    // comparison.
    BYTE type = 77;
    Response_Type result = RT_NAK;
    EXPECT_EQ(remote->RemoteReadTyped(1, 0x100F01, 4, &type, &text, &result), S_OK);
    EXPECT_EQ(int(type), int(c.type)) << c.text;
    EXPECT_EQ(com::Utf8FromBstr(text), c.text);
    EXPECT_EQ(result, Response_Type(c.driver));
    SysFreeString(text);
  }
  BSTR text = nullptr;
  Response_Type result{};
  EXPECT_EQ(remote->RemoteReadTyped(1, 1, 1, nullptr, &text, &result), E_POINTER);
  // QueryInterface returned a reference of its own, which has to be given back here.
  remote->Release();
}

TEST_F(RemoteImportedInChild, DISABLED_NumberOneWritesWakesAndPairsOnTheImportedDriver) {
  DataProvider* dp = Create();
  SHORT opened = -1;
  ASSERT_EQ(dp->Initialise(0, 0, &opened), S_OK);
  // Being number 1 is what sends this provider's writes, wakes and pairing to the imported driver,
  // so the rest of the test depends on it.
  ASSERT_EQ(dp->InstanceNumber, 1);
  auto imported = Imported();
  ASSERT_TRUE(imported);
  // Clearing after Initialise keeps the calls made during start-up out of the counts below.
  imported->ClearCalls();
  imported->Script("WRITEREMOTE", {99, 4});
  BYTE base = 2, command = 9;
  LONG id = 5;
  com::Bstr value(std::string_view("on"));
  BSTR text = value.get();
  Response_Type result{};
  ASSERT_EQ(dp->RemoteWrite(&base, &id, &command, &text, &result), S_OK);
  EXPECT_EQ(result, RT_INVALID_DATA);
  ASSERT_EQ(dp->WakeBroadcast(2), S_OK);
  LONG tag = 0;
  SHORT paired = -1;
  imported->ScriptReplies("BIND", {zebrec::Reply::Returning(0).WithId(11).WithTag(12)});
  ASSERT_EQ(dp->PairConfig(2, 0, 3, &id, &tag, &paired), S_OK);
  EXPECT_EQ(id, 11);
  EXPECT_EQ(tag, 12);

  auto writes = imported->Calls("WRITEREMOTE");
  ASSERT_EQ(writes.size(), 3u);
  // writes[1] is the retry after the busy reply and must carry the whole payload again; writes[2]
  // comes from the wake command.
  EXPECT_EQ(writes[1].data, (Bytes{0x05, 'o', 'n'}));
  EXPECT_EQ(writes[2].args[2], 50);
  EXPECT_EQ(writes[2].data, Bytes{0x05});
  auto binds = imported->Calls("BIND");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].args[2], 1);
  EXPECT_TRUE(CopyOf(dp)->Calls("WRITEREMOTE").empty());
}

}  // namespace
