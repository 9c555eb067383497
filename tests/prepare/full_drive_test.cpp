// A drive the player has filled up, the package, its data and HOME on it:
// ext4 in a small image, mounted on a loop device in a mount namespace of
// each run's own, so that nothing stays mounted when a run ends. The data
// stays where it is; a ready start needs no free space, and a start that
// must prepare says that the drive is full.
#include "core/exit_codes.h"
#include "prepare/prepare_fixture.h"

#include <unistd.h>

namespace {

using namespace testing_prepare;

class FullDrive : public PrepareTest {
protected:
  fs::path image = scratch.path / "drive.img";
  fs::path mount = scratch.path / "drive";
  // The package and HOME as the runs see them, on the mounted drive.
  fs::path drivePackage = mount / "pkg";
  fs::path driveHome = mount / "home";

  void SetUp() override {
    PrepareTest::SetUp();
    ASSERT_EQ(geteuid(), 0u) << "this test needs root, to mount a file system on a loop device";
    fs::create_directories(mount);
    std::ofstream(image).close();
    fs::resize_file(image, 64 << 20);
    const ProcessResult made = testing_support::RunProcess({"mkfs.ext4", "-q", "-F", "-m", "0", image});
    ASSERT_EQ(made.exitCode, 0) << "could not make an ext4 file system: " << made.err;
  }

  // Runs a shell script with the drive mounted at mount ("$1").
  ProcessResult OnTheDrive(const std::string& script, const ProcessOptions& options = {}) {
    const std::string mounted = "mount -t ext4 -o loop \"$0\" \"$1\" || exit 99; " + script;
    const ProcessResult result = testing_support::RunProcess(
        {"unshare", "-m", "--propagation", "private", "sh", "-c", mounted, image, mount}, options);
    EXPECT_NE(result.exitCode, 99) << "this test needs a loop device, to mount the drive: " << result.err;
    return result;
  }

  // The package as it stands in the scratch folder, copied onto the drive,
  // and the drive filled to its last block.
  void FillDriveWithPackage() {
    // One large file, then small ones for the blocks its last write left.
    // Each count is taken after a sync: until the writes are allocated, the
    // file system holds back blocks for them that it may then give back.
    const std::string fill = "mkdir \"$1/filler\" && head -c 1G /dev/zero > \"$1/filler/big\" 2>/dev/null; "
                             "sync -f \"$1\"; i=0; "
                             "while [ \"$(stat -f -c %a \"$1\")\" != 0 ] && [ $i -lt 4096 ]; do "
                             "head -c 1024 /dev/zero > \"$1/filler/$i\" 2>/dev/null; sync -f \"$1\"; i=$((i + 1)); "
                             "done; stat -f -c %a \"$1\"";
    const ProcessResult filled =
        OnTheDrive("rm -rf \"$1/pkg\" \"$1/home\" \"$1/filler\" && cp -a " + ShellWord(package.string()) +
                   " \"$1/pkg\" && mkdir \"$1/home\" && " + fill);
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
    ASSERT_EQ(filled.out, "0\n") << "the drive is not full";
  }

  ProcessResult Launch(const Args& arguments) {
    ProcessOptions options = Console();
    options.workingDir.clear();
    options.envEdit["HOME"] = driveHome.string();
    std::string command = "cd \"$1/pkg\" && exec \"$1/pkg/launcher\"";
    for (const std::string& argument : arguments) command += " " + ShellWord(argument);
    return OnTheDrive(command, options);
  }

  // What is on the drive under HOME, listed after a run.
  std::string HomeOnTheDrive() { return OnTheDrive("cd \"$1/home\" && find . -mindepth 1").out; }
};

TEST_F(FullDrive, TheDataStaysAndOnlyAPreparationIsRefused) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  const fs::path driveCache = drivePackage / "data" / "game-cache";
  const std::string needsRoom = "Brindlecast: There is not enough free space to prepare the game.\n\n";

  // Nothing prepared yet, just extracted: the package folder is the new
  // data folder all the same (no update can be under way in a package
  // without its lock), and the game cache cannot be made there.
  FillDriveWithPackage();
  ProcessResult first = Launch({"--iso", iso.string()});
  EXPECT_EQ(first.exitCode, ExitNoFreeSpace) << first.err;
  EXPECT_EQ(first.err, needsRoom + "The drive that holds\n" + driveCache.string() +
                           "\nis full. Free up about 700 MB on it and open Brindlecast again.\n");
  EXPECT_EQ(HomeOnTheDrive(), "");

  // Prepared, with saves, started before (so that it has its update lock),
  // then filled: the ready start plays, from the package folder, and
  // writes nowhere else.
  InstallGame(gameCache);
  WriteFile(package / "update" / "swap.lock", "");
  WriteFile(package / "saves" / "memcard" / "slot1.ps2", "30 hours");
  FillDriveWithPackage();
  const ProcessResult ready = Launch({});
  EXPECT_EQ(ready.exitCode, 42) << ready.err;
  EXPECT_EQ(ReadRecord(gameRecord).args,
            (Args{(driveCache / "builds" / "b1" / "game").string(), "--data-dir", drivePackage.string()}));
  EXPECT_EQ(HomeOnTheDrive(), "");

  // A start that must build again is told how much room to make, where.
  fs::remove(gameRecord);
  const ProcessResult rebuild = Launch({"--rebuild", "--iso", iso.string()});
  EXPECT_EQ(rebuild.exitCode, ExitNoFreeSpace) << rebuild.err;
  EXPECT_EQ(rebuild.err, needsRoom + "Free up about 700 MB more on the drive that holds\n" + driveCache.string() +
                             "\nand open Brindlecast again.\n");
  EXPECT_FALSE(fs::exists(gameRecord));
  EXPECT_EQ(HomeOnTheDrive(), "");
}

} // namespace
