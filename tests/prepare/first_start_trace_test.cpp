// The first start as the system sees it (strace, the launcher's own calls
// only): current.json is opened successfully once, after the build that
// wrote it; the chosen image is opened once, from its identification to the
// end of its extraction; and the package check is started before the window
// connects to the display, so that the two overlap.
#include "core/exit_codes.h"
#include "prepare/prepare_fixture.h"
#include "support/window_harness.h"

#include <algorithm>
#include <sstream>

namespace {

using namespace testing_prepare;

// One system call of the traced launcher, as strace -f wrote it.
struct TracedCall {
  std::string pid;
  std::string text; // from the call's name on
};

class FirstStartTrace : public PrepareTest {
protected:
  fs::path trace = scratch.path / "trace";

  // Runs the launcher under strace and answers every traced call, the
  // launcher's own (its main thread's) first.
  std::vector<TracedCall> RunTraced(const Args& arguments, const ProcessOptions& options, const std::string& calls) {
    const ProcessResult present = testing_support::RunProcess({"strace", "-V"}, options);
    if (present.exitCode != 0) {
      ADD_FAILURE() << "These tests need strace, to see the launcher's own system calls (scripts/setup installs it).";
      return {};
    }
    Args argv = {
        "strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=execve," + calls, (package / "launcher").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = testing_support::RunProcess(argv, options);
    EXPECT_EQ(result.exitCode, 42) << result.err; // the game ran
    std::vector<TracedCall> traced;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t blank = line.find(' ');
      // strace pads a short process id with blanks.
      const std::size_t call = line.find_first_not_of(' ', blank);
      if (call != std::string::npos) traced.push_back({line.substr(0, blank), line.substr(call)});
    }
    if (traced.empty()) ADD_FAILURE() << "strace wrote nothing";
    return traced;
  }
};

// The calls of the process that strace started (its first line is that
// process's exec), in their order.
std::vector<TracedCall> LauncherCalls(const std::vector<TracedCall>& calls) {
  std::vector<TracedCall> own;
  for (const TracedCall& call : calls)
    if (call.pid == calls.front().pid) own.push_back(call);
  return own;
}

int SuccessfulOpens(const std::vector<TracedCall>& calls, const fs::path& file) {
  const std::string quoted = "\"" + file.string() + "\"";
  int opens = 0;
  for (const TracedCall& call : calls)
    if (call.text.starts_with("openat(") && call.text.find(quoted) != std::string::npos &&
        call.text.find(" = -1 ") == std::string::npos)
      ++opens;
  return opens;
}

TEST_F(FirstStartTrace, ReadsTheBuildRecordOnceAndOpensTheChosenImageOnce) {
  const struct {
    const char* name;
    bool namedWithIso;
  } cases[] = {{"named with --iso", true}, {"found in Downloads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove_all(downloads);
    const fs::path image = IsoInDownloads();
    const Args arguments = c.namedWithIso ? Args{"--iso", image.string()} : Args{};
    const std::vector<TracedCall> calls = LauncherCalls(RunTraced(arguments, Console(), "openat"));
    ExpectExtractedFiles();
    EXPECT_EQ(SuccessfulOpens(calls, image), 1);
    EXPECT_EQ(SuccessfulOpens(calls, gameCache / "current.json"), 1);
  }
}

TEST_F(FirstStartTrace, ThePackageCheckStartsBeforeTheWindowConnectsToTheDisplay) {
  testing_window::Xvfb xvfb{1280, 800};
  ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start (scripts/setup installs it).";
  IsoInDownloads();
  const std::vector<TracedCall> all = RunTraced({}, Window(xvfb.display), "clone,clone3,fork,vfork,connect");
  if (all.empty()) return;
  // The process that became node with --check-package.
  const std::string node = "execve(\"" + (package / "toolchain" / "node" / "node").string() + "\"";
  const auto check = std::ranges::find_if(all, [&](const TracedCall& call) {
    return call.text.starts_with(node) && call.text.find("\"--check-package\"") != std::string::npos;
  });
  ASSERT_NE(check, all.end()) << "no package check was started:\n" << ReadFile(trace);
  const std::vector<TracedCall> own = LauncherCalls(all);
  // The launcher's fork of it answers its process id.
  const auto started = std::ranges::find_if(own, [&](const TracedCall& call) {
    // Whole, or resumed after another process's line.
    const bool fork = call.text.starts_with("clone") || call.text.starts_with("fork") ||
                      call.text.starts_with("vfork") || call.text.starts_with("<... clone") ||
                      call.text.starts_with("<... fork") || call.text.starts_with("<... vfork");
    return fork && call.text.ends_with("= " + check->pid);
  });
  const auto display = std::ranges::find_if(own, [](const TracedCall& call) {
    return call.text.starts_with("connect(") && call.text.find("X11-unix") != std::string::npos;
  });
  ASSERT_NE(started, own.end()) << "the package check's start is not in the trace:\n" << ReadFile(trace);
  ASSERT_NE(display, own.end()) << "the launcher never connected to the display:\n" << ReadFile(trace);
  EXPECT_LT(started - own.begin(), display - own.begin());
}

} // namespace
