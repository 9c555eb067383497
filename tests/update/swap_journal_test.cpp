// The journal format, the repair of each state of the update area, the swap
// lock shared with other launchers, and the pending-update test.
#include "update/swap_journal.h"
#include "package_tree.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <cerrno>

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_update::LauncherProgram;
using testing_update::SnapshotTree;
using testing_update::TreeSnapshot;

namespace {

TEST(SwapJournal, ParsesOnlyWholeValidLines) {
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(ParseSwapJournal("1 builder\n0 new tool.txt\n1 .hidden\n", entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].replaced);
  EXPECT_EQ(entries[0].name, "builder");
  EXPECT_FALSE(entries[1].replaced);
  EXPECT_EQ(entries[1].name, "new tool.txt");

  const std::string invalid[] = {
      "",
      "1 builder",
      "1 builder\n\n",
      "\n1 builder\n",
      "2 builder\n",
      "1builder\n",
      "1 \n",
      "1\n",
      "1 a\r\n",
      "11 a\n",
      " 1 a\n",
      "1 a/b\n",
      "1 data\n",
      "1 SAVES\n",
      "0 Disc\n",
      "1 update\n",
      "1 ..\n",
      "1 a.\n",
      "1 a \n",
      "1 a\\b\n",
      "1 c:d\n",
      std::string("1 a\0b\n", 6),
  };
  for (const std::string& text : invalid) EXPECT_FALSE(ParseSwapJournal(text, entries)) << text;
}

TEST(SwapJournal, ValidNames) {
  for (const char* name : {"builder", "launcher", "Brindlecast.desktop", ".config", "x", "datas", "saves2", "über"})
    EXPECT_TRUE(IsValidJournalName(name)) << name;
  const std::string refused[] = {
      "",
      ".",
      "..",
      "a.",
      "a ",
      "a/b",
      "a\\b",
      "a:b",
      "a\rb",
      "a\nb",
      std::string("a\0b", 3),
      "data",
      "Saves",
      "SCREENSHOTS",
      "build",
      "memcard",
      "MemCard-Backups",
      "update",
      "disc",
  };
  for (const std::string& name : refused) EXPECT_FALSE(IsValidJournalName(name)) << name;
}

// An installed package with its update area: R, U, P (kept old entries) and
// S (the new package's staging folder), a launcher named "launcher", and the
// player's data beside it.
class UpdateArea : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(previous);
    WriteFile(root / "launcher", LauncherProgram("v1"), 0755);
    WriteFile(root / "builder" / "contract.json", "builder v1");
    WriteFile(root / "saves" / "memcard" / "slot1", "a save");
  }

  void Journal(const std::string& text) { WriteFile(update / "swap.journal", text); }
  void Commit() { WriteFile(update / "swap.done", ""); }

  // Runs the repair and keeps what it wrote to standard error.
  RecoveryResult Recover() {
    ::testing::internal::CaptureStderr();
    RecoveryResult result = RecoverInterruptedUpdate(root, root / "launcher");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(LockIsFree()) << "the repair kept its lock";
    return result;
  }

  bool LockIsFree() {
    int fd = open((update / "swap.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  bool Idle() { return !fs::exists(update / "swap.journal") && !fs::exists(update / "swap.done"); }

  TempDir temp;
  fs::path root = temp.path / "Brindlecast";
  fs::path update = root / "update";
  fs::path previous = update / "previous";
  fs::path staging = update / "new" / "Brnd";
  std::string err;
};

TEST_F(UpdateArea, IdleTouchesNothing) {
  TreeSnapshot before = SnapshotTree(root);
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "");
  EXPECT_EQ(SnapshotTree(root), before);
  EXPECT_FALSE(fs::exists(update / "swap.lock"));
}

// What an update cut short before its swap left (the unpacked package, the
// temporary files of the journal and the mark) goes at a start with no swap
// under way, and stays while anyone holds the lock: a running launcher
// (shared) or an update that is still unpacking (exclusive).
TEST_F(UpdateArea, IdleTakesAwayWhatACutUpdateLeftOnlyWhenTheLockIsFree) {
  for (const int held : {LOCK_SH, LOCK_EX, 0}) {
    SCOPED_TRACE(held == LOCK_SH ? "a launcher runs" : held == LOCK_EX ? "an update runs" : "the lock is free");
    WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
    WriteFile(update / kInstallerStagingMark, "");
    WriteFile(update / "swap.journal.tmp", "0 newtool\n");
    WriteFile(update / "swap.done.tmp", "");
    const int lock = open((update / "swap.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    if (held) {
      ASSERT_EQ(flock(lock, held | LOCK_NB), 0);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RecoverInterruptedUpdate(root, root / "launcher"), RecoveryResult::Continue);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    close(lock);
    for (const char* left : {"new", kInstallerStagingMark, "swap.journal.tmp", "swap.done.tmp"})
      EXPECT_EQ(fs::exists(update / left), held != 0) << left;
    EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
    EXPECT_TRUE(Idle());
  }
}

// Any one of them alone is enough for the cleaning.
TEST_F(UpdateArea, IdleTakesAwayEachLeftoverFoundAlone) {
  for (const char* left : {kInstallerStagingMark, "swap.journal.tmp", "swap.done.tmp"}) {
    SCOPED_TRACE(left);
    WriteFile(update / left, "");
    EXPECT_EQ(Recover(), RecoveryResult::Continue);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(update / left));
  }
}

// The game fills update/new before it takes the lock to swap: a staging
// folder that install-update did not mark is not a leftover.
TEST_F(UpdateArea, IdleLeavesAStagingFolderTheInstallerDidNotMark) {
  WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
  WriteFile(update / "swap.done.tmp", "");
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(staging / "launcher"), LauncherProgram("v2"));
  EXPECT_FALSE(fs::exists(update / "swap.done.tmp"));
}

TEST_F(UpdateArea, CleaningRemovesTheCommitMarkSilently) {
  Commit();
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, SwappingRollsBack) {
  // Mid-swap: the old builder is kept, a new one and a new file are in place.
  WriteFile(previous / "builder" / "contract.json", "builder v1");
  WriteFile(previous / "builder" / "lib" / "old.js", "old");
  fs::remove_all(root / "builder");
  WriteFile(root / "builder" / "contract.json", "builder v2");
  WriteFile(root / "builder" / "lib" / "new.js", "new");
  WriteFile(root / "added.txt", "new file");
  WriteFile(previous / "README.txt", "readme v1"); // moved away, not yet replaced
  Journal("1 builder\n0 added.txt\n1 README.txt\n1 launcher\n0 not-yet-there\n");

  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "Brindlecast: an interrupted update was rolled back\n");
  EXPECT_EQ(ReadFile(root / "builder" / "contract.json"), "builder v1");
  EXPECT_EQ(ReadFile(root / "builder" / "lib" / "old.js"), "old");
  EXPECT_FALSE(fs::exists(root / "builder" / "lib" / "new.js"));
  EXPECT_FALSE(fs::exists(root / "added.txt"));
  EXPECT_EQ(ReadFile(root / "README.txt"), "readme v1");
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1")); // listed, never moved: left alone
  EXPECT_EQ(ReadFile(root / "saves" / "memcard" / "slot1"), "a save");
  EXPECT_TRUE(fs::is_empty(previous));
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, RollBackReplacesEntriesOfAnotherKind) {
  WriteFile(root / "tool" / "bin", "new tool is a folder");
  WriteFile(previous / "tool", "old tool was a file");
  WriteFile(root / "doc", "new doc is a file");
  WriteFile(previous / "doc" / "index", "old doc was a folder");
  Journal("1 tool\n1 doc\n");
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(ReadFile(root / "tool"), "old tool was a file");
  EXPECT_EQ(ReadFile(root / "doc" / "index"), "old doc was a folder");
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, RollBackOfTheLaunchersOwnFileRestartsIt) {
  // The game moved the launcher itself: the running launcher is the new one.
  fs::rename(root / "launcher", previous / "launcher");
  WriteFile(root / "launcher", LauncherProgram("v2"), 0755);
  Journal("1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Restart);
  EXPECT_EQ(err, "Brindlecast: an interrupted update was rolled back\n");
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
}

// Found before anything is changed: the new entry stays until the rollback
// can put everything back.
TEST_F(UpdateArea, RollBackFailsWhenAReplacedEntryIsGone) {
  fs::remove_all(root / "builder");
  WriteFile(root / "added.txt", "new file");
  Journal("0 added.txt\n1 builder\n");
  TreeSnapshot before = SnapshotTree(root);
  EXPECT_EQ(Recover(), RecoveryResult::Failed);
  EXPECT_EQ(err, "");
  TreeSnapshot after = SnapshotTree(root);
  after.erase("update/swap.lock");
  EXPECT_EQ(after, before);
}

// The journal was written with an empty update/previous; with that folder
// gone nothing kept can be lost, so the repair makes it again and finishes
// instead of failing at every start.
TEST_F(UpdateArea, RepairsWithoutTheKeptFolder) {
  const struct {
    const char* what;
    std::string journal;
    bool committed;
    RecoveryResult result;
    const char* message;
  } cases[] = {
      {"swapping", "1 builder\n0 added.txt\n1 launcher\n", false, RecoveryResult::Continue,
       "Brindlecast: an interrupted update was rolled back\n"},
      {"committed", "1 builder\n0 added.txt\n", true, RecoveryResult::Continue,
       "Brindlecast: an interrupted update was completed\n"},
      {"committed, the launcher still staged", "1 launcher\n", true, RecoveryResult::Restart,
       "Brindlecast: an interrupted update was completed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(root / "launcher", LauncherProgram("v1"), 0755);
    WriteFile(root / "added.txt", "new file");
    WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
    fs::remove_all(previous);
    Journal(c.journal);
    if (c.committed) Commit();

    EXPECT_EQ(Recover(), c.result);
    EXPECT_EQ(err, c.message);
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(fs::is_directory(previous));
    EXPECT_EQ(ReadFile(root / "builder" / "contract.json"), "builder v1");
    EXPECT_EQ(ReadFile(root / "saves" / "memcard" / "slot1"), "a save");
    EXPECT_EQ(fs::exists(root / "added.txt"), c.committed);
    if (c.result == RecoveryResult::Restart) {
      EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v2"));
      EXPECT_EQ(ReadFile(previous / "launcher"), LauncherProgram("v1"));
    } else {
      EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
    }
    // The next start finds nothing to do.
    EXPECT_EQ(Recover(), RecoveryResult::Continue);
    EXPECT_EQ(err, "");
  }
}

TEST_F(UpdateArea, AKeptFolderThatIsNoFolderChangesNothing) {
  fs::remove_all(previous);
  WriteFile(previous, "not a folder");
  WriteFile(root / "added.txt", "new file");
  Journal("0 added.txt\n");
  TreeSnapshot before = SnapshotTree(root);
  EXPECT_EQ(Recover(), RecoveryResult::Failed);
  TreeSnapshot after = SnapshotTree(root);
  after.erase("update/swap.lock");
  EXPECT_EQ(after, before);
}

TEST_F(UpdateArea, MalformedJournalChangesNothing) {
  WriteFile(previous / "builder" / "contract.json", "builder v0");
  WriteFile(root / "added.txt", "new file");
  TreeSnapshot before = SnapshotTree(root);
  for (const char* text : {"1 builder\n0 added.txt", "1 builder\n\n0 added.txt\n", "2 builder\n0 added.txt\n",
                           "1 builder\n0 SAVES\n", "1 builder\n0 data\n", "1 builder\n0 saves/memcard\n", ""}) {
    Journal(text);
    EXPECT_EQ(Recover(), RecoveryResult::Failed) << text;
    EXPECT_EQ(err, "");
    TreeSnapshot after = SnapshotTree(root);
    after.erase("update/swap.lock");
    after.erase("update/swap.journal");
    EXPECT_EQ(after, before) << text;
    fs::remove(update / "swap.lock");
  }
}

TEST_F(UpdateArea, CommittedCompletesTheLaunchersOwnSwap) {
  WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
  chmod((root / "launcher").c_str(), 0750);
  Commit();
  Journal("1 builder\n1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Restart);
  EXPECT_EQ(err, "Brindlecast: an interrupted update was completed\n");
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v2"));
  EXPECT_EQ(ReadFile(previous / "launcher"), LauncherProgram("v1"));
  EXPECT_EQ(fs::status(previous / "launcher").permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(staging / "launcher"));
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, CommittedKeepsAnOldLauncherAlreadyKept) {
  WriteFile(previous / "launcher", LauncherProgram("v1, kept by the game"), 0755);
  WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
  Commit();
  Journal("1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Restart);
  EXPECT_EQ(ReadFile(previous / "launcher"), LauncherProgram("v1, kept by the game"));
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v2"));
}

// A staged launcher that could not run is never moved over the running
// one: the whole committed swap is rolled back to the version that runs,
// the staged file left where it is.
TEST_F(UpdateArea, CommittedRollsBackForAStagedLauncherThatCannotRun) {
  const std::string program = LauncherProgram("v2");
  std::string otherMachine = program;
  otherMachine[18] = static_cast<char>(183); // e_machine: EM_AARCH64
  std::string otherClass = program;
  otherClass[4] = 1; // EI_CLASS: ELFCLASS32
  const struct {
    const char* what;
    std::string bytes;
    unsigned mode;
  } cases[] = {
      {"empty", "", 0755},
      {"cut short by half", program.substr(0, program.size() / 2), 0755},
      {"cut short by a byte", program.substr(0, program.size() - sizeof "\nlauncher v2\n" - 1), 0755},
      {"not executable", program, 0644},
      {"a script", "#!/bin/sh\nexit 0\n", 0755},
      {"a program for another machine", otherMachine, 0755},
      {"a 32-bit program", otherClass, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(previous);
    WriteFile(previous / "builder" / "contract.json", "builder v1");
    WriteFile(root / "builder" / "contract.json", "builder v2");
    WriteFile(root / "added.txt", "new file");
    WriteFile(staging / "launcher", c.bytes, c.mode);
    Journal("1 builder\n0 added.txt\n1 launcher\n");
    Commit();
    EXPECT_EQ(Recover(), RecoveryResult::Continue);
    EXPECT_EQ(err, "Brindlecast: an interrupted update was rolled back\n");
    EXPECT_TRUE(Idle());
    EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
    EXPECT_EQ(ReadFile(root / "builder" / "contract.json"), "builder v1");
    EXPECT_FALSE(fs::exists(root / "added.txt"));
    EXPECT_EQ(ReadFile(staging / "launcher"), c.bytes);
    EXPECT_EQ(ReadFile(root / "saves" / "memcard" / "slot1"), "a save");
  }
}

// A kept old launcher that is empty is no fallback: it is copied again
// from the running one before the new one takes its place.
TEST_F(UpdateArea, CommittedCopiesAgainAKeptLauncherThatIsEmpty) {
  WriteFile(previous / "launcher", "", 0755);
  WriteFile(staging / "launcher", LauncherProgram("v2"), 0755);
  Commit();
  Journal("1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Restart);
  EXPECT_EQ(ReadFile(previous / "launcher"), LauncherProgram("v1"));
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v2"));
}

// A launcher moved into place that cannot run (emptied by a power cut before
// its bytes were on disk) gives way to the old one kept in update/previous;
// without a kept one that runs, the repair fails and changes nothing.
TEST_F(UpdateArea, CommittedWithAnEmptyLauncherInPlaceRollsBackToTheKeptOne) {
  for (const bool keptRuns : {true, false}) {
    SCOPED_TRACE(keptRuns ? "the kept launcher runs" : "the kept launcher is empty too");
    fs::create_directories(staging);
    WriteFile(previous / "launcher", keptRuns ? LauncherProgram("v1") : "", 0755);
    WriteFile(root / "launcher", "", 0755);
    Commit();
    Journal("1 launcher\n");
    if (keptRuns) {
      EXPECT_EQ(Recover(), RecoveryResult::Restart);
      EXPECT_EQ(err, "Brindlecast: an interrupted update was rolled back\n");
      EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
      EXPECT_TRUE(Idle());
    } else {
      TreeSnapshot before = SnapshotTree(root);
      EXPECT_EQ(Recover(), RecoveryResult::Failed);
      TreeSnapshot after = SnapshotTree(root);
      before.erase("update/swap.lock");
      after.erase("update/swap.lock");
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(UpdateArea, CommittedWithTheLauncherAlreadyInPlace) {
  fs::create_directories(staging);
  Commit();
  Journal("1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "Brindlecast: an interrupted update was completed\n");
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, CommittedWithoutTheLauncherIgnoresTheStaging) {
  WriteFile(update / "new", "not even a folder");
  Commit();
  Journal("1 builder\n0 added.txt\n");
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(err, "Brindlecast: an interrupted update was completed\n");
  EXPECT_TRUE(Idle());
}

TEST_F(UpdateArea, CommittedLauncherSwapNeedsItsStaging) {
  Commit();
  Journal("1 launcher\n");
  EXPECT_EQ(Recover(), RecoveryResult::Failed); // no staging folder
  fs::create_directories(staging / "launcher");
  EXPECT_EQ(Recover(), RecoveryResult::Failed); // the new launcher is no file
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::exists(update / "swap.journal"));
  EXPECT_EQ(ReadFile(root / "launcher"), LauncherProgram("v1"));
}

TEST_F(UpdateArea, UnreadableStateIsNotMissing) {
  // A link to itself cannot be resolved: its state is an error, not absence.
  symlink("swap.journal", (update / "swap.journal").c_str());
  EXPECT_EQ(Recover(), RecoveryResult::Failed);
  int fd = -1;
  EXPECT_FALSE(CheckPackageForUpdate(root, fd));
  if (fd >= 0) close(fd);
}

// Holds swap.lock in a child process: shared, as another launcher does, or
// exclusive, as a swap in progress does.
struct LockHolder {
  LockHolder(const fs::path& lockFile, int operation) {
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(release[1]);
      int fd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
      char byte = flock(fd, operation | LOCK_NB) == 0 ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    holding = read(ready[0], &byte, 1) == 1 && byte == 'y';
  }
  ~LockHolder() {
    close(release[1]);
    close(ready[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
  pid_t pid = -1;
  bool holding = false;
};

TEST_F(UpdateArea, ARunningLauncherBlocksTheRepair) {
  WriteFile(previous / "builder" / "contract.json", "builder v0");
  Journal("1 builder\n");
  WriteFile(update / "swap.lock", "");
  {
    // A second launcher: a real process holding the shared lock.
    LockHolder other(update / "swap.lock", LOCK_SH);
    ASSERT_TRUE(other.holding);
    EXPECT_EQ(RecoverInterruptedUpdate(root, root / "launcher"), RecoveryResult::Failed);
    EXPECT_EQ(ReadFile(update / "swap.journal"), "1 builder\n");
    EXPECT_EQ(ReadFile(root / "builder" / "contract.json"), "builder v1");
  }
  // Once it has gone, the next start repairs.
  EXPECT_EQ(Recover(), RecoveryResult::Continue);
  EXPECT_EQ(ReadFile(root / "builder" / "contract.json"), "builder v0");
}

TEST_F(UpdateArea, CheckTakesTheSharedLock) {
  fs::remove_all(update);
  int fd = -1;
  ASSERT_TRUE(CheckPackageForUpdate(root, fd));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fs::is_regular_file(update / "swap.lock"));
  int other = open((update / "swap.lock").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "launchers share it";
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "a swap cannot start";
  close(other);
  // A repair needed now fails at once instead of waiting.
  Journal("1 builder\n");
  EXPECT_EQ(RecoverInterruptedUpdate(root, root / "launcher"), RecoveryResult::Failed);
  close(fd);
}

TEST_F(UpdateArea, CheckRefusesAPendingOrRunningSwap) {
  for (const char* file : {"swap.journal", "swap.done"}) {
    WriteFile(update / file, "1 builder\n");
    int fd = -1;
    EXPECT_FALSE(CheckPackageForUpdate(root, fd)) << file;
    EXPECT_GE(fd, 0) << "the slot keeps the descriptor for the caller to close";
    if (fd >= 0) close(fd);
    fs::remove(update / file);
  }
  LockHolder swap(update / "swap.lock", LOCK_EX);
  ASSERT_TRUE(swap.holding);
  int fd = -1;
  EXPECT_FALSE(CheckPackageForUpdate(root, fd)) << "a swap holds the lock";
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(UpdateArea, ReadOnlyPackageWithoutLockFileGoesOn) {
  // Root may write anywhere, so the check runs as a user who may not write
  // the package.
  auto checkAsPlayer = [&] {
    return RunInChild(
        [&] {
          int fd = -2;
          bool ok = CheckPackageForUpdate(root, fd);
          return (ok ? 1 : 0) + (fd >= 0 ? 2 : 0) + (fd == -1 ? 4 : 0);
        },
        testing_support::kUnprivilegedUid);
  };
  fs::remove_all(update);
  EXPECT_EQ(checkAsPlayer(), 1 + 4) << "no update folder: true without a lock";
  EXPECT_FALSE(fs::exists(update));
  fs::create_directories(update);
  EXPECT_EQ(checkAsPlayer(), 1 + 4) << "update folder without swap.lock: true without a lock";
  WriteFile(update / "swap.lock", "", 0644);
  EXPECT_EQ(checkAsPlayer(), 1 + 2) << "an existing lock file is shared even read-only";
  WriteFile(update / "swap.lock", "", 0600);
  EXPECT_EQ(checkAsPlayer(), 4) << "a lock file the player cannot open: false";
  fs::remove(update / "swap.lock");
  fs::create_symlink(temp.path / "nowhere", update / "swap.lock");
  EXPECT_EQ(checkAsPlayer(), 4) << "a dangling link is no missing lock file: false";
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "nowhere")));
  fs::remove(update / "swap.lock");
  Journal("1 builder\n");
  EXPECT_EQ(checkAsPlayer(), 4) << "a pending swap on a read-only package";
}

TEST_F(UpdateArea, ReadOnlyMediumWithoutLockFileGoesOn) {
  // The package seen through a read-only bind mount in a private mount
  // namespace of a child, as on a read-only medium.
  auto checkOnReadOnlyMount = [&] {
    return RunInChild([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return 200;
      int fd = -2;
      bool ok = CheckPackageForUpdate(root, fd);
      return (ok ? 1 : 0) + (fd >= 0 ? 2 : 0) + (fd == -1 ? 4 : 0);
    });
  };
  fs::remove_all(update);
  int status = checkOnReadOnlyMount();
  ASSERT_NE(status, 200) << "This test needs a private mount namespace with a read-only bind mount (as root), and "
                            "none can be made here.";
  EXPECT_EQ(status, 1 + 4) << "no update folder: true without a lock";
  fs::create_directories(update);
  EXPECT_EQ(checkOnReadOnlyMount(), 1 + 4) << "update folder without swap.lock: true without a lock";
  WriteFile(update / "swap.lock", "");
  EXPECT_EQ(checkOnReadOnlyMount(), 1 + 2) << "an existing lock file is shared";
  fs::remove(update / "swap.lock");
  WriteFile(update / "swap.done", "");
  EXPECT_EQ(checkOnReadOnlyMount(), 4) << "a pending swap on a read-only medium";
}

} // namespace
