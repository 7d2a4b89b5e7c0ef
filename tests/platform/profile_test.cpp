/*
 * Exercises reading, writing, listing and editing of INI files through the Windows-style calls and
 * the C++ functions beside them. The fixture gives each test a new folder and one file path; Put
 * and Content go to the file directly, without the library, so expectations cover exact bytes,
 * line ends included. Get wraps the buffer call and checks its bounds on every use. Besides the
 * plain cases, the tests cover refused input, permissions, links, leftover temporary files,
 * concurrent writers and edits that are saved whole or not at all.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::GetPrivateProfileStringA;
using platform::WritePrivateProfileStringA;

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X's in place, so the pattern has to be a
    // modifiable string and dir_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "profile_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // This is only a path: no file exists there until a test writes one, and several tests depend
    // on starting without it.
    file_ = (dir_ / "config.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    // A test that stops early can leave the folder at 0555, where its entries could not be
    // deleted, so the owner's rights come back before the removal. The error_code overloads report
    // failures without throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  void Put(const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next call sees the full content. Earlier content is replaced, and binary mode keeps the
    // bytes as given.
    std::ofstream(file_, std::ios::binary) << content;
  }
  std::string Content() const {
    // A file that cannot be opened reads as an empty string here, with no failure reported.
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Get with a buffer of `size`; returns the count and the text up to it.
  std::pair<std::uint32_t, std::string> Get(const char* section, const char* key,
                                            const char* def, std::uint32_t size = 255) {
    // The buffer is one element longer than the size passed to the call, and the extra one is a
    // guard: with size 255, buffer[255] must still be 'X' afterwards.
    std::vector<char> buffer(size + 1, 'X');
    const std::uint32_t n = GetPrivateProfileStringA(section, key, def, buffer.data(), size, file_.c_str());
    // The count leaves out the terminator, so it stays below the size. For size 0 the limit
    // becomes 1, which makes 0 the only count accepted.
    EXPECT_LT(n, std::max<std::uint32_t>(size, 1));
    if (size > 0) {
      EXPECT_EQ(buffer[n], '\0') << "the copy is zero-terminated";
    }
    EXPECT_EQ(buffer[size], 'X') << "nothing is written past the buffer";
    return {n, std::string(buffer.data(), n)};
  }
  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    // The iteration order is unspecified. Callers compare with a list of one name, so order does
    // not matter to them; a longer expected list would need sorting first.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(Profile, MissingFileSectionOrKeyCopiesTheDefault) {
  EXPECT_EQ(Get("Settings", "Left", "0"), std::make_pair(1u, std::string("0")));
  // A null default counts as empty text, so the result is a count of 0 and a bare terminator.
  EXPECT_EQ(Get("Settings", "Left", nullptr), std::make_pair(0u, std::string()));
  EXPECT_EQ(Get("Settings", "Left", "dflt  "), std::make_pair(4u, std::string("dflt")))
      << "trailing blanks of the default are dropped";
  Put("[Settings]\r\nTop=5\r\n");
  // The section now exists but the key does not; the next line has a section that is missing
  // altogether. Both end in the default.
  EXPECT_EQ(Get("Settings", "Left", "0").second, "0");
  EXPECT_EQ(Get("Other", "Top", "d").second, "d");
  EXPECT_FALSE(fs::exists(dir_ / "missing.ini"));
}

TEST_F(Profile, WritesCreateTheFileAndReadBackWithoutRegardToCase) {
  ASSERT_TRUE(WritePrivateProfileStringA("Zero", "00A1", "12.5", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Settings", "Left", "120", file_.c_str()));
  // "zero" must find the existing [Zero], so this key joins that section although [Settings] was
  // added in between.
  ASSERT_TRUE(WritePrivateProfileStringA("zero", "00B2", "3", file_.c_str()));
  EXPECT_EQ(Get("zero", "00a1", "d").second, "12.5");
  EXPECT_EQ(Get("ZERO", "00B2", "d").second, "3");
  EXPECT_EQ(Get("settings", "LEFT", "d").second, "120");
  // Windows-1252 letters fold too: E acute (C9) matches e acute (E9).
  ASSERT_TRUE(WritePrivateProfileStringA("Caf\xC9", "N\xC9", "v", file_.c_str()));
  EXPECT_EQ(Get("caf\xE9", "n\xE9", "d").second, "v");
  // Names keep the spelling of the first write. A new file gets CRLF line ends, and a blank line
  // goes before each section after the first.
  EXPECT_EQ(Content(),
            "[Zero]\r\n00A1=12.5\r\n00B2=3\r\n\r\n[Settings]\r\nLeft=120\r\n\r\n"
            "[Caf\xC9]\r\nN\xC9=v\r\n");
}

TEST_F(Profile, ReplacesInPlaceAndAppendsAtTheEndOfTheSectionKeepingOtherLines) {
  // This file uses bare LF, and "x = 1" has blanks around its equals sign. Replacing the value
  // rewrites that line as "x=10", with the key still spelled as in the file, while the comments
  // around it stay.
  Put("; settings of the viewer\n[A]\nx = 1\n; note\ny=2\n\n[B]\nz=3\n");
  ASSERT_TRUE(WritePrivateProfileStringA("a", "X", "10", file_.c_str()));
  // The new key goes after y=2 and before the blank line, so the gap in front of [B] remains a
  // separator between sections.
  ASSERT_TRUE(WritePrivateProfileStringA("A", "new", "n", file_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("C", "k", "c", file_.c_str()));
  EXPECT_EQ(Content(),
            "; settings of the viewer\n[A]\nx=10\n; note\ny=2\nnew=n\n\n[B]\nz=3\n\n[C]\nk=c\n")
      << "the file's own line ends are kept";
}

TEST_F(Profile, ValueIsTheTrimmedTextAfterTheFirstEqualsSign) {
  struct Case {
    const char* line;
    const char* value;
  };
  // Blanks around the value go first, then one pair of matching quotes, so the blank inside
  // "quoted " survives. Quotes that do not match stay. A line with just "k" counts as a key with
  // an empty value, so the default is not used.
  const Case cases[] = {
      {"k=v", "v"},
      {"  k  =   spaced value \t", "spaced value"},
      {"k=a=b", "a=b"},
      {"k=\"quoted \"", "quoted "},
      {"k='single'", "single"},
      {"k=\"unbalanced'", "\"unbalanced'"},
      {"k=", ""},
      {"k", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Put(std::string("[s]\r\n") + c.line + "\r\n");
    const auto [n, text] = Get("s", "k", "default");
    EXPECT_EQ(text, c.value);
    EXPECT_EQ(n, text.size());
  }
  // Sections headed with blanks and keys outside any section.
  Put("orphan=1\r\n  [ spaced ]  \r\nk=2\r\n");
  EXPECT_EQ(Get("spaced", "k", "d").second, "2");
  // An empty section name does not reach keys that stand before the first header, so the default
  // comes back.
  EXPECT_EQ(Get("", "orphan", "d").second, "d");
}

TEST_F(Profile, LongValuesAreCutToTheBuffer) {
  const std::string long_value(300, 'v');
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", long_value.c_str(), file_.c_str()));
  // The size includes the terminator: 255 leaves room for 254 of the 300 characters. Size 1 has
  // room for the terminator alone, and a default that is too long is cut the same way, to 9 for
  // size 10.
  EXPECT_EQ(Get("s", "k", "d", 255), std::make_pair(254u, std::string(254, 'v')));
  EXPECT_EQ(Get("s", "k", "d", 1), std::make_pair(0u, std::string()));
  EXPECT_EQ(Get("s", "missing", long_value.c_str(), 10), std::make_pair(9u, std::string(9, 'v')));
  EXPECT_EQ(platform::ReadProfileString(file_, "s", "k"), long_value) << "no limit in C++";
  char untouched = 'X';
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was. A null
  // buffer gives 0 whatever size is claimed.
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", &untouched, 0, file_.c_str()), 0u);
  EXPECT_EQ(untouched, 'X');
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", nullptr, 10, file_.c_str()), 0u);
}

TEST_F(Profile, NullSectionOrKeyListsNamesDoubleNullTerminated) {
  Put("[One]\r\na=1\r\nB=2\r\n[Two]\r\nc=3\r\n[one]\r\nb=4\r\nd=5\r\n");
  std::vector<char> buffer(64, 'X');
  std::uint32_t n = GetPrivateProfileStringA(nullptr, nullptr, "ignored", buffer.data(), 64, file_.c_str());
  // The count includes the zero after each name but not the final one that closes the list: "One"
  // and "Two" with their zeros make 8, and n + 1 takes in the ninth byte. [one] is not listed
  // again, since it differs from [One] only in case.
  EXPECT_EQ(std::string(buffer.data(), n + 1), std::string("One\0Two\0\0", 9));
  n = GetPrivateProfileStringA("ONE", nullptr, "ignored", buffer.data(), 64, file_.c_str());
  EXPECT_EQ(std::string(buffer.data(), n + 1), std::string("a\0B\0d\0\0", 7))
      << "keys of every section with that name, each once";
  EXPECT_EQ(platform::ProfileSectionNames(file_), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(platform::ProfileKeyNames(file_, "one"), (std::vector<std::string>{"a", "B", "d"}));

  // Cut: the last name is shortened and followed by two zeros; size - 2 returned.
  std::fill(buffer.begin(), buffer.end(), 'X');
  // Of 7 bytes, "One" and its zero take 4 and the two closing zeros take 2, which leaves one for
  // "T". The count is 7 - 2 = 5, and the eighth byte is outside the size given and keeps its 'X'.
  n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer.data(), 7, file_.c_str());
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buffer.data(), 8), std::string("One\0T\0\0X", 8));
  // Nothing to list: an empty list.
  std::fill(buffer.begin(), buffer.end(), 'X');
  n = GetPrivateProfileStringA("Missing", nullptr, "ignored", buffer.data(), 64, file_.c_str());
  EXPECT_EQ(n, 0u);
  // An empty list still ends in two zeros, so a caller that walks the names stops at once. The
  // default plays no part in listings.
  EXPECT_EQ(std::string(buffer.data(), 2), std::string("\0\0", 2));
}

TEST_F(Profile, NullValueDeletesTheKeyAndNullKeyTheSection) {
  Put("[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n[a]\r\nX=4\r\n");
  // The deletion reaches every section of that name: x=1 goes from [A] and X=4 from [a], whose
  // header stays although nothing is left under it.
  ASSERT_TRUE(WritePrivateProfileStringA("a", "x", nullptr, file_.c_str()));
  EXPECT_EQ(Content(), "[A]\r\ny=2\r\n\r\n[B]\r\nz=3\r\n[a]\r\n");
  // Both [A] and [a] go, along with the blank line that followed y=2, so the file begins directly
  // with [B].
  ASSERT_TRUE(WritePrivateProfileStringA("A", nullptr, nullptr, file_.c_str()));
  EXPECT_EQ(Content(), "[B]\r\nz=3\r\n");
  // Deleting something that is not there counts as success and leaves the content alone.
  EXPECT_TRUE(WritePrivateProfileStringA("Gone", "k", nullptr, file_.c_str()));
  EXPECT_EQ(Content(), "[B]\r\nz=3\r\n");
  // Deleting from a file that is not there creates nothing.
  const std::string absent = (dir_ / "absent.ini").string();
  EXPECT_TRUE(WritePrivateProfileStringA("B", nullptr, nullptr, absent.c_str()));
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Profile, WriteIntoAMissingFolderFailsAndCreatesNothing) {
  const fs::path missing = dir_ / "no" / "such";
  const std::string file = (missing / "config.ini").string();
  // A write creates a missing file but not the folders above it; even the first of them, "no",
  // must not appear.
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", file.c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", file_.c_str()));
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", nullptr));
}

TEST_F(Profile, RewritesLeaveNoTemporaryFilesAndKeepThePermissions) {
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "1", file_.c_str()));
  // A mode set between two writes shows whether the second save carries it over; a file newly made
  // in place of the old one would not have 0640 by itself.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", file_.c_str()));
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"config.ini"});
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a symbolic link: the target changes, the link stays a link.
  const fs::path link = dir_ / "link.ini";
  fs::create_symlink(file_, link);
  // Renaming a new file onto the link's own path would replace the link, so the save has to work
  // on the path the link leads to.
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "3", link.c_str()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Get("s", "k", "d").second, "3");
}

TEST_F(Profile, ReadOnlyFileOrFolderRefusesTheWrite) {
  // Root passes the permission checks, so the refusals expected below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "1", file_.c_str()));
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "2", file_.c_str()));
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  // The file is writable again, but no entry can be created in the folder. The write must then
  // fail and leave the old value, which the last line reads back as "1".
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "3", file_.c_str()));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(Get("s", "k", "d").second, "1");
}

TEST_F(Profile, SomethingUnreadableAtThePathReadsAsDefaultsAndRefusesWrites) {
  // A folder where the file should be: reading must not throw, writing must fail.
  fs::create_directory(file_);
  EXPECT_EQ(Get("s", "k", "d"), std::make_pair(1u, std::string("d")));
  EXPECT_EQ(platform::FindProfileString(file_, "s", "k"), std::nullopt);
  EXPECT_EQ(platform::ProfileSectionNames(file_), std::vector<std::string>{});
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", file_.c_str()));
  // The refused write must not have replaced or removed the folder. It is still empty, so the
  // plain remove below can free the path for the FIFO.
  EXPECT_TRUE(fs::is_directory(file_));
  fs::remove(file_);
  // A FIFO: neither call may hang waiting for a writer.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(Get("s", "k", "d").second, "d");
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", file_.c_str()));
}

TEST_F(Profile, AFileWithoutReadPermissionIsNotOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  Put("[s]\r\nk=1\r\n[keep]\r\nall=of this\r\n");
  // Mode 0200 allows writing but not reading. A writer that took the unreadable file for an empty
  // one would save only its own key and lose [keep], so the write has to fail.
  ASSERT_EQ(::chmod(file_.c_str(), 0200), 0);
  EXPECT_EQ(Get("s", "k", "d").second, "d");
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "2", file_.c_str()));
  // Content needs read permission, and without this it would return an empty string.
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(Content(), "[s]\r\nk=1\r\n[keep]\r\nall=of this\r\n");
}

TEST_F(Profile, TextThatWouldBreakTheFileIsRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each text would change how the file is read back. A line break starts a new line, which could
  // be a header; key "a=b" would read as key "a" with value "b=v"; a leading bracket or semicolon
  // makes the line a header or a comment; and a closing bracket ends the section name early.
  const Case cases[] = {
      {"s", "k", "one\r\n[Injected]\r\nk=v"},
      {"s", "k", "line\nbreak"},
      {"s", "a=b", "v"},
      {"s", "[x]", "v"},
      {"s", ";comment", "v"},
      {"s\n[t]", "k", "v"},
      {"s]x", "k", "v"},
  };
  Put("[s]\r\nk=old\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, file_.c_str()));
  }
  // The valid k=old from before the loop shows that no refused write touched the file.
  EXPECT_EQ(Content(), "[s]\r\nk=old\r\n");
}

TEST_F(Profile, EveryCallSeesTheFileAsItIsNow) {
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "mine", file_.c_str()));
  // Nothing may be remembered from the write before: the next read must return the new text, and
  // the next write must add k2 to this content and not to its own earlier copy.
  Put("[S]\r\nK=theirs\r\n");  // another program edits the file
  EXPECT_EQ(Get("s", "k", "d").second, "theirs");
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k2", "v", file_.c_str()));
  EXPECT_EQ(Content(), "[S]\r\nK=theirs\r\nk2=v\r\n");
}

TEST_F(Profile, AnsiPathIsConvertedForTheFileSystem) {
  const std::string ansi_path = (dir_ / "caf\xE9.ini").string();
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", ansi_path.c_str()));
  // The byte E9 in the ANSI path is e acute in Windows-1252, which is C3 A9 in the UTF-8 name on
  // disk.
  EXPECT_TRUE(fs::exists(dir_ / "caf\xC3\xA9.ini"));
  std::vector<char> buffer(16);
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "", buffer.data(), 16, ansi_path.c_str()), 1u);
}

TEST_F(Profile, ConveniencesTellMissingFromEmpty) {
  // The file starts with the three bytes of a UTF-8 byte-order mark, and the header right behind
  // them must still be recognised.
  Put("\xEF\xBB\xBF[s]\nempty=\nk=v\n");
  // An empty value comes back as an empty string and a missing key as nullopt, a difference the
  // buffer call cannot show when its default is empty too.
  EXPECT_EQ(platform::FindProfileString(file_, "S", "EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(platform::FindProfileString(file_, "s", "none"), std::nullopt);
  EXPECT_EQ(platform::ReadProfileString(file_, "s", "none", "d"), "d");
  ASSERT_TRUE(platform::WriteProfileString(file_, "s", "k", "w"));
  ASSERT_TRUE(platform::DeleteProfileKey(file_, "s", "empty"));
  EXPECT_EQ(Content(), "\xEF\xBB\xBF[s]\nk=w\n") << "a byte-order mark stays in front";
  ASSERT_TRUE(platform::DeleteProfileSection(file_, "S"));
  EXPECT_EQ(platform::ProfileSectionNames(file_), std::vector<std::string>{});
}

// Lines a write does not edit keep every byte, whatever their line ends.
TEST_F(Profile, UneditedLinesStayByteForByte) {
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // The cases pair a small edit with the exact bytes expected. Appending to "[s]\r\na=1" must
  // first end that last line, or the result would be "a=1b=2", while replacing the last line
  // leaves it unterminated. Setting a value that is already there keeps even the odd blanks around
  // it.
  const Case cases[] = {
      {"a value ending in a carriage return", "[s]\nk=v\r\r\nother=1\n", "s", "other", "2",
       "[s]\nk=v\r\r\nother=2\n"},
      {"mixed line ends", "[s]\r\na=1\nb=2\r\n", "s", "b", "3", "[s]\r\na=1\nb=3\r\n"},
      {"the edited line keeps its own line end", "[s]\na=1\r\nb=2\n", "s", "a", "9",
       "[s]\na=9\r\nb=2\n"},
      {"no line end at the end", "[s]\r\na=1", "s", "a", "2", "[s]\r\na=2"},
      {"appending after an unterminated line", "[s]\r\na=1", "s", "b", "2", "[s]\r\na=1\r\nb=2\r\n"},
      {"the same value again changes nothing", "[s]\r\n  a =  1 \r\n", "s", "a", "1",
       "[s]\r\n  a =  1 \r\n"},
      {"a deletion takes only its line", "[s]\na=1\r\nb=2\nc=3\r\n", "s", "b", nullptr,
       "[s]\na=1\r\nc=3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.before);
    ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, file_.c_str()));
    EXPECT_EQ(Content(), c.after);
  }
}

// Writers in other processes and threads take turns: every key each of them
// wrote is there at the end.
// "w<writer>k<key>", built without `"w" + ...` (GCC 12's -Wrestrict false positive at -O3).
std::string WriterKey(int writer, int k) {
  // The 'k' between the numbers keeps keys apart: writer 1 with key 11 gives "w1k11" and writer 11
  // with key 1 gives "w11k1".
  std::string key(1, 'w');
  key.append(std::to_string(writer)).append(1, 'k').append(std::to_string(k));
  return key;
}

TEST_F(Profile, TheNextWriteRemovesTemporaryFilesOfAWriterKilledDuringASave) {
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "1", file_.c_str()));
  // What a writer killed between making its temporary file and renaming it leaves.
  const std::vector<std::string> leftovers = {"config.ini.tmp4242.7", "config.ini.tmp1.0"};
  // Other files, ours or not, which are not temporary files of this one.
  const std::vector<std::string> others = {"other.ini.tmp4242.7", "config.ini.tmp",
                                           "config.ini.tmpx.1",    "config.ini.bak",
                                           "config.ini.tmp12.3.part", "xconfig.ini.tmp5.5"};
  // The names to remove consist of the file's own name, ".tmp", digits, a dot and digits, with
  // nothing after them.
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << std::string(4096, 'x');
  // Each of these breaks that pattern in one place: another file name, no numbers, a letter for
  // the first number, another ending, extra text at the end or a letter in front. A looser match
  // would delete files that belong to someone else.
  for (const auto& name : others) std::ofstream(dir_ / name) << "keep";

  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", file_.c_str()));
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(Get("s", "k", "d").second, "2");
}

TEST_F(Profile, ConcurrentWritersLoseNothing) {
  // Seven writers with 15 keys each make 105 keys, and the end of the test looks for every one.
  constexpr int kProcesses = 4, kThreads = 3, kKeys = 15;
  const auto write_keys = [this](int writer) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = WriterKey(writer, k);
      // All writers share the same two sections, so a save based on an outdated copy of the file
      // would drop keys of another writer and be noticed.
      if (!platform::WriteProfileString(file_, k % 2 ? "Odd" : "Even", key, key)) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The processes are forked before any thread starts, because a child gets only the forking
    // thread, and a lock held by another one at that moment would stay locked in it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit so that it never returns into the test framework, where TearDown
    // would delete the folder the others still use. Its exit code carries the result to the
    // parent.
    if (pid == 0) _exit(write_keys(p) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Threads take the writer numbers 4 to 6, after the processes' 0 to 3, so no two writers share a
  // key.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { failures += write_keys(kProcesses + t) ? 0 : 1; });
  for (auto& thread : threads) thread.join();
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting for every child, like joining the threads, ensures that all writing is over before
    // the keys are checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails the first condition, so a crash is not taken for success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, 0);
  for (int w = 0; w < kProcesses + kThreads; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = WriterKey(w, k);
      // Each value equals its key, so a value stored under the wrong key would show as well.
      EXPECT_EQ(platform::FindProfileString(file_, k % 2 ? "Odd" : "Even", key), key);
    }
  }
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"config.ini"}) << "no lock or temporary files left";
}

TEST_F(Profile, AWriteThroughALinkKeepsTheTargetsOwnerAndMode) {
  const fs::path target = dir_ / "real.ini";
  std::ofstream(target) << "[s]\nk=1\n";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Only a privileged writer can hand a file to someone else; as anyone else
  // the owner is ours either way and only the mode can be checked.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), owner, group), 0);
  }
  // Here the fixture's usual path is the link and real.ini holds the data.
  fs::create_symlink(target, file_);
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", file_.c_str()));
  EXPECT_TRUE(fs::is_symlink(file_));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A file that root creates belongs to root, so a save that puts a new file in place of the
  // target has to hand it to the former owner and group.
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(platform::FindProfileString(target, "s", "k"), "2");
}

TEST_F(Profile, ManySectionsListAndDeleteCorrectly) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "[Key\\" + std::to_string(i) + "]\r\nv=" + std::to_string(i) + "\r\n";
  content += "[KEY\\7]\r\nw=again\r\n";  // the same name in another spelling lists once
  Put(content);
  const auto names = platform::ProfileSectionNames(file_);
  // The repeated [KEY\7] adds no entry: 5000 different names remain, in file order.
  ASSERT_EQ(names.size(), 5000u);
  EXPECT_EQ(names.front(), "Key\\0");
  EXPECT_EQ(names.back(), "Key\\4999");
  EXPECT_EQ(platform::ProfileKeyNames(file_, "key\\7"), (std::vector<std::string>{"v", "w"}));

  ASSERT_TRUE(platform::EditProfile(file_, [](platform::ProfileEditor& edit) {
    // One name in ten ends in 7, which is 500 of the 5000, so 4500 remain. Both spellings of
    // number 7 match the condition and go together.
    edit.DeleteSections([](const std::string& name) { return name.ends_with('7'); });
    return true;
  }));
  EXPECT_EQ(platform::ProfileSectionNames(file_).size(), 4500u);
  EXPECT_EQ(platform::FindProfileString(file_, "Key\\17", "v"), std::nullopt);
  EXPECT_EQ(platform::FindProfileString(file_, "Key\\18", "v"), "18");
}

TEST_F(Profile, AnEditIsOneStepOrNone) {
  Put("[s]\r\nk=1\r\n");
  // Abandoned half way: nothing of it is written.
  EXPECT_FALSE(platform::EditProfile(file_, [](platform::ProfileEditor& edit) {
    // This change is accepted inside the edit, yet the false returned below must keep it from the
    // file, so k is still 1 afterwards.
    EXPECT_TRUE(edit.Set("s", "k", "2"));
    EXPECT_FALSE(edit.Set("s", "bad", "two\nlines"));
    return false;
  }));
  EXPECT_EQ(Content(), "[s]\r\nk=1\r\n");
  ASSERT_TRUE(platform::EditProfile(file_, [](platform::ProfileEditor& edit) {
    // Calls inside one edit see the changes made before them: the new section t is listed before
    // anything has been saved.
    EXPECT_EQ(edit.Find("S", "K"), "1");
    edit.Set("s", "k", "2");
    edit.Set("t", "x", "y");
    edit.DeleteKey("s", "k");
    EXPECT_EQ(edit.SectionNames(), (std::vector<std::string>{"s", "t"}));
    return true;
  }));
  // Key k was set and then deleted, so [s] keeps only its header, with the separating blank line
  // before the new section.
  EXPECT_EQ(Content(), "[s]\r\n\r\n[t]\r\nx=y\r\n");

  std::string why;
  fs::remove(file_);
  fs::create_directory(file_);
  // The callback itself agrees to save, so the failure can only come from the folder at the path,
  // and the optional string receives the reason.
  EXPECT_FALSE(platform::EditProfile(file_, [](platform::ProfileEditor&) { return true; }, &why));
  EXPECT_NE(why.find("is a folder"), std::string::npos) << why;
}

}  // namespace
