// Temporary folders that outlive forked children, small files, child processes
// with a timeout, and ISO images made by genisoimage or xorriso.
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {

namespace {

// Every TempDir of a test program lies in one folder of its own, named in
// the environment for the processes it starts. A death test re-runs the test
// in a fresh child that ends with _exit, and a forked child may end the same
// way: neither runs its destructors, so the program that made the folder
// removes it, with whatever such children left in it, when it exits.
constexpr const char* kRootVariable = "BRINDLECAST_TEST_ROOT";

pid_t rootOwner = -1;

void RemoveRoot() {
  if (getpid() != rootOwner) return; // a forked child calling exit
  const char* root = std::getenv(kRootVariable);
  std::error_code ignored;
  if (root) std::filesystem::remove_all(root, ignored);
}

std::filesystem::path TestRoot() {
  if (const char* root = std::getenv(kRootVariable); root && *root) return root;
  std::string pattern = (std::filesystem::temp_directory_path() / "brnd-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Like the system's temporary folder: the unprivileged user some tests
  // run as makes folders of its own in it.
  chmod(pattern.c_str(), 01777);
  setenv(kRootVariable, pattern.c_str(), 1);
  rootOwner = getpid();
  std::atexit(RemoveRoot);
  return pattern;
}

// Made as the test program starts, so that a forked child is never the
// first to make it.
const std::filesystem::path madeAtStart = TestRoot();

} // namespace

TempDir::TempDir() {
  std::string pattern = (TestRoot() / "brnd-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
  // Readable and enterable by the unprivileged user some tests run as.
  chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  chmod(path.c_str(), mode);
}

void MakeSocket(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

namespace {

std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.envEdit) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

} // namespace

namespace {

// The machine's programs that the tests, and the scripts and tools they run,
// start by name. The desktop's dialog programs (kdialog, zenity) are never
// among them: a test that wants one brings a scripted stand-in.
constexpr const char* kSystemTools[] = {
    // The shell and the basic tools of the scripts.
    "sh", "bash", "env", "awk", "basename", "cat", "chmod", "cp", "cut", "dirname", "find", "grep", "head", "iconv",
    "id", "ln", "ls", "mkdir", "mkfifo", "mktemp", "mv", "printf", "readlink", "rm", "rmdir", "sed", "sha256sum",
    "sleep", "sort", "stat", "sync", "tail", "timeout", "touch", "tr", "true", "truncate", "wc",
    // Archives and programs' files.
    "tar", "xz", "zstd", "readelf", "nm", "strip", "ldconfig",
    // Disc images.
    "genisoimage", "xorriso", "chdman",
    // Mounts, users, processors and traces.
    "mount", "umount", "unshare", "setpriv", "losetup", "mkfs.ext4", "taskset", "strace",
    // The X server and its tools.
    "Xvfb", "xkbcomp", "xdotool", "xprop", "xwininfo",
    // The desktop entry's and the metainfo's checks.
    "desktop-file-validate", "appstreamcli", "gio", "dbus-launch"};

// Where the machine's own packages put programs; the caller's PATH plays no
// part.
constexpr const char* kSystemFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

constexpr const char* kKeptVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// A file the kernel will run: regular and executable. A character device
// standing in a program's place hides it.
bool IsProgram(const std::filesystem::path& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0;
}

std::string FindInPath(const std::string& name, const std::string& path) {
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::filesystem::path folder = path.substr(begin, end - begin);
    if (!folder.empty() && IsProgram(folder / name)) return (folder / name).string();
    begin = end + 1;
  }
  return "";
}

std::string PathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "";
}

} // namespace

std::string ToolsPath() { return (TestRoot() / "bin").string(); }

void UseOwnEnvironment() {
  const std::filesystem::path root = TestRoot();
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : kKeptVariables)
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
  clearenv();
  setenv(kRootVariable, root.c_str(), 1);
  for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);

  // A death test's child runs main again over the same root: the folders
  // are there already.
  const std::filesystem::path bin = root / "bin", home = root / "home";
  std::error_code error;
  if (std::filesystem::create_directory(bin, error)) {
    chmod(bin.c_str(), 0755);
    for (const char* name : kSystemTools)
      for (const char* folder : kSystemFolders)
        if (const std::filesystem::path program = std::filesystem::path(folder) / name; IsProgram(program)) {
          std::filesystem::create_symlink(program, bin / name, error);
          break;
        }
  }
  if (std::filesystem::create_directory(home, error)) chmod(home.c_str(), 0755);
  setenv("PATH", bin.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("TZ", "UTC", 1);
}

int HangLimitMs(int ms) {
  const std::string sanitizers = BRND_TEST_SANITIZE;
  if (sanitizers.empty()) return ms;
  return sanitizers == "thread" ? 8 * ms : 4 * ms;
}

bool WaitUntil(const std::function<bool()>& done, int limitMs, int pollMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(limitMs));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    usleep(useconds_t(pollMs) * 1000);
  }
  return true;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  std::vector<std::string> envStrings = BuildEnvironment(options);
  if (argv[0].find('/') == std::string::npos && FindInPath(argv[0], PathOf(envStrings)).empty()) {
    ADD_FAILURE() << "This test needs the program " << argv[0]
                  << ", which is not installed here (scripts/setup installs what the tests need).";
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) close(fd);
    result.exitCode = 127;
    return result;
  }
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    if (options.runAsUid) {
      gid_t gid = *options.runAsUid;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.runAsUid) != 0) _exit(126);
    }
    if (argvCopy[0].find('/') == std::string::npos) execvpe(args[0], args.data(), envp.data());
    else execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) {
    ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(inPipe[1]);

  const int timeoutMs = HangLimitMs(options.timeoutSeconds * 1000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) ADD_FAILURE() << argv[0] << " did not finish within " << timeoutMs / 1000 << " s";
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::optional<ProcessStat> ReadProcessStat(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces and parentheses itself.
  const std::size_t close = stat.rfind(')');
  ProcessStat fields;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &fields.state, &fields.parent,
                                                &fields.group, &fields.session) != 4)
    return std::nullopt;
  return fields;
}

std::vector<int> LiveProcesses(const std::function<bool(const ProcessStat&)>& wanted) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<ProcessStat> stat = ReadProcessStat(std::stoi(name));
    if (stat && stat->state != 'Z' && stat->state != 'X' && wanted(*stat)) found.push_back(std::stoi(name));
  }
  return found;
}

HeldProcess::HeldProcess(int process) : pid(process) {
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop process " << pid;
    return;
  }
  // The signal is taken at the process's next turn; until its state says
  // stopped, it may still run.
  const bool stopped = WaitUntil(
      [&] {
        const std::optional<ProcessStat> stat = ReadProcessStat(pid);
        return !stat || stat->state == 'T';
      },
      30000, 1);
  if (!stopped) ADD_FAILURE() << "process " << pid << " did not stop";
}

HeldProcess::~HeldProcess() {
  if (pid > 0) kill(pid, SIGCONT);
}

void CopyShippedPackage(const std::filesystem::path& to, PackageCopy how) {
  const std::filesystem::path built = BRND_TEST_PACKAGE_DIR;
  std::istringstream list(ReadFile(BRND_TEST_PACKAGE_FILES));
  bool any = false;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    any = true;
    const std::filesystem::path from = built / line, target = to / line;
    std::filesystem::create_directories(target.parent_path());
    std::error_code error;
    if (how == PackageCopy::HardLinks) std::filesystem::create_hard_link(from, target, error);
    else if (line == "toolchain/node/node") std::filesystem::create_symlink(std::filesystem::canonical(from), target);
    else std::filesystem::copy_file(from, target);
    if (how == PackageCopy::HardLinks && error) std::filesystem::copy_file(from, target);
  }
  if (!any) ADD_FAILURE() << "The list of the package's files, " BRND_TEST_PACKAGE_FILES ", is missing or empty.";
}

void RunOrFail(const std::string& commandLine) {
  int status = std::system(commandLine.c_str());
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << commandLine;
}

} // namespace testing_support

namespace testing_support {

std::string ShellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

void MakeIsoImage(const std::filesystem::path& tree, const std::filesystem::path& image, IsoTool tool) {
  std::string command = tool == IsoTool::Genisoimage ? "genisoimage -quiet -V HARROWFIELD -o "
                                                     : "xorriso -as mkisofs -quiet -V HARROWFIELD -o ";
  command += ShellWord(image.string()) + " " + ShellWord(tree.string()) + " 2>&1";
  RunOrFail(command);
}

} // namespace testing_support
