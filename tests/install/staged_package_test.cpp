// Whether an unpacked package's launcher names the preparing program, read
// from the whole file: the name may lie anywhere in it, across the pieces
// it is read in too, and only the name itself counts.
#include "install/install.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(StagedPackage, FindsTheNameAnywhereInTheLauncher) {
  const std::string name("lib/brindlecast-prepare\0", 24);
  const struct {
    const char* name;
    std::string launcher;
    PreparingProgramVerdict verdict;
  } cases[] = {
      {"at the start", name + std::string(100000, 'x'), PreparingProgramVerdict::Missing},
      {"across the first piece's end", std::string(65536 - 10, 'x') + name + "x", PreparingProgramVerdict::Missing},
      {"at the very end", std::string(200000, 'x') + name, PreparingProgramVerdict::Missing},
      {"nowhere", std::string(200000, 'x'), PreparingProgramVerdict::NotNeeded},
      {"only as the start of a longer name", "lib/brindlecast-prepare-old" + std::string(1, '\0'),
       PreparingProgramVerdict::NotNeeded},
      {"an empty launcher", "", PreparingProgramVerdict::NotNeeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir staging;
    WriteFile(staging.path / "launcher", c.launcher, 0755);
    EXPECT_EQ(CheckPreparingProgram(staging.path), c.verdict);
  }
}

} // namespace
