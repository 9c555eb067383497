// install-update as the player runs it: from the installed package's folder,
// on a release archive with its SHA256SUMS. It replaces the package's own
// entries, keeps the old ones in update/previous and the player's data
// where it is; it refuses archives that are damaged, cut short, not a
// package or not safe to unpack, and a package in use, changing nothing;
// and a kill at any step leaves what the launcher's next start turns into
// exactly one version.
#include "install/update_fixture.h"
#include "support/launcher_fixture.h"
#include "support/traced_steps.h"

#include <sys/file.h>

#include <cstdio>

namespace {

using namespace testing_install;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunOrFail;
using testing_support::RunProcess;
using testing_support::TempDir;

const std::string kInstalled = "Brindlecast 2.0 is installed; version 1.0 is kept in update/previous.";

// Version 1 installed in root/package with the player's data and what an
// older update kept, and version 2's archive in root/Downloads.
struct Installation {
  TempDir temp;
  fs::path root = fs::canonical(temp.path);
  fs::path package = root / "package";
  fs::path downloads = root / "Downloads";
  fs::path archive;

  Installation() {
    WriteVersion(package, "1.0");
    WritePlayerData(package);
    WriteFile(package / "update" / "previous" / "launcher", "version 0.9");
    WriteFile(package / "update" / "swap.lock", "");
    WriteVersion(root / "v2", "2.0");
    archive = MakeArchive(root / "v2", downloads);
  }
  ProcessResult Install(const std::vector<std::string>& arguments, const fs::path& workingDir = {}) const {
    std::vector<std::string> argv = {(package / "install-update").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing_support::ProcessOptions options;
    options.workingDir = workingDir.empty() ? package : workingDir;
    return RunProcess(argv, options);
  }
  // What a launcher start answers for --version, after its repair.
  ProcessResult Start() const {
    return testing_launcher::RunLauncher(package / "launcher", {"--version"},
                                         testing_launcher::LauncherOptions(package, root / "record"));
  }
};

std::string NotPrepared(const std::string& version) {
  return "Brindlecast " + version + " (the game is not prepared yet)\n";
}

class InstallUpdate : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Many packages are made and synced; on tmpfs the syncs cost nothing,
    // and a killed process leaves the same files on any file system.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    refs = new References(MakeReferences());
  }
  static void TearDownTestSuite() { delete refs; }
  static References* refs;
};

References* InstallUpdate::refs = nullptr;

TEST_F(InstallUpdate, ReplacesThePackageKeepsTheOldVersionAndLeavesTheDataAlone) {
  Installation installation;
  // Named relative to where the player types it.
  const ProcessResult result =
      installation.Install({"Downloads/" + installation.archive.filename().string()}, installation.root);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("The archive matches its checksum in SHA256SUMS."), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(kInstalled), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Differences(PackageEntries(installation.package), refs->newPackage), "");
  EXPECT_EQ(Differences(SnapshotTree(installation.package / "update" / "previous"), refs->kept), "");
  EXPECT_EQ(Differences(PlayerData(installation.package), refs->player), "");
  std::set<std::string> updateArea;
  for (const auto& entry : fs::directory_iterator(installation.package / "update"))
    updateArea.insert(entry.path().filename());
  EXPECT_EQ(updateArea, (std::set<std::string>{"previous", "swap.lock"}));

  const ProcessResult started = installation.Start();
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(started.out, NotPrepared("2.0"));
  EXPECT_EQ(started.err, "");
}

TEST_F(InstallUpdate, WithoutSha256SumsItSaysSoAndInstalls) {
  Installation installation;
  fs::remove(installation.downloads / "SHA256SUMS");
  const ProcessResult result = installation.Install({installation.archive.string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind("No SHA256SUMS lies beside the archive, so its checksum is not checked.\n", 0), 0u)
      << result.out;
  EXPECT_EQ(Differences(PackageEntries(installation.package), refs->newPackage), "");
}

// Each archive is refused before anything changes: the whole folder, the
// update area included, is as it was, and nothing lands outside it.
TEST_F(InstallUpdate, RefusesWhatIsNotAWholeSafePackageForThisMachineAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(Installation&)> make; // answers the archive to install
    const char* message;
  };
  const auto rebuilt = [](Installation& i, const std::function<void(const fs::path&)>& change,
                          const std::string& top = "brindlecast-2.0", bool withSums = true) {
    change(i.root / "v2");
    fs::remove_all(i.downloads);
    return MakeArchive(i.root / "v2", i.downloads, top, withSums);
  };
  const Case cases[] = {
      {"checksum differs",
       [](Installation& i) {
         WriteFile(i.downloads / "SHA256SUMS", std::string(64, '0') + "  " + i.archive.filename().string() + "\n");
         return i.archive;
       },
       "the archive does not match its checksum in SHA256SUMS: it is damaged or incomplete. Download it again."},
      {"SHA256SUMS of another file",
       [](Installation& i) {
         const fs::path renamed = i.downloads / "brindlecast-latest.tar.xz";
         fs::rename(i.archive, renamed);
         return renamed;
       },
       "SHA256SUMS beside the archive has no checksum for brindlecast-latest.tar.xz."},
      {"cut short",
       [](Installation& i) {
         fs::remove(i.downloads / "SHA256SUMS");
         fs::resize_file(i.archive, fs::file_size(i.archive) / 2);
         return i.archive;
       },
       "the archive is damaged or cut short (xz: "},
      {"not an archive",
       [](Installation& i) {
         fs::remove(i.downloads / "SHA256SUMS");
         WriteFile(i.archive, "<html>not found</html>\n");
         return i.archive;
       },
       "the archive is damaged or cut short (xz: "},
      {"no launcher",
       [&](Installation& i) { return rebuilt(i, [](const fs::path& v2) { fs::remove(v2 / "launcher"); }); },
       "this is not a Brindlecast package: it has no launcher or no builder/contract.json."},
      {"a launcher for another machine",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) { WriteFile(v2 / "launcher", "#!/bin/sh\necho hello\n", 0755); });
       },
       "this is not a Brindlecast package for this machine: its launcher is not an x86-64 Linux program."},
      {"a link that points out",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) { fs::create_symlink("../../../etc", v2 / "newtool" / "etc"); });
       },
       "the link \"brindlecast-2.0/newtool/etc\" points out of the package"},
      {"a name that climbs out",
       [](Installation& i) {
         fs::remove(i.downloads / "SHA256SUMS");
         WriteFile(i.root / "escape" / "x", "outside");
         RunOrFail("cd " + ShellWord(i.root.string()) +
                   " && tar -P --transform 's,^escape,brindlecast-2.0/../escape,' " + "-C . -cf - escape | xz -0 > " +
                   ShellWord(i.archive.string()));
         fs::remove_all(i.root / "escape");
         return i.archive;
       },
       "the name \"brindlecast-2.0/../escape\" climbs out or is not plain"},
      {"the player's saves",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) { WriteFile(v2 / "saves" / "memcard" / "slot1.ps2", "empty"); });
       },
       "the entry \"brindlecast-2.0/saves\" takes a name reserved for the player's data or the update"},
      {"two top folders",
       [](Installation& i) {
         fs::remove(i.downloads / "SHA256SUMS");
         WriteFile(i.root / "other" / "x", "x");
         RunOrFail("cd " + ShellWord(i.root.string()) + " && mv v2 brindlecast-2.0 && tar -cf - brindlecast-2.0 other" +
                   " | xz -0 > " + ShellWord(i.archive.string()));
         return i.archive;
       },
       "it holds more than one top folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    const fs::path archive = c.make(installation);
    const TreeSnapshot before = SnapshotTree(installation.package);
    const TreeSnapshot around = SnapshotTree(installation.root.parent_path(), {installation.root.filename()});
    const ProcessResult result = installation.Install({archive.string()});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Nothing was changed.\n"), std::string::npos) << result.err;
    EXPECT_EQ(Differences(SnapshotTree(installation.package), before), "");
    EXPECT_FALSE(fs::exists(installation.root / "escape"));
    EXPECT_FALSE(fs::exists(installation.package / "update" / "new"));
    EXPECT_EQ(Differences(SnapshotTree(installation.root.parent_path(), {installation.root.filename()}), around), "");
  }
}

// A running launcher holds the swap lock shared; the update waits for it to
// close rather than swapping under it.
TEST_F(InstallUpdate, RefusesWhileALauncherRuns) {
  Installation installation;
  const int lock = open((installation.package / "update" / "swap.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_SH | LOCK_NB), 0);
  const TreeSnapshot before = SnapshotTree(installation.package);
  const ProcessResult result = installation.Install({installation.archive.string()});
  close(lock);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("Brindlecast is running from this folder (it holds update/swap.lock). Close it, then run "
                            "install-update again. Nothing was changed.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(Differences(SnapshotTree(installation.package), before), "");
}

enum class Version { Old, New, Neither };

// A kill -9 at every step of the update, each followed by a launcher start:
// the start leaves exactly version 1 or exactly version 2, the player's data
// untouched and the update area idle, and the update run again then
// installs version 2.
TEST_F(InstallUpdate, AKillAtEveryStepLeavesOneVersionAfterTheNextStart) {
  Installation pristine;
  const auto copyOf = [&](const fs::path& to) {
    fs::copy(pristine.package, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  const auto install = [&](const fs::path& package, int killAt) {
    return testing_support::RunKilledAtStep({(package / "install-update").string(), pristine.archive.string()},
                                            pristine.root, killAt);
  };
  int steps = 0;
  {
    TempDir counted;
    copyOf(counted.path / "package");
    const testing_support::TracedRun full = install(counted.path / "package", 0);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    steps = full.steps;
  }
  ASSERT_GT(steps, 10);
  int toOld = 0, toNew = 0;
  // The last step always: a kill after the commit.
  std::vector<int> sweep;
  for (int step = 1; step < steps; step += kSweepStride) sweep.push_back(step);
  if (sweep.back() != steps - 1) sweep.push_back(steps - 1);
  const int tried = static_cast<int>(sweep.size());
  for (int step : sweep) {
    SCOPED_TRACE("killed at step " + std::to_string(step) + " of " + std::to_string(steps));
    TempDir temp;
    const fs::path package = fs::canonical(temp.path) / "package";
    copyOf(package);
    ASSERT_TRUE(install(package, step).killed);

    const ProcessResult started = testing_launcher::RunLauncher(
        package / "launcher", {"--version"}, testing_launcher::LauncherOptions(package, temp.path / "record"));
    Version version = Version::Neither;
    const TreeSnapshot entries = PackageEntries(package);
    if (entries == refs->oldPackage) version = Version::Old;
    if (entries == refs->newPackage) version = Version::New;
    ASSERT_NE(version, Version::Neither) << "a mix of versions; the start ended with " << started.exitCode << ": "
                                         << started.out << started.err << "against version 1:\n"
                                         << Differences(entries, refs->oldPackage) << "against version 2:\n"
                                         << Differences(entries, refs->newPackage);
    ++(version == Version::Old ? toOld : toNew);
    EXPECT_EQ(started.exitCode, 0) << started.err;
    EXPECT_EQ(started.out, NotPrepared(version == Version::Old ? "1.0" : "2.0"));
    // Once the new launcher is in place, rolling back restores the old one,
    // which the start then hands over to.
    const std::string rolledBack = "Brindlecast: an interrupted update was rolled back\n";
    EXPECT_TRUE(started.err == "" || started.err == "Brindlecast: an interrupted update was completed\n" ||
                started.err == rolledBack ||
                started.err == rolledBack + "Brindlecast: starting " + (package / "launcher").string() + "\n")
        << started.err;
    if (version == Version::New) {
      EXPECT_EQ(Differences(SnapshotTree(package / "update" / "previous"), refs->kept), "");
    }
    EXPECT_EQ(Differences(PlayerData(package), refs->player), "");
    EXPECT_FALSE(fs::exists(package / "update" / "swap.journal"));
    EXPECT_FALSE(fs::exists(package / "update" / "swap.done"));

    const testing_support::TracedRun again = install(package, 0);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(Differences(PackageEntries(package), refs->newPackage), "");
    EXPECT_EQ(Differences(PlayerData(package), refs->player), "");
  }
  std::printf("install-update killed at %d of its %d steps (every %d): %d starts found version 1, %d version 2\n",
              tried, steps - 1, kSweepStride, toOld, toNew);
  EXPECT_GT(toOld, 0);
  EXPECT_GT(toNew, 0);
}

} // namespace
