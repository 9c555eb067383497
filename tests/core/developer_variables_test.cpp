// Which BRND_ variables mark a developer's run, and that the answer is the
// one taken on first use.
#include "core/developer_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DeveloperVariables, RecognisesTheDevelopersNamesOnly) {
  const struct {
    const char* entry;
    bool developer;
  } cases[] = {
      {"BRND_LAUNCHER_LOG=", true}, // an empty value counts
      {"BRND_HIDDENWINDOW=1", true},
      {"BRND_PROCGATE_FAIL=0", true},
      {"BRND_AA_OFF_AT=3", true}, // first of the table
      {"BRND_ZFOGLOG=1", true},   // last of the table
      {"BRND_PAD", true},         // an entry without "="
      {"BRND_TEST_=1", true},
      {"BRND_TEST_ANYTHING=1", true},
      {"BRND_TEST=1", false},
      {"BRND_REMEMBER_ISO=1", false},
      {"BRND_BUILD_JOBS=4", false},
      {"BRND_INSTALL_DIR=/x", false},
      {"BRND_LAUNCHER_EXE=/x", false},
      {"BRND_CHD_NOPREFETCH=1", false},
      {"BRND_hiddenwindow=1", false},
      {"BRND_HIDDENWINDOWS=1", false},
      {"BRND_HIDDENWINDO=1", false},
      {"BRND_=1", false},
      {"BRND=1", false},
      {"brnd_PAD=1", false},
      {"XBRND_PAD=1", false},
      {"PAD=BRND_PAD", false},
      {"=BRND_PAD", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeveloperVariable(c.entry), c.developer) << '"' << c.entry << '"';
}

// Each case runs in a child process of its own, so that the answer is taken
// there for the first time.
int FirstAndLaterAnswer(const char* name, const char* later) {
  clearenv();
  if (name) setenv(name, "", 1);
  const bool first = HasDeveloperVariables();
  if (later) setenv(later, "1", 1);
  const bool second = HasDeveloperVariables();
  return (first ? 2 : 0) + (second ? 1 : 0);
}

TEST(DeveloperVariables, AnswersOnceFromTheEnvironmentAtFirstUse) {
  using ::testing::ExitedWithCode;
  EXPECT_EXIT(std::_Exit(FirstAndLaterAnswer(nullptr, nullptr)), ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(FirstAndLaterAnswer("BRND_LAUNCHER_LOG", nullptr)), ExitedWithCode(3), "");
  EXPECT_EXIT(std::_Exit(FirstAndLaterAnswer("BRND_REMEMBER_ISO", "BRND_WATCH")), ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(FirstAndLaterAnswer("BRND_TEST_", nullptr)), ExitedWithCode(3), "");
}

} // namespace
