// The power-cut disk and the run that is stopped at a chosen step.
#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testing_power_cut {

namespace {

using testing_support::HangLimitMs;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ShellWord;
using testing_support::WaitUntil;

// From the kernel's fs/ext4/ext4.h: _IOR('X', 125, __u32), and the flag
// that drops the journal's unwritten transactions.
constexpr unsigned long kExt4IocShutdown = 0x8004587D;
constexpr std::uint32_t kExt4GoingFlagsNoLogFlush = 2;

// Each mount gets a loop device of its own: one still held by the file
// system that was shut down must never be mounted again.
bool Mount(const fs::path& image, const fs::path& mount, std::string& device, std::string& problem) {
  const ProcessResult attached = RunProcess({"losetup", "--find", "--show", image.string()});
  // losetup prints the device it chose followed by a newline, so the name is cut there; without a
  // newline find gives npos and the whole output is kept.
  device = attached.out.substr(0, attached.out.find('\n'));
  if (attached.exitCode != 0 || device.empty()) {
    problem = "could not attach a loop device (root and a loop device are needed): " + attached.err;
    return false;
  }
  const ProcessResult mounted = RunProcess({"mount", "-t", "ext4", "-o", "noauto_da_alloc", device, mount.string()});
  if (mounted.exitCode == 0) return true;
  problem = "could not mount an ext4 file system from " + device + ": " + mounted.err;
  // The destructor skips its cleanup once problem is set, so a device whose mount failed has to be
  // detached here or it would stay attached.
  RunProcess({"losetup", "-d", device});
  return false;
}

// umount, retried while processes that were just killed still hold it, and
// the loop device let go.
bool Unmount(const fs::path& mount, const std::string& device) {
  // The limit is 30 seconds, polled every 50 ms, and stretched by HangLimitMs in sanitizer builds.
  // On failure the loop device stays attached, since the file system is still mounted from it.
  if (!WaitUntil([&] { return RunProcess({"umount", mount.string()}).exitCode == 0; }, 30000, 50)) return false;
  RunProcess({"losetup", "-d", device});
  return true;
}

// The live (not zombie) processes of a session.
std::vector<pid_t> SessionProcesses(pid_t session) {
  return testing_support::LiveProcesses(
      [&](const testing_support::ProcessStat& stat) { return stat.session == session; });
}

// Looks for the line strace writes when a traced process has entered its stop. A log that does not
// exist yet reads as empty and counts as not stopped, so this may be polled from the start of a
// run.
bool AnyLogSaysStopped(const std::vector<fs::path>& logs) {
  for (const fs::path& log : logs)
    if (ReadFile(log).find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
  return false;
}

// Quotes each word for the shell: the words echo and it's become 'echo' 'it'\''s'.
std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + ShellWord(word);
  return line;
}

} // namespace

// Each step that fails leaves its reason in problem and ends the setup, so a test has to look at
// problem before it uses the disk.
PowerCutDisk::PowerCutDisk() : image(scratch.path / "disk.img"), mount(scratch.path / "mnt") {
  if (geteuid() != 0) {
    problem = "the power-cut tests need root, to mount a file system on a loop device";
    return;
  }
  if (RunProcess({"strace", "-V"}).exitCode != 0) {
    problem = "the power-cut tests need strace, to stop a run at a chosen step (scripts/setup installs it)";
    return;
  }
  fs::create_directories(mount);
  std::error_code error;
  {
    // resize_file needs an existing file. 2 << 30 is 2147483648 bytes, 2 GiB, which the sparse
    // image takes up only as blocks are written.
    std::ofstream(image.string()).close();
    fs::resize_file(image, std::uintmax_t{2} << 30, error);
  }
  const ProcessResult made = RunProcess({"mkfs.ext4", "-q", "-F", image.string()});
  if (error || made.exitCode != 0) {
    problem = "could not make an ext4 file system image: " + made.err;
    return;
  }
  Mount(image, mount, device, problem);
}

PowerCutDisk::~PowerCutDisk() {
  // Runs before the members are destroyed, so the file system is unmounted before scratch removes
  // the image and the mount point.
  if (problem.empty()) Unmount(mount, device);
}

void PowerCutDisk::Sync() const {
  // syncfs takes any descriptor on the file system it is to flush; the mount point's folder
  // serves.
  const int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) ADD_FAILURE() << "could not sync " << mount;
  if (fd >= 0) close(fd);
}

bool PowerCutDisk::Shutdown() const {
  const int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint32_t flags = kExt4GoingFlagsNoLogFlush;
  const bool shut = fd >= 0 && ioctl(fd, kExt4IocShutdown, &flags) == 0;
  // Closed before Remount runs: a descriptor open on the mount would keep umount failing as busy.
  if (fd >= 0) close(fd);
  if (!shut) ADD_FAILURE() << "could not shut down the file system on " << mount;
  return shut;
}

bool PowerCutDisk::Remount() {
  if (!Unmount(mount, device)) {
    ADD_FAILURE() << "could not unmount " << mount << " after the power cut";
    return false;
  }
  if (Mount(image, mount, device, problem)) return true;
  ADD_FAILURE() << problem;
  return false;
}

std::vector<std::string> StopAfterCall(const fs::path& log, const std::string& calls, int n, bool follow) {
  std::vector<std::string> words = {"strace", "-qq",
                                    "-o",     log.string(),
                                    "-e",     "trace=" + calls,
                                    "-e",     "inject=" + calls + ":signal=SIGSTOP:when=" + std::to_string(n)};
  // Goes in right after "strace", among its options; behind "--" it would be taken for the program
  // to run.
  if (follow) words.insert(words.begin() + 1, "-f");
  words.push_back("--");
  return words;
}

std::string StopAfterCallShell(const fs::path& log, const std::string& calls, int n, bool follow) {
  // The result ends in the quoted "--" with no space after it, so the caller adds one before the
  // program.
  return Joined(StopAfterCall(log, calls, n, follow));
}

CutRun RunThenCut(PowerCutDisk& disk, const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::vector<fs::path>& logs) {
  CutRun run;
  // A log left by an earlier run could still hold the stop line and would end the wait at once.
  for (const fs::path& log : logs) fs::remove(log);
  // The output goes to files beside the mount, not on it, so it is not lost in the cut and does
  // not keep the file system busy.
  const fs::path out = disk.scratch.path / "run.out", err = disk.scratch.path / "run.err";
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> args;
  for (std::string& word : argvCopy) args.push_back(word.data());
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Makes the child's pid the session id, which is how SessionProcesses(pid) later finds the
    // processes it started.
    setsid();
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(127);
    if (options.clearEnv) clearenv();
    for (const auto& [name, value] : options.envEdit) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // LeakSanitizer cannot work under ptrace: in the sanitizer builds its
    // check at exit would fail every traced run.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Set after the caller's edits and added at the end, so that it wins over an earlier
    // detect_leaks: "a=1" becomes "a=1:detect_leaks=0".
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0").c_str(), 1);
    const int in = open("/dev/null", O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0) _exit(127);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(120000));
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal is given as the shell does: SIGKILL, 9, becomes 137. cut stays false on
      // this path.
      run.result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run.result.out = ReadFile(out);
      run.result.err = ReadFile(err);
      return run;
    }
    if (AnyLogSaysStopped(logs)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << Joined(argv) << " neither stopped nor ended";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The power goes while the process stands still; what is in memory only
  // is lost with it. Then nothing may keep the file system busy.
  const bool stopped = AnyLogSaysStopped(logs);
  if (stopped) disk.Shutdown();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(30000));
  // Listed afresh each round, since a process may have started another between the listing and the
  // kill. Zombies are not listed, so the child not yet reaped does not hold up the loop.
  for (std::vector<pid_t> left = SessionProcesses(pid); !left.empty(); left = SessionProcesses(pid)) {
    for (pid_t process : left) kill(process, SIGKILL);
    if (std::chrono::steady_clock::now() > gone) {
      ADD_FAILURE() << "processes of the run outlived SIGKILL";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waitpid(pid, &status, 0);
  // The disk is mounted again only after a stop, and cut is true only if that worked.
  run.cut = stopped && disk.Remount();
  return run;
}

} // namespace testing_power_cut
