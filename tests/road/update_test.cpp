// An update as a player makes it: the real package with a prepared game and
// saves, the next version's release archive (another version and a changed
// builder, so its build key differs) installed with install-update, and the
// next start, which prepares the game again with the new builder; then the
// way back to this version, whose kept build the next start takes up again.
#include "core/exit_codes.h"
#include "support/road_fixture.h"

namespace {

using namespace testing_road;

using testing_support::ReadFile;
using testing_support::RunOrFail;
using testing_support::RunProcess;
using testing_support::ShellWord;
using testing_support::WriteFile;

// The built package as version 0.1.1 with one builder file changed, as its
// release archive (xz, its top folder without the version, as every
// release's) with SHA256SUMS in `folder`.
fs::path MakeNextVersion(const fs::path& work, const fs::path& folder) {
  const fs::path next = work / "brindlecast";
  testing_support::CopyShippedPackage(next, testing_support::PackageCopy::HardLinks);
  const fs::path script = next / "builder" / "tools" / "player-build.js";
  const std::string text = ReadFile(script) + "// 0.1.1\n";
  // Links to the built package's files are replaced, never written through.
  for (const fs::path& rewritten : {script, next / "builder" / "manifest.sha256", next / "builder" / "contract.json"})
    fs::remove(rewritten);
  WriteFile(script, text);
  RunOrFail(ShellWord(PackagedNode().string()) + " " +
            ShellWord(SourceFile("builder/tools/write-manifest.js").string()) + " " +
            ShellWord((next / "builder").string()) + " 0.1.1");
  const fs::path archive = folder / "brindlecast-0.1.1-linux-x86_64.tar.xz";
  RunOrFail("tar -C " + ShellWord(work.string()) + " -cf - brindlecast | xz -0 -T2 > " + ShellWord(archive.string()) +
            " && cd " + ShellWord(folder.string()) +
            " && sha256sum brindlecast-0.1.1-linux-x86_64.tar.xz > SHA256SUMS");
  return archive;
}

// The built package itself as its release archive, whose top folder carries
// no version, in `folder`, made in `work`.
fs::path MakeThisVersion(const fs::path& work, const fs::path& folder) {
  testing_support::CopyShippedPackage(work / "brindlecast", testing_support::PackageCopy::HardLinks);
  const fs::path archive = folder / "brindlecast-" BRND_VERSION "-linux-x86_64.tar.xz";
  RunOrFail("tar -C " + ShellWord(work.string()) + " -cf - brindlecast | xz -0 -T2 > " + ShellWord(archive.string()) +
            " && cd " + ShellWord(folder.string()) + " && sha256sum " + ShellWord(archive.filename().string()) +
            " > SHA256SUMS");
  return archive;
}

TEST(Update, KeepsTheSavesAndTheNewBuilderPreparesTheGameAgain) {
  Road road;
  road.PutInDownloads(kIsoName);
  const ProcessResult prepared = road.Launcher({"--prepare"});
  ASSERT_EQ(prepared.exitCode, ExitSuccess) << prepared.out << prepared.err;
  const std::string oldGame = ReadyPath(prepared.out);
  WriteFile(road.package / "saves" / "memcard" / "slot1.ps2", "the player's save");
  WriteFile(road.package / "screenshots" / "shot1.bmp", "BM");
  const std::string oldGameProgram = ReadFile(road.package / "builder" / "game" / "harrowfield");
  const std::string oldContract = ReadFile(road.package / "builder" / "contract.json");

  const fs::path archive = MakeNextVersion(road.root / "next", road.home / "Downloads");
  ProcessOptions options;
  options.workingDir = road.home;
  const ProcessResult installed = RunProcess({(road.package / "install-update").string(), archive.string()}, options);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Brindlecast 0.1.1 is installed; version " BRND_VERSION " is kept in update/previous."),
            std::string::npos)
      << installed.out;
  EXPECT_NE(ReadFile(road.package / "builder" / "contract.json"), oldContract);

  // The old version waits in update/previous: its builder with its game.
  const fs::path kept = road.package / "update" / "previous";
  EXPECT_EQ(ReadFile(kept / "builder" / "contract.json"), oldContract);
  EXPECT_EQ(ReadFile(kept / "builder" / "game" / "harrowfield"), oldGameProgram);
  EXPECT_TRUE(fs::is_regular_file(kept / "launcher"));

  // The new builder's key is not the old build's: the start prepares again,
  // with the disc remembered, and keeps the old build as the previous one.
  const ProcessResult again = road.Launcher({"--prepare"});
  ASSERT_EQ(again.exitCode, ExitSuccess) << again.out << again.err;
  EXPECT_NE(again.out.find("] Converting the game code for this computer..."), std::string::npos) << again.out;
  const std::string newGame = ReadyPath(again.out);
  EXPECT_NE(newGame, oldGame);
  const std::string oldFolder = "builds/" + fs::path(oldGame).parent_path().filename().string();
  EXPECT_NE(road.CurrentJson().find("\"previous\": \"" + oldFolder + "\""), std::string::npos) << road.CurrentJson();
  // The game names the version that prepared it.
  std::string banner = Banner(road, newGame);
  const std::string oldName = "prepared by Brindlecast " BRND_VERSION ",";
  banner.replace(banner.find(oldName), oldName.size(), "prepared by Brindlecast 0.1.1,");
  EXPECT_EQ(road.Launcher({}).out, banner);

  EXPECT_EQ(ReadFile(road.package / "saves" / "memcard" / "slot1.ps2"), "the player's save");
  EXPECT_EQ(ReadFile(road.package / "screenshots" / "shot1.bmp"), "BM");

  // Back to this version: its build is still kept, and the first start
  // makes it current again instead of converting the game anew.
  const fs::path back = MakeThisVersion(road.root / "this", road.root);
  const ProcessResult downgraded = RunProcess({(road.package / "install-update").string(), back.string()}, options);
  ASSERT_EQ(downgraded.exitCode, 0) << downgraded.out << downgraded.err;
  const ProcessResult start = road.Launcher({});
  EXPECT_EQ(start.exitCode, ExitSuccess) << start.out << start.err;
  EXPECT_EQ(start.out.find("Converting"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find(Banner(road, oldGame)), std::string::npos) << start.out;
  EXPECT_EQ(ReadyPath(road.Launcher({"--prepare"}).out), oldGame);
  const std::string newFolder = "builds/" + fs::path(newGame).parent_path().filename().string();
  EXPECT_NE(road.CurrentJson().find("\"previous\": \"" + newFolder + "\""), std::string::npos) << road.CurrentJson();
}

} // namespace
