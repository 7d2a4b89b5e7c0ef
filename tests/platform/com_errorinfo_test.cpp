/*
 * Checks the error slot that COM keeps for each thread. ReportError and SetErrorInfo fill it;
 * TakeErrorInfo and GetErrorInfo read it and leave it empty, so a report can be read once. The
 * tests run on one thread and share its slot, so each must leave it empty for the next.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/runtime.h"

using namespace com;

namespace {

constexpr IID kSomeInterface{0xC526C481, 0xFFB0, 0x4182, {0x82, 0xB2, 0xCD, 0x92, 0xC9, 0xA9, 0xF0, 0x14}};

TEST(ComErrorInfo, ReportedErrorRoundTripsOnceOnItsThread) {
  ASSERT_FALSE(TakeErrorInfo());
  // The code passed in is also the result, so a failing method can report and return in one
  // statement.
  EXPECT_EQ(ReportError(E_AUTOMATION_FILE_NOT_FOUND, "File not found: Zeb\xE2\x82\xAC.dll", "Telquin.DataProvider",
                        kSomeInterface),
            static_cast<HRESULT>(0x800A0035));

  std::optional<ErrorDetails> elsewhere;
  // Joined within the statement, so the result is complete before it is read.
  std::thread([&] { elsewhere = TakeErrorInfo(); }).join();
  EXPECT_FALSE(elsewhere) << "error info belongs to the thread that set it";

  const auto details = TakeErrorInfo();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->description, "File not found: Zeb\xE2\x82\xAC.dll");
  EXPECT_EQ(details->source, "Telquin.DataProvider");
  EXPECT_EQ(details->guid, kSomeInterface);
  EXPECT_FALSE(TakeErrorInfo()) << "taking the error info clears it";
}

TEST(ComErrorInfo, ObjectCarriesEveryFieldAndItsReferencesCount) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetSource(const_cast<LPOLESTR>(u"src"));
  create->SetDescription(const_cast<LPOLESTR>(u"what"));
  create->SetHelpFile(const_cast<LPOLESTR>(u"Telquin.chm"));
  create->SetHelpContext(13);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();

  ASSERT_EQ(SetErrorInfo(0, info), S_OK);  // takes its own reference
  info->Release();
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);  // hands that reference over
  ASSERT_EQ(got, info);
  Bstr help;
  DWORD context = 0;
  got->GetHelpFile(help.out());
  got->GetHelpContext(&context);
  EXPECT_EQ(help.Utf8(), "Telquin.chm");
  EXPECT_EQ(context, 13u);
  // The count runs 1 on creation, 2 after QueryInterface, 1 after the first Release, 2 in the
  // slot, 1 after the second Release. GetErrorInfo adds none, so this reaches 0.
  EXPECT_EQ(got->Release(), 0u);

  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  ReportError(E_FAIL, "x", "y");
  EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clears
  EXPECT_FALSE(TakeErrorInfo());
}

TEST(ComErrorInfo, AutomationErrorNumbers) {
  // The literals do not fit a positive 32-bit HRESULT; the cast turns them into the matching
  // negative values.
  EXPECT_EQ(E_AUTOMATION_FILE_NOT_FOUND, static_cast<HRESULT>(0x800A0035));
  EXPECT_EQ(E_AUTOMATION_ENTRY_POINT_NOT_FOUND, static_cast<HRESULT>(0x800A01C5));
  EXPECT_EQ(E_AUTOMATION_DUPLICATE_KEY, static_cast<HRESULT>(0x800A01C9));
}

}  // namespace
