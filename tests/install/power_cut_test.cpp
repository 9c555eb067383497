// Power cuts at every step of install-update that changes the package's
// folders (each rename, sync, removal and new folder) on a real ext4 file
// system: after each cut the next launcher start
// must find exactly version 1 or exactly version 2, the player's data as it
// was and the update area idle, and install-update run again must then
// install version 2.
#include "support/power_cut.h"
#include "install/update_fixture.h"
#include "support/launcher_fixture.h"

#include <cstdio>
#include <map>

namespace {

using namespace testing_install;
using namespace testing_power_cut;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::TempDir;

// The reference trees are built once for the whole suite and only compared against, while gtest
// makes a new fixture, and with it a new disk, for each test.
class InstallPowerCut : public ::testing::Test {
protected:
  static void SetUpTestSuite() { refs = new References(MakeReferences()); }
  static void TearDownTestSuite() { delete refs; }
  // A disk that could not be set up fails the test rather than skipping it, and a fatal failure
  // here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(disk.problem, "") << "this test cannot run here"; }

  static References* refs;
  PowerCutDisk disk;
};

References* InstallPowerCut::refs = nullptr;

// What the start after a cut left; "" when it is one whole version with the
// data intact and nothing left to repair.
std::string Problems(const fs::path& package, const References& refs, const ProcessResult& started,
                     std::string& version) {
  std::string problems;
  const TreeSnapshot entries = PackageEntries(package);
  // Whole trees are compared, so one stray, missing or changed entry already gives "". Version 2
  // is expected to still hold oldtool, which the update leaves in place.
  version = entries == refs.oldPackage ? "1.0" : entries == refs.newPackage ? "2.0" : "";
  if (version.empty())
    return "a mix of versions:\n" + Differences(entries, refs.oldPackage) + "against version 2:\n" +
           Differences(entries, refs.newPackage);
  if (started.exitCode != 0 || started.out != "Brindlecast " + version + " (the game is not prepared yet)\n")
    problems += "the start failed (" + std::to_string(started.exitCode) + "): " + started.out + started.err;
  // After the swap, update/previous must hold exactly the version 1 entries that were replaced, so
  // the 0.9 launcher planted there beforehand has to be gone. With version 1 in place, that folder
  // is not checked.
  if (version == "2.0") problems += Differences(SnapshotTree(package / "update" / "previous"), refs.kept);
  problems += Differences(PlayerData(package), refs.player);
  // Only these two count as unfinished work; swap.lock, which the test itself creates, may stay.
  for (const char* name : {"swap.journal", "swap.done"})
    if (fs::exists(package / "update" / name)) problems += std::string("update/") + name + " is left\n";
  return problems;
}

TEST_F(InstallPowerCut, EveryStepLeavesOneVersionAfterTheNextStart) {
  TempDir downloads;
  WriteVersion(downloads.path / "v2", "2.0");
  const fs::path archive = MakeArchive(downloads.path / "v2", downloads.path / "Downloads");
  for (const std::string calls :
       {"rename,renameat,renameat2", "fsync,fdatasync", "unlink,unlinkat,rmdir", "mkdir,mkdirat"}) {
    std::map<std::string, int> outcomes;
    int cuts = 0;
    for (int n = 1;; n += kSweepStride) {
      const std::string where = "power cut after call " + std::to_string(n) + " of " + calls;
      SCOPED_TRACE(where);
      const fs::path root = disk.mount / ("cut-" + std::to_string(n));
      const fs::path package = root / "package";
      WriteVersion(package, "1.0");
      WritePlayerData(package);
      WriteFile(package / "update" / "previous" / "launcher", "version 0.9");
      WriteFile(package / "update" / "swap.lock", "");
      disk.Sync();
      const fs::path log = disk.scratch.path / "strace.log";
      std::vector<std::string> argv = StopAfterCall(log, calls, n, false);
      argv.push_back((package / "install-update").string());
      argv.push_back(archive.string());
      ProcessOptions options;
      options.workingDir = root;
      const CutRun run = RunThenCut(disk, argv, options, {log});
      if (!run.cut) {
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(Differences(PackageEntries(package), refs->newPackage), "");
        fs::remove_all(root);
        break;
      }
      ++cuts;
      const ProcessResult started = testing_launcher::RunLauncher(
          package / "launcher", {"--version"}, testing_launcher::LauncherOptions(package, root / "record"));
      std::string version;
      const std::string problems = Problems(package, *refs, started, version);
      EXPECT_EQ(problems, "");
      // What the update left besides is gone by the start after the repair.
      testing_launcher::RunLauncher(package / "launcher", {"--version"},
                                    testing_launcher::LauncherOptions(package, root / "record"));
      for (const char* left : {"new", "install-update.staging", "swap.journal.tmp", "swap.done.tmp"})
        EXPECT_FALSE(fs::exists(package / "update" / left)) << left;
      ++outcomes[problems.empty() ? "the start found version " + version + ", the data intact" : "broken"];

      const ProcessResult again = RunProcess({(package / "install-update").string(), archive.string()}, options);
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
      EXPECT_EQ(Differences(PackageEntries(package), refs->newPackage), "");
      EXPECT_EQ(Differences(PlayerData(package), refs->player), "");
      fs::remove_all(root);
    }
    std::printf("install-update, power cuts after every %d of its %s calls: %d\n", kSweepStride, calls.c_str(), cuts);
    for (const auto& [outcome, count] : outcomes) std::printf("  %d: %s\n", count, outcome.c_str());
    EXPECT_GT(cuts, 0);
  }
}

} // namespace
