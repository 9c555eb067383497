// Crash points of an update swap. A swap performer that keeps the rules the
// launcher sets for the game swaps a realistic package and is stopped after
// each single file-system step in turn; after each stop the real repair must
// leave exactly the old or exactly the new package, with the player's data
// untouched. Then the repair itself is killed after each of its mutating
// system calls (traced with ptrace), and the next repair must still converge
// on the same version.
#include "package_tree.h"
#include "support/support.h"
#include "support/traced_steps.h"
#include "update/swap_journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

extern char** environ;

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_update::LauncherProgram;
using testing_update::SnapshotTree;
using testing_update::TreeSnapshot;

namespace {

const std::set<std::string> kPlayerEntries = {"data", "saves", "screenshots", "disc"};

// What the package holds outside the update area and the player's entries.
std::set<std::string> NotPackage() {
  std::set<std::string> skip = kPlayerEntries;
  skip.insert("update");
  return skip;
}

const char kJournal[] = "1 builder\n1 toolchain\n1 README.txt\n1 oldtool.sh\n0 newtool\n0 share\n1 launcher\n";

// Entries of version 1 that version 2 replaces or drops.
void WriteReplacedEntries(const fs::path& dir) {
  WriteFile(dir / "launcher", LauncherProgram("v1"), 0755);
  WriteFile(dir / "builder" / "contract.json", "{\"buildKey\":\"v1\"}");
  WriteFile(dir / "builder" / "lib" / "build.js", "build v1");
  WriteFile(dir / "builder" / "lib" / "util" / "paths.js", "paths v1");
  WriteFile(dir / "toolchain" / "bin" / "node", "node v1", 0755);
  WriteFile(dir / "toolchain" / "lib" / "node_modules" / "a" / "index.js", "a v1");
  WriteFile(dir / "README.txt", "readme v1");
  WriteFile(dir / "oldtool.sh", "#!/bin/sh\n", 0755);
}

// Version 2 as unpacked in the staging folder.
void WriteNewEntries(const fs::path& dir) {
  WriteFile(dir / "launcher", LauncherProgram("v2"), 0755);
  WriteFile(dir / "builder" / "contract.json", "{\"buildKey\":\"v2\"}");
  WriteFile(dir / "builder" / "lib" / "build.js", "build v2", 0600);
  WriteFile(dir / "builder" / "lib" / "new.js", "new in v2");
  WriteFile(dir / "toolchain" / "bin" / "node", "node v2", 0755);
  WriteFile(dir / "toolchain" / "bin" / "npx", "npx v2", 0700);
  WriteFile(dir / "README.txt", "readme v2", 0640);
  WriteFile(dir / "newtool", "new tool", 0755);
  WriteFile(dir / "share" / "icons" / "brnd.png", "icon");
}

void WriteUnchangedEntries(const fs::path& dir) { WriteFile(dir / "fonts" / "ui.ttf", "font"); }

void WritePlayerEntries(const fs::path& dir) {
  WriteFile(dir / "data" / "iso.cfg", "/games/harrowfield.iso\n");
  WriteFile(dir / "data" / "game-cache" / "current.json", "{}");
  WriteFile(dir / "data" / "game-cache" / "builds" / "b1" / "game", "game", 0755);
  WriteFile(dir / "saves" / "memcard" / "slot1.ps2", "a save");
  WriteFile(dir / "saves" / "memcard-backups" / "slot1.ps2.1", "an older save");
  WriteFile(dir / "screenshots" / "shot1.bmp", "BM");
  WriteFile(dir / "disc" / "harrowfield.iso", std::string(4096, 'd'));
}

// The reference states, made without the code under test.
struct References {
  TreeSnapshot oldPackage, newPackage, replacedKept, player;
};

References MakeReferences() {
  TempDir temp;
  References refs;
  WriteReplacedEntries(temp.path / "old");
  WriteUnchangedEntries(temp.path / "old");
  refs.oldPackage = SnapshotTree(temp.path / "old");
  WriteNewEntries(temp.path / "new");
  WriteUnchangedEntries(temp.path / "new");
  refs.newPackage = SnapshotTree(temp.path / "new");
  WriteReplacedEntries(temp.path / "kept");
  refs.replacedKept = SnapshotTree(temp.path / "kept");
  WritePlayerEntries(temp.path / "player");
  for (const auto& [path, entry] : SnapshotTree(temp.path / "player"))
    if (path.find('/') != std::string::npos) refs.player[path] = entry; // below the top-level folders
  return refs;
}

// Version 1 installed with the player's data beside it, an older update's
// leftovers in update/previous, and version 2 staged.
void MakeInstalledPackage(const fs::path& root) {
  WriteReplacedEntries(root);
  WriteUnchangedEntries(root);
  WritePlayerEntries(root);
  WriteFile(root / "update" / "previous" / "launcher", LauncherProgram("v0"), 0755);
  WriteFile(root / "update" / "previous" / "builder" / "contract.json", "{\"buildKey\":\"v0\"}");
  WriteNewEntries(root / "update" / "new" / "Brnd");
}

enum class LauncherHandling {
  LeftToLauncher, // the game leaves the launcher's file in the staging folder
  SwappedByGame,  // the game swaps it like any other entry and cleans up
};

constexpr int kStopped = 10;
constexpr int kCompleted = 11;
constexpr int kBroken = 12;

// The game's side of a swap, keeping the launcher's four rules: the
// exclusive lock, the journal before any change, old entries kept in
// update/previous, swap.done only when every listed entry is in place.
// Every mutating file-system call is one step; after `budget` steps the
// process ends on the spot.
struct SwapPerformer {
  fs::path root;
  LauncherHandling handling;
  int budget;
  int steps = 0;

  void Step(bool ok) {
    if (!ok) _exit(kBroken);
    if (++steps == budget) _exit(kStopped);
  }
  void SyncFolder(const fs::path& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    Step(fd >= 0 && fsync(fd) == 0);
    close(fd);
  }
  void RemoveTree(const fs::path& path) {
    if (fs::is_directory(fs::symlink_status(path))) {
      std::vector<fs::path> children;
      for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
      for (const fs::path& child : children) RemoveTree(child);
      Step(rmdir(path.c_str()) == 0);
    } else {
      Step(unlink(path.c_str()) == 0);
    }
  }
  void WriteDurably(const fs::path& path, const std::string& bytes) {
    fs::path temporary = path.string() + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Step(fd >= 0);
    Step(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    Step(fsync(fd) == 0);
    close(fd);
    Step(rename(temporary.c_str(), path.c_str()) == 0);
  }
  void Move(const fs::path& from, const fs::path& to) { Step(rename(from.c_str(), to.c_str()) == 0); }

  int Run() {
    fs::path update = root / "update", previous = update / "previous", staging = update / "new" / "Brnd";
    int lock = open((update / "swap.lock").c_str(), O_RDWR | O_CREAT, 0644);
    Step(lock >= 0);
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) return kBroken;
    // The kept entries of the last update go before the journal names
    // anything: a repair could not tell them from this swap's.
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(previous)) stale.push_back(entry.path());
    for (const fs::path& path : stale) RemoveTree(path);
    SyncFolder(previous);
    WriteDurably(update / "swap.journal", kJournal);
    SyncFolder(update);

    std::vector<JournalEntry> entries;
    if (!ParseSwapJournal(kJournal, entries)) return kBroken;
    for (const JournalEntry& entry : entries) {
      if (entry.name == "launcher" && handling == LauncherHandling::LeftToLauncher) continue;
      if (entry.replaced) Move(root / entry.name, previous / entry.name);
      if (fs::exists(fs::symlink_status(staging / entry.name))) Move(staging / entry.name, root / entry.name);
    }
    SyncFolder(previous);
    SyncFolder(root);
    int done = open((update / "swap.done").c_str(), O_WRONLY | O_CREAT, 0644);
    Step(done >= 0);
    close(done);
    SyncFolder(update);
    if (handling == LauncherHandling::SwappedByGame) {
      Step(unlink((update / "swap.journal").c_str()) == 0);
      SyncFolder(update);
      Step(unlink((update / "swap.done").c_str()) == 0);
      SyncFolder(update);
    }
    return kCompleted;
  }
};

// Runs the performer in a child with a step budget; kStopped, kCompleted or
// kBroken.
int PerformSwap(const fs::path& root, LauncherHandling handling, int budget) {
  pid_t pid = fork();
  if (pid == 0) {
    SwapPerformer performer{root, handling, budget};
    _exit(performer.Run());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kBroken;
  return WEXITSTATUS(status);
}

bool IsMutatingCall(const __ptrace_syscall_info& call) {
  return testing_support::IsFileChangingCall(call.entry.nr, call.entry.args);
}

// Runs the real repair in a traced child and kills it right after its k-th
// mutating system call has returned (k = 0: never). Answers the number of
// mutating calls seen, or -1 when tracing failed.
int RepairKilledAfter(const fs::path& root, int k) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = BRND_TEST_TRACED_REPAIR, folder = root.string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int seen = 0;
  __ptrace_syscall_info call{};
  bool lastEntryMutating = false;
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return seen;
    int signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof call), &call);
      if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
        lastEntryMutating = IsMutatingCall(call);
      } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && lastEntryMutating) {
        lastEntryMutating = false;
        if (++seen == k) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return seen;
        }
      }
    } else {
      signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
}

enum class Version { Old, New, Neither };

class SwapCrash : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A thousand packages are made and synced here; on tmpfs fsync costs
    // nothing, and a killed process leaves the same files on any file system.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    refs = new References(MakeReferences());
  }
  static void TearDownTestSuite() { delete refs; }

  // Repairs in this process and tells which version the package is now.
  Version RepairAndClassify(const fs::path& root, std::string& problem) {
    ::testing::internal::CaptureStderr();
    RecoveryResult result = RecoverInterruptedUpdate(root, root / "launcher");
    std::string err = ::testing::internal::GetCapturedStderr();
    if (result == RecoveryResult::Failed) problem += "repair failed; ";
    if (fs::exists(root / "update" / "swap.journal") || fs::exists(root / "update" / "swap.done"))
      problem += "update area not idle; ";
    if (err != "" && err != "Brindlecast: an interrupted update was completed\n" &&
        err != "Brindlecast: an interrupted update was rolled back\n")
      problem += "unexpected output: " + err;
    TreeSnapshot player;
    for (const std::string& name : kPlayerEntries)
      for (const auto& [path, entry] : SnapshotTree(root / name)) player[name + "/" + path] = entry;
    if (player != refs->player) problem += "player's data changed; ";

    TreeSnapshot package = SnapshotTree(root, NotPackage());
    if (package == refs->oldPackage) return Version::Old;
    if (package == refs->newPackage) {
      if (SnapshotTree(root / "update" / "previous") != refs->replacedKept)
        problem += "update/previous does not hold version 1; ";
      return Version::New;
    }
    return Version::Neither;
  }

  static References* refs;
};

References* SwapCrash::refs = nullptr;

struct Tally {
  int tried = 0, toOld = 0, toNew = 0;
};

TEST_F(SwapCrash, EveryStopOfTheSwapRepairsToOneVersion) {
  for (LauncherHandling handling : {LauncherHandling::LeftToLauncher, LauncherHandling::SwappedByGame}) {
    Tally tally;
    Tally killedRepairs;
    for (int budget = 1;; ++budget) {
      std::string where = "handling " + std::to_string(static_cast<int>(handling)) + ", swap stopped after step " +
                          std::to_string(budget);
      // The package as the stopped swap left it, copied for each repair.
      TempDir stopped;
      MakeInstalledPackage(stopped.path);
      int performed = PerformSwap(stopped.path, handling, budget);
      ASSERT_NE(performed, kBroken) << where;
      auto copyOfStop = [&stopped](const fs::path& to) {
        fs::copy(stopped.path, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      };
      Version expected;
      int repairCalls;
      {
        TempDir counted;
        copyOfStop(counted.path);
        repairCalls = RepairKilledAfter(counted.path, 0);
        ASSERT_GE(repairCalls, 0) << where << ": tracing failed";
        TempDir temp;
        copyOfStop(temp.path);
        std::string problem;
        expected = RepairAndClassify(temp.path, problem);
        EXPECT_EQ(problem, "") << where;
        ASSERT_NE(expected, Version::Neither) << where << ": a mix of versions";
        ++tally.tried;
        ++(expected == Version::Old ? tally.toOld : tally.toNew);
      }
      // The same stop, with the repair itself killed after each of its
      // mutating calls before a second, complete repair.
      for (int k = 1; k < repairCalls; ++k) {
        TempDir temp;
        copyOfStop(temp.path);
        ASSERT_EQ(RepairKilledAfter(temp.path, k), k) << where;
        std::string problem;
        Version converged = RepairAndClassify(temp.path, problem);
        EXPECT_EQ(problem, "") << where << ", repair killed after call " << k;
        EXPECT_EQ(converged, expected) << where << ", repair killed after call " << k;
        ++killedRepairs.tried;
        ++(converged == Version::Old ? killedRepairs.toOld : killedRepairs.toNew);
      }
      if (performed == kCompleted) break;
    }
    const char* name =
        handling == LauncherHandling::LeftToLauncher ? "launcher left to the repair" : "launcher swapped by the game";
    std::printf("swap crash points (%s): %d tried, %d converged to the old version, %d to the new\n", name, tally.tried,
                tally.toOld, tally.toNew);
    std::printf("repair crash points (%s): %d tried, %d converged to the old version, %d to the new\n", name,
                killedRepairs.tried, killedRepairs.toOld, killedRepairs.toNew);
  }
}

} // namespace
