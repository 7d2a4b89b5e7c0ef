/*
 * Checks the text-file store behind the COM registry: how its path is chosen, how values and keys
 * are written, listed and deleted, and how failures are reported. Each test gets its own
 * TempStore, which points COM_REGISTRY at a private folder, and opens RegistryStore objects on
 * paths there. Results are read back through the store and, where the file itself matters, as the
 * raw text that Slurp returns. The reason for a failure travels apart from the bool result,
 * through TakeErrorInfo, so tests that look at it first call that once to discard whatever an
 * earlier step left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "tests/platform/com_test_support.h"

using namespace com;

namespace {

// Binary mode returns the bytes as they lie on disk, so before and after compare exactly. A file
// that cannot be opened gives an empty string, so a search for text that should be absent also
// passes when the file is missing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ComRegistry, DefaultPathFollowsTheEnvironment) {
  comtest::TempStore store;
  EXPECT_EQ(RegistryStore::DefaultPath(), store.path());
  EXPECT_EQ(RegistryStore().path(), store.path());

  // TempStore set COM_REGISTRY, which wins over the other variables, so it has to go before the
  // fallbacks can show. The destructor of TempStore puts back what was there before the test.
  unsetenv("COM_REGISTRY");
  const char* data = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved_data = data ? data : "";
  setenv("XDG_DATA_HOME", "/some/where", 1);
  EXPECT_EQ(RegistryStore::DefaultPath(), "/some/where/com-registry.ini");
  // A relative folder is passed over as if unset, so the path falls back to HOME, or to the
  // current folder when HOME is unset too.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(RegistryStore::DefaultPath(), std::string(home ? home : ".") + "/.local/share/com-registry.ini");
  if (data) {
    setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(ComRegistry, ValuesAreStoredByKeyAndNameAndReadBackExactly) {
  comtest::TempStore temp;
  const RegistryStore store(temp.path());
  EXPECT_FALSE(store.GetValue("CLSID\\{X}"));
  ASSERT_TRUE(store.SetValue("CLSID\\{X}\\InprocServer32", "@", "/usr/lib/libx.so"));
  ASSERT_TRUE(store.SetValue("CLSID\\{X}\\InprocServer32", "ThreadingModel", "Apartment"));
  EXPECT_EQ(store.GetValue("CLSID\\{X}\\InprocServer32"), "/usr/lib/libx.so");
  // A trailing backslash on the key is ignored, and an empty name means the same value as "@",
  // which is also the one GetValue reads when no name is given.
  EXPECT_EQ(store.GetValue("clsid\\{x}\\inprocserver32\\", ""), "/usr/lib/libx.so") << "names ignore case";
  EXPECT_EQ(store.GetValue("CLSID\\{X}\\InprocServer32", "threadingmodel"), "Apartment");
  EXPECT_FALSE(store.GetValue("CLSID\\{X}\\InprocServer32", "Other"));

  // Texts that a line-based name=value file could easily spoil: nothing at all, outer blanks,
  // quotes, and the characters that mark names, comments and sections.
  for (const char* value : {"", " padded ", "\"quoted\"", "'single'", "a=b;c[d]", "caf\xC3\xA9"}) {
    ASSERT_TRUE(store.SetValue("Values", "v", value)) << value;
    EXPECT_EQ(store.GetValue("Values", "v"), value);
  }
  // A line break would spill the value onto a new line, "]" would end the section header early and
  // "=" would split the name, so all three are refused. An "=" inside a value is fine, as the loop
  // above shows.
  EXPECT_FALSE(store.SetValue("Values", "v", "two\nlines"));
  EXPECT_FALSE(store.SetValue("Bad]Key", "v", "x"));
  EXPECT_FALSE(store.SetValue("Values", "a=b", "x"));
  EXPECT_EQ(store.GetValue("Values", "v"), "caf\xC3\xA9") << "a refused write changes nothing";
}

TEST(ComRegistry, WritesSurviveAndAreReadFresh) {
  comtest::TempStore temp;
  const RegistryStore writer(temp.path());
  // The two stores share nothing but the path, so whatever the reader returns has been through the
  // file.
  const RegistryStore reader(temp.path());
  ASSERT_TRUE(writer.SetValue("Telquin.DataProvider\\CLSID", "@", "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}"));
  EXPECT_EQ(reader.GetValue("Telquin.DataProvider\\CLSID"), "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
  EXPECT_NE(Slurp(temp.path()).find("[Telquin.DataProvider\\CLSID]"), std::string::npos);

  // Another program edits the file: the next read sees it.
  {
    std::ofstream out(temp.path(), std::ios::app);
    // The leading line break keeps the header at the start of a line however the file ended.
    out << "\n[Edited\\By\\Hand]\n@=yes\n";
  }
  EXPECT_EQ(reader.GetValue("Edited\\By\\Hand"), "yes");
  // No header names this key; it exists because a deeper one does.
  EXPECT_TRUE(reader.KeyExists("Edited\\By"));
}

TEST(ComRegistry, DeletingAKeyTakesItsSubkeysAndNothingElse) {
  comtest::TempStore temp;
  const RegistryStore store(temp.path());
  store.SetValue("CLSID\\{A}", "@", "class A");
  store.SetValue("CLSID\\{A}\\InprocServer32", "@", "a.so");
  store.SetValue("CLSID\\{A}\\ProgID", "@", "A.1");
  store.SetValue("CLSID\\{A}X", "@", "a sibling sharing the prefix");
  store.SetValue("CLSID\\{B}\\InprocServer32", "@", "b.so");

  // Only the next level is listed, once per name: {A} has three sections but one entry, and {B} is
  // known only through its subkey.
  EXPECT_EQ(store.SubKeys("CLSID"), (std::vector<std::string>{"{A}", "{A}X", "{B}"}));
  EXPECT_EQ(store.SubKeys("CLSID\\{A}"), (std::vector<std::string>{"InprocServer32", "ProgID"}));
  EXPECT_EQ(store.SubKeys(""), (std::vector<std::string>{"CLSID"}));
  EXPECT_TRUE(store.KeyExists("CLSID\\{B}")) << "a key with only subkeys exists";

  // The match ignores case but must end at a backslash or at the end of the key, so {A} and
  // {A}\ProgID go while {A}X stays.
  ASSERT_TRUE(store.DeleteKey("clsid\\{a}"));
  EXPECT_FALSE(store.KeyExists("CLSID\\{A}"));
  EXPECT_FALSE(store.GetValue("CLSID\\{A}\\InprocServer32"));
  EXPECT_EQ(store.GetValue("CLSID\\{A}X"), "a sibling sharing the prefix");
  EXPECT_EQ(store.GetValue("CLSID\\{B}\\InprocServer32"), "b.so");
  // Deleting a key that was never there succeeds, since the wanted state already holds.
  EXPECT_TRUE(store.DeleteKey("CLSID\\{Never}"));
  EXPECT_FALSE(store.DeleteKey("")) << "the whole store is never deleted by an empty key";
}

TEST(ComRegistry, AKeyGoesWithItsLastValue) {
  comtest::TempStore temp;
  const RegistryStore store(temp.path());
  store.SetValue("K", "a", "1");
  store.SetValue("K", "b", "2");
  EXPECT_EQ(store.ValueNames("K"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store.DeleteValue("K", "a"));
  EXPECT_TRUE(store.KeyExists("K"));
  ASSERT_TRUE(store.DeleteValue("K", "b"));
  EXPECT_FALSE(store.KeyExists("K"));
  // The section header goes with the last value, so no empty section is left in the file.
  EXPECT_EQ(Slurp(temp.path()).find("[K]"), std::string::npos);
  EXPECT_TRUE(store.DeleteValue("K", "b")) << "deleting what is gone succeeds";
}

TEST(ComRegistry, CreatesAMissingFolderPrivatelyAndReportsUnwritableStores) {
  comtest::TempStore temp;
  // Two folder levels are missing, and the first write has to create both.
  const RegistryStore nested(temp.folder() + "/share/deeper/com-registry.ini");
  ASSERT_TRUE(nested.SetValue("K", "@", "v"));
  struct stat st{};
  ASSERT_EQ(stat((temp.folder() + "/share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file where a folder is needed makes the path impossible for every user; permission
  // bits alone would not stop root.
  std::ofstream(temp.folder() + "/plain-file") << "x";
  const RegistryStore impossible(temp.folder() + "/plain-file/com-registry.ini");
  EXPECT_FALSE(impossible.SetValue("K", "@", "v"));
  EXPECT_FALSE(impossible.GetValue("K"));
}

TEST(ComRegistry, SeveralValuesAreSetAllOrNone) {
  comtest::TempStore temp;
  const RegistryStore store(temp.path());
  ASSERT_TRUE(store.SetValues({{"CLSID\\{A}", "@", "A"}, {"CLSID\\{A}\\InprocServer32", "@", "/old/a.so"}}));
  const std::string before = Slurp(temp.path());
  TakeErrorInfo();

  // The bad entry sits between two good ones, so neither an entry before the failure nor one after
  // it may reach the file.
  EXPECT_FALSE(store.SetValues({{"CLSID\\{A}", "@", "new A"},
                                {"CLSID\\{A}\\InprocServer32", "@", "/new\npath/a.so"},
                                {"Other", "@", "x"}}));
  EXPECT_EQ(Slurp(temp.path()), before) << "nothing of a failed set is written";
  const auto error = TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_NE(error->description.find("CLSID\\{A}\\InprocServer32"), std::string::npos) << error->description;
  EXPECT_NE(error->description.find("line break"), std::string::npos) << error->description;

  ASSERT_TRUE(store.SetValues({{"CLSID\\{A}", "@", "new A"}, {"Other", "@", "x"}}));
  EXPECT_EQ(store.GetValue("CLSID\\{A}"), "new A");
  // A set merges into the store: keys it does not mention keep their values.
  EXPECT_EQ(store.GetValue("CLSID\\{A}\\InprocServer32"), "/old/a.so");
  ASSERT_TRUE(store.DeleteKeys({"clsid\\{a}", "other"}));
  EXPECT_EQ(store.SubKeys(""), std::vector<std::string>{});
}

TEST(ComRegistry, AStoreThatCannotBeReadIsAFailureWithItsReason) {
  comtest::TempStore temp;
  // A folder at the store's own path exists but cannot be read as a file, which must not pass for
  // an empty store.
  std::filesystem::create_directory(temp.path());
  const RegistryStore store(temp.path());
  TakeErrorInfo();
  EXPECT_FALSE(store.DeleteKey("CLSID\\{A}"));
  auto error = TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_NE(error->description.find(temp.path() + " is a folder"), std::string::npos) << error->description;
  EXPECT_FALSE(store.SetValue("K", "@", "v"));
  error = TakeErrorInfo();
  ASSERT_TRUE(error);
  EXPECT_NE(error->description.find("is a folder"), std::string::npos) << error->description;

  // A store that does not exist holds nothing: deleting from it succeeds and creates nothing.
  const RegistryStore absent(temp.folder() + "/none/registry.ini");
  EXPECT_TRUE(absent.DeleteKey("CLSID\\{A}"));
  EXPECT_TRUE(absent.DeleteValue("CLSID\\{A}", "@"));
  EXPECT_FALSE(std::filesystem::exists(temp.folder() + "/none"));
}

TEST(ComRegistry, ManySubkeysListOnceEach) {
  comtest::TempStore temp;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "[CLSID\\{" + std::to_string(i) + "}\\InprocServer32]\n@=x\n";
  // Key 7 appears a second time in other case and must not add an entry, so the count stays 3000.
  content += "[clsid\\{7}]\n@=y\n";
  std::ofstream(temp.path(), std::ios::binary) << content;
  const RegistryStore store(temp.path());
  const auto keys = store.SubKeys("CLSID");
  ASSERT_EQ(keys.size(), 3000u);
  // Keys come in file order; sorted as text, {10} and {100} would come before {7}.
  EXPECT_EQ(keys[7], "{7}");
  // Both spellings of key 7 have to go for the count to drop to 2999, while {70}, which starts
  // with the same digit, stays.
  ASSERT_TRUE(store.DeleteKey("CLSID\\{7}"));
  EXPECT_EQ(store.SubKeys("CLSID").size(), 2999u);
  EXPECT_EQ(store.GetValue("CLSID\\{70}\\InprocServer32"), "x");
}

}  // namespace
