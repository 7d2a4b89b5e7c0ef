/*
 * Checks how one caller object loads a library, looks up an export by name and calls it with
 * numbers or addresses. LibraryName loads, FunctionName arms one export and CallFunction runs it
 * and disarms, so the steps must come in that order and the name must be given again before each
 * call. Problems are reported in message boxes, which the base fixture collects for comparison
 * instead of showing. A derived fixture works on two copies of the library to watch when each is
 * loaded and freed.
 */
#include "library/cFuncCall.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace {

namespace fs = std::filesystem;
using telquin::cFuncCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFixture = CFUNC_FIXTURE_PATH;

struct Box {
  std::string text;
  std::string title;
  unsigned style;
  bool operator==(const Box&) const = default;
};

// Lets a failed comparison print the box in readable form.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << '[' << b.title << "] " << b.text << " (" << b.style << ')';
}

// Takes the title first, while the fields of Box begin with the text, so the two are swapped on
// the way in.
Box Critical(std::string title, std::string text) {
  return {std::move(text), std::move(title), platform::MB_ICONHAND};
}

const std::string kEntryNote =
    "\r\nNote: function names are case sensitive, check out you function spelling!";

class CFuncCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler that was in place is kept and put back in TearDown, which also stops later boxes
    // from reaching a destroyed fixture. Answering IDOK at once keeps a test from waiting for a
    // user.
    previous_ = platform::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& title, unsigned style) {
          boxes_.push_back({text, title, style});
          return platform::IDOK;
        });
  }
  void TearDown() override { platform::SetMessageBoxHandler(std::move(previous_)); }

  // Empties the list as it returns it, so each check sees only the boxes shown since the last one.
  std::vector<Box> TakeBoxes() { return std::exchange(boxes_, {}); }

  std::vector<Box> boxes_;

 private:
  platform::MessageBoxHandler previous_;
};

TEST_F(CFuncCall, CallsExportsWithNumbersAndAddresses) {
  cFuncCall caller;
  caller.LibraryName(kFixture);

  caller.FunctionName("Add3");
  // The result shows the position of each argument: 1 * 10000 + 2 * 100 + 3 = 10203. Swapped
  // arguments would give another number.
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 10203);
  EXPECT_TRUE(caller.LastCallMade());

  // Narrow numbers keep their sign, or their lack of one, on the way in.
  const std::int16_t port = -300;
  const std::uint8_t station = 200;
  caller.FunctionName("SumNarrow");
  // -300 + 200 - 5 = -105. Had the unsigned 200 been taken as a signed byte, it would count as -56
  // and the sum would be -361.
  EXPECT_EQ(caller.CallFunction({port, station, -5}), -105);

  std::int32_t cell = 0;
  caller.FunctionName("StoreAt");
  EXPECT_EQ(caller.CallFunction({&cell, 0x7ABCDEF0}), 1);
  EXPECT_EQ(cell, 0x7ABCDEF0);

  const std::vector<telquin::CallArg> from_a_list = {4, 5, 6};
  caller.FunctionName("Add3");
  EXPECT_EQ(caller.CallFunction(from_a_list), 40506);

  EXPECT_THAT(TakeBoxes(), IsEmpty());
}

TEST_F(CFuncCall, FloatResultReachesTheCaller) {
  cFuncCall caller;
  caller.LibraryName(kFixture);
  caller.FunctionName("VERSION");
  caller.CallFunction();
  EXPECT_EQ(caller.LastFloatResult(), 2.75f);
}

TEST_F(CFuncCall, MissingLibraryIsReportedAndLeavesNothingToCall) {
  const std::string missing = "/nonexistent/ZebDrv.dll";
  cFuncCall caller;
  caller.LibraryName(missing);
  caller.FunctionName("Add3");
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 0);
  EXPECT_FALSE(caller.LastCallMade());
  // A failed step does not stop the later ones, so loading, look-up and call each add a box, in
  // that order.
  EXPECT_THAT(TakeBoxes(),
              ElementsAre(Critical("Function call error", "Can not find library \"" + missing + "\""),
                          Critical("Function call error",
                                   "Can not find function entry point for \"Add3\"" + kEntryNote),
                          Critical("Call function error", "Function not defined!")));
}

TEST_F(CFuncCall, FunctionNamesAreCaseSensitive) {
  cFuncCall caller;
  caller.LibraryName(kFixture);
  for (const char* wrong : {"add3", "ADD3", "version", "Version"}) {
    caller.FunctionName(wrong);
    EXPECT_THAT(TakeBoxes(), ElementsAre(Critical("Function call error",
                                                  std::string("Can not find function entry point for \"") +
                                                      wrong + "\"" + kEntryNote)));
    EXPECT_EQ(caller.CallFunction({1, 2, 3}), 0) << wrong;
    // The call above found nothing armed and added a box of its own, which must not be left for
    // the next pass to find.
    TakeBoxes();
  }
}

TEST_F(CFuncCall, EveryCallDisarms) {
  cFuncCall caller;
  caller.LibraryName(kFixture);

  caller.FunctionName("Add3");
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 10203);
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 0);
  EXPECT_FALSE(caller.LastCallMade());

  // A failed look-up disarms too: it never leaves the earlier export armed.
  caller.FunctionName("Add3");
  caller.FunctionName("Missing");
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 0);

  const Box not_defined = Critical("Call function error", "Function not defined!");
  const std::vector<Box> boxes = TakeBoxes();
  // One box each for the second call, the look-up of "Missing" and the last call. The successful
  // steps add none.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], not_defined);
  EXPECT_EQ(boxes[1].title, "Function call error");
  EXPECT_EQ(boxes[2], not_defined);
}

// RTLD_NOLOAD returns a handle only if the file is already loaded, but that handle counts as a
// reference. Without the dlclose, the test itself would keep the library in memory.
bool Loaded(const fs::path& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class CFuncCallCopies : public CFuncCall {
 protected:
  void SetUp() override {
    CFuncCall::SetUp();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string, which
    // then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "cfunccall.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    a_ = dir_ / "a.dll";
    b_ = dir_ / "b.dll";
    fs::copy_file(kFixture, a_);
    fs::copy_file(kFixture, b_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    CFuncCall::TearDown();
  }

  // Names the export anew each time, because the call before it disarmed the caller.
  std::int32_t Count(cFuncCall& caller) {
    caller.FunctionName("Counter");
    return caller.CallFunction();
  }

  fs::path dir_, a_, b_;
};

TEST_F(CFuncCallCopies, ANewLibraryFreesTheOldOneAndDestructionFreesTheLast) {
  {
    cFuncCall caller;
    caller.LibraryName(a_.string());
    EXPECT_TRUE(Loaded(a_));
    EXPECT_EQ(Count(caller), 1);
    EXPECT_EQ(Count(caller), 2);

    // Each copy is a module of its own.
    caller.LibraryName(b_.string());
    EXPECT_FALSE(Loaded(a_));
    EXPECT_TRUE(Loaded(b_));
    EXPECT_EQ(Count(caller), 1);

    // Back to the first copy: loaded afresh, its state starts over.
    caller.LibraryName(a_.string());
    EXPECT_FALSE(Loaded(b_));
    EXPECT_EQ(Count(caller), 1);
  }
  EXPECT_FALSE(Loaded(a_));
  EXPECT_THAT(TakeBoxes(), IsEmpty());
}

TEST_F(CFuncCallCopies, AnExportArmedBeforeTheLibraryChangesIsNotCalled) {
  cFuncCall caller;
  caller.LibraryName(a_.string());
  caller.FunctionName("Add3");
  caller.LibraryName(b_.string());  // frees a.dll and with it the armed address
  EXPECT_EQ(caller.CallFunction({1, 2, 3}), 0);
  EXPECT_THAT(TakeBoxes(), ElementsAre(Critical("Call function error", "Function not defined!")));
}

// The callback the fixture's Invoke calls: another call through the same
// caller while the first is still running, as a reply sent from a driver
// callback does.
cFuncCall* g_caller = nullptr;
std::int32_t NestedCall(std::int32_t value) {
  // Runs while the outer call to Invoke is still in progress, so it replaces what the shared
  // caller has armed.
  g_caller->FunctionName("Add3");
  return g_caller->CallFunction({value, 0, 1});
}

TEST_F(CFuncCall, CallFromInsideACallbackWorksAndLeavesTheCallerDisarmed) {
  cFuncCall caller;
  g_caller = &caller;
  caller.LibraryName(kFixture);
  caller.FunctionName("Invoke");
  // The nested call returns 7 * 10000 + 0 * 100 + 1 = 70001, and Invoke hands back twice that,
  // 140002.
  EXPECT_EQ(caller.CallFunction({&NestedCall, 7}), (7 * 10000 + 1) * 2);
  EXPECT_TRUE(caller.LastCallMade());
  // Neither the outer export nor the nested one is left armed, so this call returns 0 and adds the
  // single box checked below.
  EXPECT_EQ(caller.CallFunction({&NestedCall, 7}), 0);
  EXPECT_THAT(TakeBoxes(), ElementsAre(Critical("Call function error", "Function not defined!")));
  g_caller = nullptr;
}

}  // namespace
