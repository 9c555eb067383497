// The processor check, seen from outside: in the launcher and in a program
// linked with procgate.o, forced to fail with BRND_PROCGATE_FAIL (this
// machine's processor passes). It must stop the process with status 3 and
// one console line before main or any ordinary constructor runs.
#include "core/exit_codes.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;

const std::string kConsoleLine =
    "Brindlecast: Brindlecast needs a processor with AVX2 (Intel Core 4th generation \"Haswell\", 2013, or newer; "
    "AMD Ryzen, or AMD \"Excavator\" from 2015, or newer).\n\nThis processor does not support it, so the game "
    "cannot run on this computer.\n";

// No display to show a message box on, and none of the launcher's own
// variables from outside.
ProcessOptions Quiet() {
  ProcessOptions options;
  options.envEdit = {{"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"BRND_PROCGATE_FAIL", std::nullopt},
                     {"BRND_HIDDENWINDOW", "1"},
                     {"BRND_LAUNCHER_LOG", std::nullopt}};
  return options;
}

class Procgate : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    package = new testing_support::TempDir;
    const fs::path built = BRND_TEST_PACKAGE_DIR;
    fs::copy(built / "launcher", package->path / "launcher");
    fs::create_directories(package->path / "lib");
    for (const char* name : {"lib/libchdr.so.0", "lib/brindlecast-prepare"})
      fs::copy(built / name, package->path / name);
    fs::create_directories(package->path / "builder");
    fs::copy(built / "builder" / "contract.json", package->path / "builder" / "contract.json");
  }
  static void TearDownTestSuite() { delete package; }
  static inline testing_support::TempDir* package = nullptr;

  static fs::path Launcher() { return package->path / "launcher"; }
};

TEST_F(Procgate, FailsOnlyWhenTheForcingValueReadsAsANonZeroNumber) {
  const struct {
    std::optional<std::string> value;
    bool fails;
  } cases[] = {
      {std::nullopt, false}, {"1", true},  {"0", false}, {"", false},    {"text", false},
      {"2x", true},          {"-1", true}, {" 7", true}, {"0x1", false}, {"00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    ProcessOptions options = Quiet();
    options.envEdit["BRND_PROCGATE_FAIL"] = c.value;
    options.workingDir = package->path;

    const ProcessResult tiny = RunProcess({BRND_TINY_PROGRAM}, options);
    EXPECT_EQ(tiny.exitCode, c.fails ? ExitUnsuitableProcessor : 0);
    EXPECT_EQ(tiny.err, c.fails ? kConsoleLine : "");
    EXPECT_EQ(tiny.out, c.fails ? "" : "constructor ran\nmain ran\n");

    const ProcessResult launcher = RunProcess({Launcher().string(), "--help"}, options);
    EXPECT_EQ(launcher.exitCode, c.fails ? ExitUnsuitableProcessor : ExitSuccess);
    EXPECT_EQ(launcher.err, c.fails ? kConsoleLine : "");
    if (c.fails) EXPECT_EQ(launcher.out, ""); // main never ran: no usage text
    else EXPECT_TRUE(launcher.out.starts_with("Brindlecast launcher\n")) << launcher.out;
  }
}

// What the failing process tried towards a message box, from strace:
// opening libSDL2, connecting to a display, starting a helper program.
struct Attempts {
  bool openedSdl = false;
  int connects = 0;
  int execs = 0;
  std::string err;
};

Attempts TraceFailingRun(const fs::path& program, const std::optional<std::string>& hiddenWindow,
                         const std::optional<std::string>& display = ":217", // nothing listens there
                         const std::optional<std::string>& waylandDisplay = std::nullopt) {
  testing_support::TempDir scratch;
  const fs::path trace = scratch.path / "trace";
  ProcessOptions options = Quiet();
  options.envEdit["BRND_PROCGATE_FAIL"] = "1";
  options.envEdit["BRND_HIDDENWINDOW"] = hiddenWindow;
  options.envEdit["DISPLAY"] = display;
  options.envEdit["WAYLAND_DISPLAY"] = waylandDisplay;
  options.envEdit["XDG_RUNTIME_DIR"] = scratch.path.string(); // no Wayland compositor there either
  options.workingDir = scratch.path;
  const ProcessResult result = RunProcess(
      {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=openat,open,connect,execve", program.string()},
      options);
  EXPECT_EQ(result.exitCode, ExitUnsuitableProcessor);
  Attempts attempts;
  attempts.err = result.err;
  std::istringstream lines(testing_support::ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("libSDL2-2.0.so.0") != std::string::npos && line.find("open") != std::string::npos)
      attempts.openedSdl = true;
    if (line.find("connect(") != std::string::npos) ++attempts.connects;
    if (line.find("execve(") != std::string::npos) ++attempts.execs;
  }
  return attempts;
}

// A box that could not be shown may leave a toolkit's complaint after the
// line (zenity's, when it is installed); the line itself comes first.
void ExpectConsoleLineFirst(const Attempts& attempts) {
  EXPECT_TRUE(attempts.err.starts_with(kConsoleLine)) << attempts.err;
}

void ExpectNoBoxAttempted(const Attempts& attempts, bool linksSdl) {
  if (!linksSdl) {
    EXPECT_FALSE(attempts.openedSdl);
  }
  EXPECT_EQ(attempts.connects, 0);
  EXPECT_EQ(attempts.execs, 1);
  EXPECT_EQ(attempts.err, kConsoleLine);
}

TEST_F(Procgate, AttemptsNoMessageBoxWithHiddenWindowEvenEmpty) {
  // The tiny program does not link SDL: it is opened only for the box.
  Attempts tiny = TraceFailingRun(BRND_TINY_PROGRAM, std::nullopt);
  EXPECT_TRUE(tiny.openedSdl);
  ExpectConsoleLineFirst(tiny);
  ExpectNoBoxAttempted(TraceFailingRun(BRND_TINY_PROGRAM, ""), false);

  // The launcher's preparing program, which shows its box, links SDL anyway;
  // the box would show as a display connection or a helper program.
  Attempts launcher = TraceFailingRun(Launcher(), std::nullopt);
  EXPECT_TRUE(launcher.connects > 0 || launcher.execs > 1);
  ExpectConsoleLineFirst(launcher);
  ExpectNoBoxAttempted(TraceFailingRun(Launcher(), ""), true);
}

TEST_F(Procgate, AttemptsNoMessageBoxWithoutADisplay) {
  // Unset and empty alike: SDL would otherwise hand the box to zenity or
  // kdialog, which cannot show it either and print toolkit warnings.
  const std::optional<std::string> values[] = {std::nullopt, ""};
  for (const auto& display : values) {
    for (const auto& wayland : values) {
      SCOPED_TRACE(std::string("DISPLAY ") + (display ? "empty" : "unset") + ", WAYLAND_DISPLAY " +
                   (wayland ? "empty" : "unset"));
      ExpectNoBoxAttempted(TraceFailingRun(BRND_TINY_PROGRAM, std::nullopt, display, wayland), false);
      ExpectNoBoxAttempted(TraceFailingRun(Launcher(), std::nullopt, display, wayland), true);
    }
  }
  // A Wayland display alone counts as a display.
  EXPECT_TRUE(TraceFailingRun(BRND_TINY_PROGRAM, std::nullopt, "", "wayland-217").openedSdl);
}

TEST_F(Procgate, StillPrintsTheLineWithoutLibSdl) {
  const fs::path library = fs::canonical("/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0");
  testing_support::TempDir scratch;
  const fs::path empty = scratch.path / "empty";
  testing_support::WriteFile(empty, "");
  ProcessOptions options = Quiet();
  options.envEdit["BRND_PROCGATE_FAIL"] = "1";
  options.envEdit["BRND_HIDDENWINDOW"] = std::nullopt;
  options.envEdit["DISPLAY"] = ":217";
  // In a private mount namespace the library is an empty file, which the
  // loader refuses.
  const std::string script = "mount --bind " + testing_support::ShellWord(empty.string()) + " " +
                             testing_support::ShellWord(library.string()) + " && exec " +
                             testing_support::ShellWord(BRND_TINY_PROGRAM);
  const ProcessResult result = RunProcess({"unshare", "-m", "sh", "-c", script}, options);
  EXPECT_EQ(result.exitCode, ExitUnsuitableProcessor);
  EXPECT_EQ(result.err, kConsoleLine);
  EXPECT_EQ(result.out, "");
}

std::string ToolOutput(const std::vector<std::string>& argv) {
  const ProcessResult result = RunProcess(argv);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

TEST(ProcgateObject, DefinesNoGlobalSymbolAndNeedsOnlyTheCLibrary) {
  EXPECT_EQ(ToolOutput({"nm", "-g", "--defined-only", BRND_PROCGATE_OBJECT}), "");
  std::set<std::string> undefined;
  std::istringstream names(ToolOutput({"nm", "-u", "--format=just-symbols", BRND_PROCGATE_OBJECT}));
  for (std::string name; names >> name;) undefined.insert(name);
  const std::set<std::string> allowed = {"_Exit",  "dlopen", "dlsym",  "fflush", "fprintf",
                                         "getenv", "stderr", "strtol", "atoi",   "_GLOBAL_OFFSET_TABLE_"};
  for (const std::string& name : undefined) EXPECT_TRUE(allowed.count(name)) << name;
  // One function of its own, with internal linkage: the check.
  std::istringstream functions(ToolOutput({"nm", "-C", "--defined-only", BRND_PROCGATE_OBJECT}));
  std::vector<std::string> textSymbols;
  for (std::string line; std::getline(functions, line);)
    if (line.find(" t ") != std::string::npos || line.find(" T ") != std::string::npos) textSymbols.push_back(line);
  ASSERT_EQ(textSymbols.size(), 1u);
  EXPECT_NE(textSymbols[0].find(" t (anonymous namespace)::cpu_check()"), std::string::npos) << textSymbols[0];
}

// A program's constructors in the order they run, read from its .init_array
// (each entry is filled in by a relative relocation).
std::vector<std::string> Constructors(const std::string& program) {
  std::uint64_t start = 0, size = 0;
  std::istringstream sections(ToolOutput({"readelf", "-S", "-W", program}));
  for (std::string line; std::getline(sections, line);) {
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string name, type, address, offset, length;
    fields >> name >> type >> address >> offset >> length;
    if (name == ".init_array") start = std::stoull(address, nullptr, 16), size = std::stoull(length, nullptr, 16);
  }
  std::map<std::uint64_t, std::uint64_t> targets; // entry address to function address
  std::istringstream relocations(ToolOutput({"readelf", "-r", "-W", program}));
  for (std::string line; std::getline(relocations, line);) {
    std::istringstream fields(line);
    std::string offset, info, type, addend;
    fields >> offset >> info >> type >> addend;
    if (type != "R_X86_64_RELATIVE") continue;
    const std::uint64_t at = std::stoull(offset, nullptr, 16);
    if (at >= start && at < start + size) targets[at] = std::stoull(addend, nullptr, 16);
  }
  std::map<std::uint64_t, std::string> names;
  std::istringstream symbols(ToolOutput({"nm", "-C", program}));
  for (std::string line; std::getline(symbols, line);)
    if (line.size() > 19 && line[0] != ' ' && line[16] == ' ')
      names.emplace(std::stoull(line.substr(0, 16), nullptr, 16), line.substr(19));
  std::vector<std::string> constructors;
  for (const auto& [at, function] : targets) constructors.push_back(names.count(function) ? names[function] : "?");
  return constructors;
}

// In both of the package's programs; the launcher's check is given the
// arguments, which it hands on when the preparing program is to show the box.
TEST(ProcgateInLauncher, IsTheFirstConstructorOfTheProgram) {
  const struct {
    std::string program, check;
  } cases[] = {
      {BRND_TEST_LAUNCHER, "(anonymous namespace)::cpu_check(int, char**, char**)"},
      {std::string(BRND_TEST_PACKAGE_DIR) + "/lib/brindlecast-prepare", "(anonymous namespace)::cpu_check()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<std::string> constructors = Constructors(c.program);
    // Only a sanitizer's own set-up (reserved priority 99) may come earlier.
    auto first = constructors.begin();
    while (first != constructors.end() && first->starts_with("_sub_I_00099_")) ++first;
    ASSERT_NE(first, constructors.end());
    EXPECT_EQ(*first, c.check) << ::testing::PrintToString(constructors);
    if (std::string(BRND_TEST_SANITIZE).empty()) {
      EXPECT_EQ(first, constructors.begin());
    }
  }
}

} // namespace
