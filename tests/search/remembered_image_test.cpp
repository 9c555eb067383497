// iso.cfg: where it lies, how it is read and written, and when a finished
// preparation may write it.
#include "core/developer_variables.h"
#include "core/state.h"
#include "search/search.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// Points the global Startup at a temporary settings folder and checks, against real files there,
// the path of iso.cfg and what reading and writing do to its bytes. These tests run inside the
// test process and share Startup, which the fixture saves and restores around each one. The last
// test checks only the decision whether an image may be remembered, and gets each answer through
// the exit status of a child process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class RememberedImage : public ::testing::Test {
protected:
  void SetUp() override {
    saved = Startup;
    Startup.SettingsDir = settings.path / "data";
    // The folder must exist before a test writes to it: RememberImage does not create a missing
    // one, as the end of the write test checks.
    fs::create_directories(Startup.SettingsDir);
  }
  // Runs before the member settings is destroyed, so Startup no longer names the temporary folder
  // when that goes away.
  void TearDown() override { Startup = saved; }

  StartupState saved;
  TempDir settings;
};

TEST_F(RememberedImage, LivesInTheSettingsFolder) {
  EXPECT_EQ(RememberedImagePath(), (settings.path / "data").string() + "/iso.cfg");
}

TEST_F(RememberedImage, ReadStripsLineEndsButKeepsSpaces) {
  // Only the run of \r and \n at the end goes. A space before it stays, and so does the \r inside
  // "a\rb.iso", since both can be part of a file name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/games/Harrowfield.iso\n", "/games/Harrowfield.iso"},
      {"/games/Harrowfield.iso\r\n", "/games/Harrowfield.iso"},
      {"/games/Harrowfield.iso\r\n\n\r\r\n", "/games/Harrowfield.iso"},
      {"/games/Harrowfield.iso", "/games/Harrowfield.iso"},
      {"/games/Harrowfield.iso  ", "/games/Harrowfield.iso  "},
      {"/games/Harrowfield.iso \r\n", "/games/Harrowfield.iso "},
      {" /my games/a\rb.iso\n", " /my games/a\rb.iso"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    testing_support::WriteFile(RememberedImagePath(), text);
    EXPECT_EQ(ReadRememberedImage(), path);
  }
  // A missing file must read as an empty path, just like the empty file of the last case.
  fs::remove(RememberedImagePath());
  EXPECT_EQ(ReadRememberedImage(), "");
}

TEST_F(RememberedImage, WriteStoresThePathAndOneLineFeed) {
  // The file already holds another path, so the exact comparison below fails if the writer appends
  // instead of replacing.
  testing_support::WriteFile(RememberedImagePath(), "/an/older/and/much/longer/path/to/an/image.chd\n");
  RememberImage("/run/media/deck/SD/Emulation/roms/ps2/Harrowfield (USA).chd");
  EXPECT_EQ(testing_support::ReadFile(RememberedImagePath()),
            "/run/media/deck/SD/Emulation/roms/ps2/Harrowfield (USA).chd\n");
  EXPECT_EQ(ReadRememberedImage(), "/run/media/deck/SD/Emulation/roms/ps2/Harrowfield (USA).chd");

  // A folder that does not exist: nothing is written and nothing fails loudly.
  Startup.SettingsDir = settings.path / "missing";
  RememberImage("/games/Harrowfield.iso");
  EXPECT_FALSE(fs::exists(settings.path / "missing"));
}

// HasDeveloperVariables answers once per process, so each case runs in a
// fresh child process with its own environment.
TEST_F(RememberedImage, OnlyAPlayersOwnPreparationIsRemembered) {
  struct Case {
    const char* what;
    std::string isoOption;
    bool prepareOnly;
    std::vector<const char*> environment;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"found by the search", "", false, {}, true},
      {"named with --iso", "/games/a.iso", false, {}, false},
      {"named with --iso and BRND_REMEMBER_ISO", "/games/a.iso", false, {"BRND_REMEMBER_ISO="}, true},
      {"with --prepare", "", true, {}, false},
      {"with a BRND_TEST_ variable", "", false, {"BRND_TEST_ANYTHING=1"}, false},
      {"with BRND_DISCSEARCH_ONLY", "", false, {"BRND_DISCSEARCH_ONLY=/games"}, false},
      {"BRND_REMEMBER_ISO does not lift --prepare", "/games/a.iso", true, {"BRND_REMEMBER_ISO=1"}, false},
  };
  // In this style the child starts the test program anew and runs this test up to its own
  // EXPECT_EXIT, so it inherits no answer already kept in the parent's memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decide = [&c] {
      std::vector<std::string> inherited;
      // Names are collected first and unset afterwards, because unsetenv changes the array this
      // loop walks. strcspn cuts the entry at "=", as unsetenv takes a bare name.
      for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).starts_with("BRND_")) inherited.emplace_back(*entry, std::strcspn(*entry, "="));
      for (const std::string& name : inherited) unsetenv(name.c_str());
      // putenv keeps the pointer itself, so the text must live as long as the process; the string
      // literals in cases do.
      for (const char* entry : c.environment) putenv(const_cast<char*>(entry));
      Startup.IsoOption = c.isoOption;
      Startup.PrepareOnly = c.prepareOnly;
      // Status 0 means the image may be remembered, 1 that it may not.
      std::_Exit(MayRememberImage() ? 0 : 1);
    };
    EXPECT_EXIT(decide(), testing::ExitedWithCode(c.remembered ? 0 : 1), "");
  }
}

} // namespace
