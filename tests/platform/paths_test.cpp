/*
 * Checks how the temporary, system and module folders follow from environment variables, with a
 * helper that puts the variables back at the end of its scope.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears environment variables for one scope.
class Env {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. Only the
    // pointer to the name is kept, so the name must outlive this object; string literals do.
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~Env() {
    // Undoing in reverse order matters when one name is set twice: SystemRoot below goes back to
    // "/opt/win/" first and to its original value last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? setenv(it->first, it->second->c_str(), 1) : unsetenv(it->first);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Paths, TempFolderPrefersTmpThenTmpdirThenSlashTmp) {
  struct Case {
    std::optional<std::string> tmp, tmpdir;
    std::string expected;
  } cases[] = {
      {"/data/t", "/other", "/data/t"},
      {"/data/t/", std::nullopt, "/data/t"},
      {"", "/other", "/other"},
      {std::nullopt, "/other", "/other"},
      {std::nullopt, std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    Env env;
    env.Set("TMP", c.tmp);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(platform::TempFolder(), c.expected) << c.tmp.value_or("(unset)");
  }
}

TEST(Paths, SystemFolderIsSystemRootsSystem32ElseThisModulesFolder) {
  Env env;
  env.Set("SystemRoot", "/opt/win/");
  EXPECT_EQ(platform::SystemFolder(), "/opt/win/system32");
  env.Set("SystemRoot", std::nullopt);
  EXPECT_EQ(platform::SystemFolder(), platform::ModuleFolder());
  // The platform library and the simulated driver are built into one folder.
  const char* bin = std::getenv("TELEMETRY_BIN");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(platform::ModuleFolder(), bin);
}

}  // namespace
