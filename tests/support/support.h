// Shared test helpers: temporary folders, files and child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its
// whole tree when the owner goes out of scope. All of a test program's
// folders lie in one brnd-test-* folder that goes when the program exits,
// with whatever children that ended without their destructors left in it.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644);
std::string ReadFile(const std::filesystem::path& path);
// A Unix socket bound at the path: an entry that is neither file nor folder.
void MakeSocket(const std::filesystem::path& path);

struct ProcessResult {
  int exitCode = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path workingDir;                          // empty: inherit
  std::map<std::string, std::optional<std::string>> envEdit; // nullopt removes
  bool clearEnv = false;                                     // start from an empty environment
  std::string input;                                         // standard input
  std::optional<unsigned> runAsUid;                          // drop to this uid and gid
  int timeoutSeconds = 120;                                  // a hang limit, see HangLimitMs
};

// A hang detector's limit of ms milliseconds in the normal build, made
// longer in the sanitizer builds, which run several times slower. Limits
// only catch hangs: they are tens of seconds, never a measure of speed.
int HangLimitMs(int ms);

// Asks `done` every pollMs milliseconds until it answers true or the hang
// limit of limitMs (as HangLimitMs makes it) passes; answers its last word.
// For a moment a test holds the program at, never for one it hopes lasts.
bool WaitUntil(const std::function<bool()>& done, int limitMs, int pollMs = 10);

// Makes the test program's environment its own, before anything else runs:
// the caller's variables are dropped but for the sanitizers' options; PATH
// is a folder of the program's own with links to the machine's programs
// that the suite uses (never a desktop's dialog programs, which a test brings
// as its own stand-ins), HOME an empty folder, TMPDIR the program's own
// temporary folder, and the locale and time zone fixed. What the program
// starts inherits it. Called by the tests' main.
void UseOwnEnvironment();

// The folder of links that PATH names, for tests that put a folder of
// stand-ins before it.
std::string ToolsPath();

// Runs argv[0] (searched in PATH when it has no slash; a name that is not
// there fails the test with a sentence that names it) and collects its
// output. A run that outlives its timeout (as HangLimitMs makes it) is
// killed and fails the test.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A copy of the built package in `to`: the files that ship, as the assembly
// lists them, and nothing that runs in the built folder may have left there
// (a launcher started in it makes data/ and update/). Copies takes the
// bytes, with the node runtime, most of the package, a symbolic link to the
// built one; HardLinks links every file where the file system allows, so a
// test must replace such a file, never write into it.
enum class PackageCopy { Copies, HardLinks };
void CopyShippedPackage(const std::filesystem::path& to, PackageCopy how);

// Runs a shell command line; fails the current test when it does not exit 0.
void RunOrFail(const std::string& commandLine);

// What /proc/<pid>/stat says of a process: its state letter (Z for a
// zombie), parent, process group and session. Empty once it is gone.
struct ProcessStat {
  char state = 0;
  int parent = 0, group = 0, session = 0;
};
std::optional<ProcessStat> ReadProcessStat(int pid);
// The processes, zombies left out, whose stat `wanted` accepts.
std::vector<int> LiveProcesses(const std::function<bool(const ProcessStat&)>& wanted);

// Holds a process stopped (SIGSTOP) from its making, once the process is
// seen stopped, to its end, when it lets the process go on (SIGCONT): so a
// test holds a program at a moment of its choosing, and a failing test never
// leaves a stopped process behind for others to wait on.
struct HeldProcess {
  explicit HeldProcess(int process);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  int pid;
};

// A uid that is not root and owns nothing, for tests that need a folder the
// launcher cannot write. Root ignores permission bits.
constexpr unsigned kUnprivilegedUid = 65534;

// The disc reader's support tool, built beside the launcher.
inline const std::string kDiscProbe = BRND_TEST_BINARY_DIR "/launcher/disc-probe";

} // namespace testing_support

namespace testing_support {

enum class IsoTool { Genisoimage, Xorriso };

// Makes an ISO 9660 image (no Joliet, no Rock Ridge) of a folder tree with a
// real mastering tool. Names are recorded the way the tool records them
// (upper case, ";1" version suffix).
void MakeIsoImage(const std::filesystem::path& tree, const std::filesystem::path& image,
                  IsoTool tool = IsoTool::Genisoimage);

// Quotes a text as one word for sh.
std::string ShellWord(const std::string& text);

} // namespace testing_support
