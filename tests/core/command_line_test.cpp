// The command line read into the start-up state: what the launcher keeps,
// what goes to the game, and what a restart repeats.
#include "core/command_line.h"
#include "core/state.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// passOn lacks the launcher's own --prepare, --rebuild and --data-dir with its value, but keeps
// --iso and whatever is not recognised. The restart list keeps everything, with paths made
// absolute.
TEST(CommandLine, SortsTheArgumentsIntoOptionsGameArgumentsAndRestartArguments) {
  // Relative paths are resolved against the working folder, so they still name the same place if
  // the game or a restart runs elsewhere.
  const std::string here = std::filesystem::current_path().string();
  // --iso takes the next argument whatever it looks like, so --help after it is a file name and
  // asks for no help. A missing or empty value leaves the option unset, and the last --data-dir
  // wins.
  const struct {
    Args arguments;
    bool help, prepare, rebuild;
    std::string iso, dataDir;
    Args passOn, all;
  } cases[] = {
      {{}, false, false, false, "", "", {}, {}},
      {{"--prepare", "--rebuild"}, false, true, true, "", "", {}, {"--prepare", "--rebuild"}},
      {{"-h", "/?"}, true, false, false, "", "", {"-h", "/?"}, {"-h", "/?"}},
      {{"--iso", "a.iso", "--data-dir", "/d/", "x"},
       false,
       false,
       false,
       here + "/a.iso",
       "/d/",
       {"--iso", here + "/a.iso", "x"},
       {"--iso", here + "/a.iso", "--data-dir", "/d/", "x"}},
      {{"--data-dir", "a", "--data-dir", "b"},
       false,
       false,
       false,
       "",
       here + "/b",
       {},
       {"--data-dir", here + "/a", "--data-dir", here + "/b"}},
      {{"--iso", ""}, false, false, false, "", "", {"--iso", ""}, {"--iso", ""}},
      {{"--iso", "--help"},
       false,
       false,
       false,
       here + "/--help",
       "",
       {"--iso", here + "/--help"},
       {"--iso", here + "/--help"}},
      {{"--data-dir"}, false, false, false, "", "", {"--data-dir"}, {"--data-dir"}},
      {{"--Prepare", "--iso=a"}, false, false, false, "", "", {"--Prepare", "--iso=a"}, {"--Prepare", "--iso=a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Reset by hand for each row; the other fields must be reset by the parser, as PrepareOnly is
    // true in the second row and false in the third.
    Startup.ConsoleMode = false;
    EXPECT_EQ(ParseCommandLine(c.arguments), c.help);
    EXPECT_EQ(Startup.PrepareOnly, c.prepare);
    EXPECT_EQ(Startup.ConsoleMode, c.prepare);
    EXPECT_EQ(Startup.ForceRebuild, c.rebuild);
    EXPECT_EQ(Startup.IsoOption, c.iso);
    EXPECT_EQ(Startup.DataDirOption, c.dataDir);
    EXPECT_EQ(Startup.PassOnArgs, c.passOn);
    EXPECT_EQ(Startup.AllArgs, c.all);
  }
}

} // namespace
