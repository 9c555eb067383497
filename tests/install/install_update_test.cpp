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
#include <sys/mount.h>
#include <sys/stat.h>

#include <sched.h>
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
// older update kept, and version 2's archive in root/Downloads. install-update
// runs with a PATH of the test's own: root/bin, which holds the system's tar,
// xz and sha256sum and whatever stand-ins a test puts there.
struct Installation {
  TempDir temp;
  fs::path root = fs::canonical(temp.path);
  fs::path package = root / "package";
  fs::path downloads = root / "Downloads";
  fs::path bin = root / "bin";
  fs::path archive;

  Installation() {
    WriteVersion(package, "1.0");
    WritePlayerData(package);
    WriteFile(package / "update" / "previous" / "launcher", "version 0.9");
    WriteFile(package / "update" / "swap.lock", "");
    WriteVersion(root / "v2", "2.0");
    archive = MakeArchive(root / "v2", downloads);
    fs::create_directories(bin);
    for (const char* tool : {"tar", "xz", "sha256sum"}) {
      const fs::path found = SystemTool(tool);
      EXPECT_FALSE(found.empty()) << tool << " is not installed: install-update runs it, so this test needs it";
      if (!found.empty()) fs::create_symlink(found, bin / tool);
    }
  }
  static fs::path SystemTool(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin"})
      if (access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
    return {};
  }
  // A player's session: HOME, the test's PATH, no display.
  testing_support::ProcessOptions Options(const fs::path& workingDir = {}) const {
    testing_support::ProcessOptions options;
    options.workingDir = workingDir.empty() ? package : workingDir;
    options.clearEnv = true;
    options.envEdit = {{"PATH", bin.string()}, {"HOME", root.string()}, {"LANG", "C.UTF-8"}};
    return options;
  }
  ProcessResult Install(const std::vector<std::string>& arguments, const fs::path& workingDir = {}) const {
    return Install(arguments, Options(workingDir));
  }
  ProcessResult Install(const std::vector<std::string>& arguments,
                        const testing_support::ProcessOptions& options) const {
    std::vector<std::string> argv = {(package / "install-update").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, options);
  }
  // Only what install-update itself leaves in the update area besides the
  // lock and the kept version: nothing.
  std::set<std::string> UpdateArea() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(package / "update")) names.insert(entry.path().filename());
    return names;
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
  EXPECT_EQ(installation.UpdateArea(), (std::set<std::string>{"previous", "swap.lock"}));

  const ProcessResult started = installation.Start();
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(started.out, NotPrepared("2.0"));
  EXPECT_EQ(started.err, "");
}

// An older release's launcher does all its work alone and names no
// preparing program: its package holds none and installs as before, so
// that a player can go back to it. The built preparing program, a whole
// launcher by itself (though one that looks for its package a floor up),
// stands in for that launcher.
TEST_F(InstallUpdate, AnOlderPackageWhoseLauncherWorksAloneInstallsWithoutAPreparingProgram) {
  Installation installation;
  const fs::path v2 = installation.root / "v2";
  fs::copy_file(v2 / "lib" / "brindlecast-prepare", v2 / "launcher", fs::copy_options::overwrite_existing);
  fs::remove_all(v2 / "lib");
  fs::remove_all(installation.downloads);
  const fs::path archive = MakeArchive(v2, installation.downloads);
  // The installed lib/ and oldtool are not in it, so they stay.
  TreeSnapshot expected = SnapshotTree(v2), kept = refs->kept;
  for (const auto& [path, entry] : refs->oldPackage)
    if (path == "oldtool" || path == "lib" || path.starts_with("lib/")) expected[path] = entry;
  std::erase_if(kept, [](const auto& item) { return item.first == "lib" || item.first.starts_with("lib/"); });

  const ProcessResult result = installation.Install({archive.string()});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(kInstalled), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Differences(PackageEntries(installation.package), expected), "");
  EXPECT_EQ(Differences(SnapshotTree(installation.package / "update" / "previous"), kept), "");
  EXPECT_EQ(Differences(PlayerData(installation.package), refs->player), "");
}

// The archive's own checksum file is read first, so that one downloaded
// beside the SHA256SUMS of an older release (or another build) still
// installs; a SHA256SUMS that does not list the archive is only noted.
TEST_F(InstallUpdate, ChecksumFilesBesideTheArchive) {
  const std::string name = "brindlecast-2.0-linux-x86_64.tar.xz";
  const std::string zeros = std::string(64, '0');
  const struct {
    const char* name;
    std::function<void(const Installation&)> arrange;
    int exitCode;
    std::string said;
  } cases[] = {
      {"its own .sha256 beside a SHA256SUMS that says otherwise",
       [&](const Installation& i) {
         fs::copy_file(i.downloads / "SHA256SUMS", i.downloads / (name + ".sha256"));
         WriteFile(i.downloads / "SHA256SUMS", zeros + "  " + name + "\n");
       },
       0, "The archive matches its checksum in " + name + ".sha256.\n"},
      {"its own .sha256 with another sum",
       [&](const Installation& i) { WriteFile(i.downloads / (name + ".sha256"), zeros + " *" + name + "\n"); }, 1,
       "the archive does not match its checksum in " + name +
           ".sha256: it is damaged or incomplete. Download it again."},
      {"the SHA256SUMS of another release",
       [&](const Installation& i) {
         WriteFile(i.downloads / "SHA256SUMS", zeros + "  brindlecast-1.0-linux-x86_64.tar.xz\n");
       },
       0,
       "SHA256SUMS beside the archive does not list " + name +
           " (it belongs to another release), so the archive's checksum is not checked.\n"},
      {"its own .sha256 that names another archive, and no SHA256SUMS",
       [&](const Installation& i) {
         WriteFile(i.downloads / (name + ".sha256"), zeros + "  brindlecast-1.0-linux-x86_64.tar.xz\n");
         fs::remove(i.downloads / "SHA256SUMS");
       },
       0,
       name + ".sha256 beside the archive gives no checksum for " + name +
           ".\nNo SHA256SUMS lies beside it either, so the archive's checksum is not checked.\n"},
      {"no checksum file", [](const Installation& i) { fs::remove(i.downloads / "SHA256SUMS"); }, 0,
       "No checksum file (" + name +
           ".sha256 or SHA256SUMS) lies beside the archive, so its checksum is not "
           "checked.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    c.arrange(installation);
    const ProcessResult result = installation.Install({installation.archive.string()});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.said), std::string::npos) << result.out << result.err;
    EXPECT_EQ(Differences(PackageEntries(installation.package), c.exitCode == 0 ? refs->newPackage : refs->oldPackage),
              "");
  }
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
  const char* const kIncomplete = "this is not a Brindlecast package: it has no launcher or no builder/contract.json.";
  const char* const kNotTheProgram = "this is not a whole Brindlecast package: its launcher needs the program "
                                     "lib/brindlecast-prepare, and the archive holds something else under that name.";
  const char* const kNotRunnable =
      "this is not a Brindlecast package for this machine: its lib/brindlecast-prepare is not an x86-64 Linux "
      "program.";
  const Case cases[] = {
      {"checksum differs",
       [](Installation& i) {
         WriteFile(i.downloads / "SHA256SUMS", std::string(64, '0') + "  " + i.archive.filename().string() + "\n");
         return i.archive;
       },
       "the archive does not match its checksum in SHA256SUMS: it is damaged or incomplete. Download it again."},
      {"a FIFO under the archive's name",
       [](Installation& i) {
         fs::remove(i.archive);
         EXPECT_EQ(mkfifo(i.archive.c_str(), 0644), 0);
         return i.archive;
       },
       "brindlecast-2.0-linux-x86_64.tar.xz is not a file."},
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
       kIncomplete},
      // The built launcher hands over to its preparing program, so its
      // package must hold that program, whole and runnable here.
      {"no preparing program",
       [&](Installation& i) { return rebuilt(i, [](const fs::path& v2) { fs::remove_all(v2 / "lib"); }); },
       "this is not a whole Brindlecast package: its launcher needs lib/brindlecast-prepare, which the archive "
       "does not hold."},
      {"a folder as the preparing program",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) {
           fs::remove(v2 / "lib" / "brindlecast-prepare");
           fs::create_directories(v2 / "lib" / "brindlecast-prepare");
         });
       },
       kNotTheProgram},
      {"a link as the preparing program",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) {
           fs::remove(v2 / "lib" / "brindlecast-prepare");
           fs::create_symlink("../launcher", v2 / "lib" / "brindlecast-prepare");
         });
       },
       kNotTheProgram},
      {"a preparing program its owner may not run",
       [&](Installation& i) {
         return rebuilt(
             i, [](const fs::path& v2) { fs::permissions(v2 / "lib" / "brindlecast-prepare", fs::perms(0644)); });
       },
       kNotRunnable},
      {"a preparing program cut short",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) {
           const fs::path program = v2 / "lib" / "brindlecast-prepare";
           fs::resize_file(program, fs::file_size(program) / 2);
         });
       },
       kNotRunnable},
      {"a launcher for another machine",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) { WriteFile(v2 / "launcher", "#!/bin/sh\necho hello\n", 0755); });
       },
       "this is not a Brindlecast package for this machine: its launcher is not an x86-64 Linux program."},
      {"a preparing program for another machine",
       [&](Installation& i) {
         return rebuilt(i, [](const fs::path& v2) {
           WriteFile(v2 / "lib" / "brindlecast-prepare", "#!/bin/sh\necho hello\n", 0755);
         });
       },
       kNotRunnable},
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
      {"a link through another link",
       [](Installation& i) {
         // In name order, s comes first: t, through s, would be the folder
         // above the package.
         fs::create_symlink(".", i.root / "v2" / "s");
         fs::create_symlink("s/..", i.root / "v2" / "t");
         fs::remove_all(i.downloads);
         fs::create_directories(i.downloads);
         RunOrFail("tar --sort=name --format=gnu --transform 's,^\\.,brindlecast-2.0,S' -C " +
                   ShellWord((i.root / "v2").string()) + " -cf - . | xz -0 > " + ShellWord(i.archive.string()));
         return i.archive;
       },
       "the link \"brindlecast-2.0/t\" points through the link \"brindlecast-2.0/s\""},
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

// A running launcher holds the swap lock shared, another update holds it
// exclusively; the update waits for either rather than swapping under it,
// and says which one it met.
TEST_F(InstallUpdate, RefusesWhileALauncherRunsOrAnotherUpdateIsUnderWay) {
  const std::string anotherUpdate =
      "another update of this folder is under way (another install-update, or the game installing one, holds "
      "update/swap.lock). Let it finish, then run install-update again if it is still needed. Nothing was "
      "changed.\n";
  const struct {
    const char* name;
    int lockMode;
    bool midSwap; // its journal is on disk
    std::string message;
  } cases[] = {
      {"a launcher", LOCK_SH, false,
       "Brindlecast is running from this folder (it holds update/swap.lock). Close it, then run install-update "
       "again. Nothing was changed.\n"},
      {"another update unpacking", LOCK_EX, false, anotherUpdate},
      {"another update swapping", LOCK_EX, true, anotherUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    const int lock = open((installation.package / "update" / "swap.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, c.lockMode | LOCK_NB), 0);
    if (c.midSwap) WriteFile(installation.package / "update" / "swap.journal", "1 README.txt\n");
    const TreeSnapshot before = SnapshotTree(installation.package);
    const ProcessResult result = installation.Install({installation.archive.string()});
    close(lock);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(Differences(SnapshotTree(installation.package), before), "");
  }
}

// A package folder the player may not write: the player who owns it is
// told that it is read-only and how to make it writable; another player,
// to run install-update as its owner. Run as an unprivileged user, since
// root writes anyway.
TEST_F(InstallUpdate, AFolderThatCannotBeWrittenIsNamedWithTheWayOut) {
  const struct {
    const char* name;
    unsigned owner;
    std::string message;
  } cases[] = {
      {"the player's own", testing_support::kUnprivilegedUid,
       "the folder PACKAGE is read-only: make it writable (in a terminal: chmod -R u+w PACKAGE), then run "
       "install-update again. Nothing was changed.\n"},
      {"another user's", 0,
       "PACKAGE cannot be written (Permission denied): run install-update as the user who owns it. Nothing was "
       "changed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    fs::remove_all(installation.package / "update");
    for (const auto& entry : fs::recursive_directory_iterator(installation.package))
      ASSERT_EQ(lchown(entry.path().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chown(installation.package.c_str(), c.owner, c.owner), 0);
    RunOrFail("chmod -R a-w " + ShellWord(installation.package.string()));
    testing_support::ProcessOptions options = installation.Options();
    options.runAsUid = testing_support::kUnprivilegedUid;
    const TreeSnapshot before = SnapshotTree(installation.package);
    const ProcessResult result = installation.Install({installation.archive.string()}, options);
    std::string message = c.message;
    for (std::size_t at; (at = message.find("PACKAGE")) != std::string::npos;)
      message.replace(at, 7, installation.package.string());
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("install-update: " + message), std::string::npos) << result.err;
    EXPECT_EQ(Differences(SnapshotTree(installation.package), before), "");
    RunOrFail("chmod -R u+w " + ShellWord(installation.package.string()));
  }
}

// A stop asked for while the archive is unpacked is taken once the unpacking
// ends: the unpacked files go, nothing else changed, and the run ends as the
// signal ends it. Here tar is held before it starts until the signal was
// sent.
TEST_F(InstallUpdate, AStopDuringTheUnpackingTakesTheUnpackedFilesAway) {
  Installation installation;
  const fs::path ready = installation.root / "tar-started", go = installation.root / "tar-go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  fs::remove(installation.bin / "tar");
  WriteFile(installation.bin / "tar",
            "#!/bin/sh\n: > " + ShellWord(ready.string()) + "\nread -r _ < " + ShellWord(go.string()) + "\nexec " +
                ShellWord(Installation::SystemTool("tar").string()) + " \"$@\"\n",
            0755);
  const std::string script = "\"$1\" \"$2\" & pid=$!\n"
                             "while [ ! -e \"$3\" ]; do \"$5\" 0.01; done\n"
                             "kill -TERM $pid\n"
                             "echo go > \"$4\"\n"
                             "wait $pid\n"
                             "echo \"status $?\"\n";
  const TreeSnapshot before = SnapshotTree(installation.package);
  const ProcessResult result = RunProcess(
      {"/bin/sh", "-c", script, "sh", (installation.package / "install-update").string(), installation.archive.string(),
       ready.string(), go.string(), Installation::SystemTool("sleep").string()},
      installation.Options());
  EXPECT_NE(result.out.find("status 143\n"), std::string::npos) << result.out << result.err;
  EXPECT_NE(result.err.find("install-update: stopped before anything was changed.\n"), std::string::npos) << result.err;
  EXPECT_EQ(Differences(SnapshotTree(installation.package), before), "");
}

// A package on a small file system: an archive that unpacks to more than the
// free space is refused before it fills the disk, with the figures, whether
// xz's index gives its size at once or the members' declared sizes add up
// to it while it is read.
TEST_F(InstallUpdate, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeItFillsTheDisk) {
  // A private mount namespace keeps the small file system to this test.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "this test needs root, to mount a small file system of its own";
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const struct {
    const char* name;
    bool xzLists;
  } cases[] = {{"xz gives the unpacked size", true}, {"an xz that cannot list the archive", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    const fs::path small = installation.root / "small";
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=40m"), 0);
    const fs::path package = small / "package";
    fs::copy(installation.package, package, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // 64 MB of zeros, a few kilobytes once compressed.
    RunOrFail("truncate -s 64M " + ShellWord((installation.root / "v2" / "newtool" / "zeros").string()));
    fs::remove_all(installation.downloads);
    const fs::path archive = MakeArchive(installation.root / "v2", installation.downloads);
    // xz records how it is asked; it fails to list when the case says so.
    const fs::path asked = installation.root / "xz-asked";
    fs::remove(installation.bin / "xz");
    WriteFile(installation.bin / "xz",
              "#!/bin/sh\necho \"$1\" >> " + ShellWord(asked.string()) + "\n" +
                  (c.xzLists ? "" : "[ \"$1\" = --robot ] && exit 1\n") + "exec " +
                  ShellWord(Installation::SystemTool("xz").string()) + " \"$@\"\n",
              0755);
    const TreeSnapshot before = SnapshotTree(package);
    const ProcessResult result =
        RunProcess({(package / "install-update").string(), archive.string()}, installation.Options(installation.root));
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("brindlecast-2.0-linux-x86_64.tar.xz: there is not enough free space for it in " +
                              package.string() + ": the new version needs about "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" MB are free. Free some space, then run install-update again. Nothing was changed.\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Differences(SnapshotTree(package), before), "");
    // Told by the index, nothing is decompressed at all.
    EXPECT_EQ(ReadFile(asked), c.xzLists ? "--robot\n" : "--robot\n--decompress\n");
    umount2(small.c_str(), MNT_DETACH);
  }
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
    // What the update left besides is gone by the start after the repair.
    testing_launcher::RunLauncher(package / "launcher", {"--version"},
                                  testing_launcher::LauncherOptions(package, temp.path / "record"));
    for (const char* left : {"new", "install-update.staging", "swap.journal.tmp", "swap.done.tmp"})
      EXPECT_FALSE(fs::exists(package / "update" / left)) << left;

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

// install-update opened from a file manager: no terminal (here, pipes) and
// no archive named. The desktop's dialog programs are stand-ins in the
// test's own bin folder: each call's arguments are recorded, one a line, and
// a question is answered as the case says.
struct DesktopRun {
  ProcessResult result;
  std::string calls; // every dialog's arguments, "--" after each
};

void WriteDialog(const fs::path& program, const fs::path& record, int answer) {
  WriteFile(program,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                ShellWord(record.string()) + "\necho -- >> " + ShellWord(record.string()) +
                "\ncase \"$*\" in *--question*|*--yesno*) exit " + std::to_string(answer) + ";; esac\nexit 0\n",
            0755);
}

DesktopRun RunFromDesktop(const Installation& installation, testing_support::ProcessOptions options) {
  options.envEdit["DISPLAY"] = ":7";
  DesktopRun run;
  run.result = installation.Install({}, options);
  run.calls = ReadFile(installation.root / "dialogs");
  return run;
}

std::string Question(const std::string& program, const std::string& text) {
  return program == "kdialog" ? "--title\nBrindlecast\n--yesno\n" + text + "\n--\n"
                              : "--question\n--title\nBrindlecast\n--no-markup\n--text\n" + text + "\n--\n";
}

std::string Message(const std::string& program, bool error, const std::string& text) {
  return program == "kdialog"
             ? "--title\nBrindlecast\n" + std::string(error ? "--error" : "--msgbox") + "\n" + text + "\n--\n"
             : std::string(error ? "--error" : "--info") + "\n--title\nBrindlecast\n--no-markup\n--text\n" + text +
                   "\n--\n";
}

TEST_F(InstallUpdate, FromTheDesktopItFindsTheNewestReleaseAsksAndTellsTheOutcome) {
  const std::string name = "brindlecast-2.0-linux-x86_64.tar.xz";
  const struct {
    const char* name;
    const char* program; // the dialog program there is (kdialog wins over zenity)
    int answer;
    std::function<void(Installation&)> arrange;
    int exitCode;
    std::function<std::string(const Installation&)> calls;
  } cases[] = {
      {"zenity, yes, the archive in Downloads with its .sha256", "zenity", 0,
       [&](Installation& i) { fs::rename(i.downloads / "SHA256SUMS", i.downloads / (name + ".sha256")); }, 0,
       [&](const Installation& i) {
         return Question("zenity", "Install Brindlecast 2.0 over 1.0?") +
                Message("zenity", false,
                        kInstalled +
                            " Start Brindlecast as usual: it first prepares the game for the new version, keeping your "
                            "saves and settings. What install-update did is in " +
                            (i.package / "update" / "install-update.log").string() + ".");
       }},
      {"kdialog, no", "kdialog", 1, [](Installation&) {}, 1,
       [](const Installation&) { return Question("kdialog", "Install Brindlecast 2.0 over 1.0?"); }},
      {"the newest version of those with a checksum file", "zenity", 1,
       [&](Installation& i) {
         for (const char* version : {"10.0", "9.1"}) {
           const std::string other = "brindlecast-" + std::string(version) + "-linux-x86_64.tar.xz";
           fs::copy_file(i.archive, i.downloads / other);
           RunOrFail("cd " + ShellWord(i.downloads.string()) + " && sha256sum " + other + " > " + other + ".sha256");
         }
         fs::copy_file(i.archive, i.package / "brindlecast-11.0-linux-x86_64.tar.xz");
         fs::copy_file(i.archive, i.package / "brindlecast-2.0-linux-x86_64-debug.tar.xz");
       },
       1, [](const Installation&) { return Question("zenity", "Install Brindlecast 10.0 over 1.0?"); }},
      {"the Downloads folder of user-dirs.dirs", "zenity", 1,
       [](Installation& i) {
         fs::rename(i.downloads, i.root / "Fetched");
         WriteFile(i.root / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                          "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
       },
       1, [](const Installation&) { return Question("zenity", "Install Brindlecast 2.0 over 1.0?"); }},
      {"nothing to install", "kdialog", 0, [](Installation& i) { fs::remove(i.downloads / "SHA256SUMS"); }, 1,
       [](const Installation& i) {
         return Message(
             "kdialog", true,
             "Brindlecast was not updated: no Brindlecast release archive was found to install. install-update looked in " +
                 i.package.string() + " and in " + i.downloads.string() +
                 " for brindlecast-<version>-linux-x86_64.tar.xz with its checksum file beside it (the "
                 "archive's name with .sha256, or SHA256SUMS). Download both into your Downloads folder, "
                 "then open install-update again. What install-update did is in " +
                 (i.package / "update" / "install-update.log").string() + ".");
       }},
      {"an archive that does not match its checksum", "zenity", 0,
       [&](Installation& i) { WriteFile(i.downloads / "SHA256SUMS", std::string(64, '0') + "  " + name + "\n"); }, 1,
       [&](const Installation& i) {
         return Question("zenity", "Install Brindlecast 2.0 over 1.0?") +
                Message("zenity", true,
                        "Brindlecast was not updated: " + name +
                            ": the archive does not match its checksum in SHA256SUMS: it is damaged or incomplete. "
                            "Download it again. Nothing was changed. What install-update did is in " +
                            (i.package / "update" / "install-update.log").string() + ".");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    c.arrange(installation);
    WriteDialog(installation.bin / "zenity", installation.root / "dialogs", c.answer);
    if (std::string(c.program) == "kdialog")
      WriteDialog(installation.bin / "kdialog", installation.root / "dialogs", c.answer);
    const TreeSnapshot before = PackageEntries(installation.package);
    const DesktopRun run = RunFromDesktop(installation, installation.Options());
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.out << run.result.err;
    EXPECT_EQ(run.calls, c.calls(installation));
    EXPECT_EQ(Differences(PackageEntries(installation.package), c.exitCode == 0 ? refs->newPackage : before), "");
  }
}

// The log keeps what a terminal would have shown; a dialog program or a
// tool planted in the working folder (a file manager may start
// install-update in Downloads) is never taken from a relative entry of
// PATH; and with no
// dialog program, nothing can be shown, so the usage goes to standard error
// as in a terminal.
TEST_F(InstallUpdate, FromTheDesktopItKeepsALogAndRunsNoPlantedDialog) {
  Installation installation;
  WriteDialog(installation.bin / "zenity", installation.root / "dialogs", 0);
  WriteDialog(installation.downloads / "kdialog", installation.root / "planted", 0);
  WriteFile(installation.downloads / "xz",
            "#!/bin/sh\necho xz >> " + ShellWord((installation.root / "planted").string()) + "\n", 0755);
  testing_support::ProcessOptions options = installation.Options(installation.downloads);
  options.envEdit["PATH"] = ":.:" + installation.bin.string();
  const DesktopRun run = RunFromDesktop(installation, options);
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_FALSE(fs::exists(installation.root / "planted"));
  const std::string log = ReadFile(installation.package / "update" / "install-update.log");
  for (const std::string& line : {"Install Brindlecast 2.0 over 1.0? (" + installation.archive.string() + ")",
                                  std::string("The archive matches its checksum in SHA256SUMS."), kInstalled})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in the log:\n" << log;

  // A dialog program that cannot be started asked nothing, and the log
  // does not take that for the player's no.
  const TreeSnapshot before = PackageEntries(installation.package);
  WriteFile(installation.bin / "zenity", "#!/nonexistent/interpreter\n", 0755);
  const ProcessResult unasked = RunFromDesktop(installation, installation.Options()).result;
  EXPECT_EQ(unasked.exitCode, 1);
  const std::string notAsked =
      "install-update: the question could not be asked: " + (installation.bin / "zenity").string() +
      " could not be started, or ended before the player answered. Nothing was changed.\n";
  EXPECT_NE(unasked.err.find(notAsked), std::string::npos) << unasked.err;
  EXPECT_NE(ReadFile(installation.package / "update" / "install-update.log").find(notAsked.substr(16)),
            std::string::npos);
  EXPECT_EQ(Differences(PackageEntries(installation.package), before), "");

  fs::remove(installation.bin / "zenity");
  const ProcessResult unseen = RunFromDesktop(installation, installation.Options()).result;
  EXPECT_EQ(unseen.exitCode, 2);
  EXPECT_EQ(unseen.err.rfind("Usage: ./install-update ARCHIVE\n", 0), 0u) << unseen.err;
}
