// Power cuts on a real file system: ext4 in a sparse image on a loop
// device, mounted with noauto_da_alloc so that a rename over a file does not
// force the file's data out (file systems without that habit never do).
// A program runs under strace, which stops it right after its n-th call of
// the system calls named; while it stands still the file system is shut
// down with EXT4_IOC_SHUTDOWN and NOLOGFLUSH, so that whatever was not synced
// is lost as in a power cut, every process of the run is killed, and the
// file system is mounted again. What the next start finds is what a
// player's machine finds after its battery died at that step.
//
// Needs root and a loop device; where either is missing the disk says so in
// problem, and the test must fail with it.
#pragma once

#include "support/support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testing_power_cut {

namespace fs = std::filesystem;

struct PowerCutDisk {
  // Makes the file system and mounts it.
  PowerCutDisk();
  // Unmounts it and removes the image.
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // Everything written so far on disk: the state a run starts from.
  void Sync() const;
  // The power cut: the file system shut down without flushing anything.
  bool Shutdown() const;
  // Unmounted and mounted again (the journal replayed), once every process
  // that used it is gone; false (and a test failure) when that fails.
  bool Remount();

  testing_support::TempDir scratch; // the image, the mount point
  fs::path image, mount;
  std::string device;  // the loop device of the mount
  std::string problem; // why there is no disk; empty when mounted
};

// The words to put before a program's own: strace stopping it (and each
// process it starts, when follow is set; strace counts per process) right
// after its n-th call of any of calls ("rename,renameat,renameat2"), logged
// to log. Counts are per system call as well: a cut sweeps one kind of call.
std::vector<std::string> StopAfterCall(const fs::path& log, const std::string& calls, int n, bool follow);

// The same as a shell command line prefix, for a program started by another
// one (the package's node, started by the launcher).
std::string StopAfterCallShell(const fs::path& log, const std::string& calls, int n, bool follow);

struct CutRun {
  bool cut = false;                      // the run stopped at its step and the power was cut
  testing_support::ProcessResult result; // when it ended by itself
};

// Runs argv in a session of its own (the working folder and the environment
// as options give them). When one of the logs tells that a process stopped,
// the power is cut while it stands still, every process of the session is
// killed, and the disk is mounted again. A run that ends by itself did not
// reach the step: its result is returned as it is.
CutRun RunThenCut(PowerCutDisk& disk, const std::vector<std::string>& argv,
                  const testing_support::ProcessOptions& options, const std::vector<fs::path>& logs);

} // namespace testing_power_cut
