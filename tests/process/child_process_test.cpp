// The child-process helper on real processes (sh and its tools, found in
// the suite's own PATH): the
// child's process group, its standard descriptors, draining its output, the
// end test that leaves it unreaped, ending its whole group, and its end when
// the launcher dies. Every child waits on a pipe the test holds, so that a
// moment looked at lasts until the test lets it go.
#include "process/child_process.h"
#include "core/exit_codes.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// sh -c script, with an environment of the test's own.
struct Script {
  std::vector<std::string> words;
  std::vector<char*> argv, envp;
  std::string path = "PATH=" + testing_support::ToolsPath();
  std::string shell = testing_support::ToolsPath() + "/sh";
  explicit Script(const std::string& script, const std::vector<std::string>& arguments = {}) {
    words = {"sh", "-c", script, "sh"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    envp = {path.data(), nullptr};
  }
  // The settings given, with sh and this script to run.
  ChildCommand Command(ChildCommand command = {}) {
    command.program = shell.c_str();
    command.argv = argv.data();
    command.envp = envp.data();
    return command;
  }
};

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// A script started with its standard input on a pipe that the test holds,
// so that it waits at its first read until the test writes to the pipe or
// lets it go (go.CloseWrite).
struct HeldScript {
  Pipe go;
  Script script;
  ChildProcess child;
  ChildStart start;
  explicit HeldScript(const std::string& text, ChildCommand settings = {}) : script(text) {
    settings.inputFd = go.read;
    start = StartChild(script.Command(settings), child);
    go.CloseRead();
  }
};

// Everything the child writes until every writer is gone, within a hang
// limit.
std::string DrainAll(const ChildProcess& child) {
  std::string output;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(30000));
  while (DrainChildOutput(child, output)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the output did not end";
      break;
    }
    pollfd waiting{child.outputFd, POLLIN, 0};
    poll(&waiting, 1, 1000);
  }
  return output;
}

// What the child writes up to its first line feed.
std::string FirstLine(const ChildProcess& child) {
  std::string output;
  while (DrainChildOutput(child, output) && output.find('\n') == std::string::npos) {
    pollfd waiting{child.outputFd, POLLIN, 0};
    poll(&waiting, 1, testing_support::HangLimitMs(30000));
  }
  return output;
}

TEST(ChildProcess, LeadsAGroupOfItsOwnUnlessToldToStayInOurs) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "our group");
    HeldScript held("echo $$; read line", {.ownProcessGroup = own});
    ASSERT_EQ(held.start, ChildStart::Started);
    ChildProcess& child = held.child;
    const std::string output = FirstLine(child);
    // Held at its read: its group is looked at while it runs.
    EXPECT_EQ(std::stoi(output), child.pid);
    EXPECT_EQ(getpgid(child.pid), own ? child.pid : getpgrp());
    held.go.CloseWrite();
    EXPECT_EQ(ReapChild(child), 1) << "read's answer at the end of its input";
  }
}

TEST(ChildProcess, TakesTheDescriptorsItIsGiven) {
  TempDir scratch;
  const fs::path input = scratch.path / "input";
  testing_support::WriteFile(input, "from a file\n");
  const int inputFd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int outputFd = memfd_create("output", MFD_CLOEXEC);
  ASSERT_GE(inputFd, 0);
  ASSERT_GE(outputFd, 0);
  // What this test program was given stays out of the count.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  Script script("read line; echo \"$line\"; echo to errors >&2; ls /proc/self/fd");
  ChildCommand command = script.Command();
  command.inputFd = inputFd;
  command.outputFd = outputFd;
  command.errorsToMemoryFile = true;
  ChildProcess child;
  ASSERT_EQ(StartChild(command, child), ChildStart::Started);
  EXPECT_EQ(child.outputFd, -1) << "no pipe when the output goes elsewhere";
  ASSERT_GE(child.errorFd, 0);
  EXPECT_EQ(ReapChild(child), 0);
  // The memory file stays for reading once the child is reaped.
  const std::string errors = ReadFile("/proc/self/fd/" + std::to_string(child.errorFd));
  const std::string output = ReadFile("/proc/self/fd/" + std::to_string(outputFd));
  EXPECT_EQ(errors, "to errors\n");
  // Its own descriptors are the three standard ones and ls's listing of
  // them: nothing of ours leaks into it.
  EXPECT_EQ(output, "from a file\n0\n1\n2\n3\n");
  close(inputFd);
  close(outputFd);

  // The pipe's other end and the memory file stay out of it too.
  Script listing("ls /proc/self/fd");
  ChildCommand piped = listing.Command();
  piped.errorsToMemoryFile = true;
  piped.inputFromNull = true;
  ChildProcess lister;
  ASSERT_EQ(StartChild(piped, lister), ChildStart::Started);
  EXPECT_EQ(DrainAll(lister), "0\n1\n2\n3\n");
  EXPECT_EQ(ReapChild(lister), 0);
}

// More than a pipe holds: the child is never held up, whatever the limit
// of what is kept, and a pipe that is open but empty is told apart from
// its end.
TEST(ChildProcess, DrainingKeepsThePipeMovingAndTellsItsEnd) {
  const std::string written = std::string(1048576, '\0') + "errors too\n";
  {
    HeldScript held("head -c 1048576 /dev/zero; echo errors too >&2; read line; echo \"$line\"",
                    {.errorsToOutput = true});
    ASSERT_EQ(held.start, ChildStart::Started);
    ChildProcess& child = held.child;
    std::string output;
    for (;;) {
      ASSERT_TRUE(DrainChildOutput(child, output)) << "ended early";
      if (output.size() >= written.size()) break;
      pollfd waiting{child.outputFd, POLLIN, 0};
      poll(&waiting, 1, testing_support::HangLimitMs(30000));
    }
    // Held at its read: open, nothing more for now.
    EXPECT_TRUE(DrainChildOutput(child, output));
    EXPECT_EQ(output, written);
    ASSERT_EQ(write(held.go.write, "last\n", 5), 5);
    held.go.CloseWrite();
    EXPECT_EQ(DrainAll(child), "last\n");
    EXPECT_FALSE(DrainChildOutput(child, output)) << "the pipe's end stays the end";
    EXPECT_EQ(ReapChild(child), 0);
  }
  {
    Script script("head -c 1048576 /dev/zero");
    ChildProcess child;
    ASSERT_EQ(StartChild(script.Command(), child), ChildStart::Started);
    std::string output;
    while (DrainChildOutput(child, output, 1000)) {
      pollfd waiting{child.outputFd, POLLIN, 0};
      poll(&waiting, 1, testing_support::HangLimitMs(30000));
    }
    EXPECT_EQ(ReapChild(child), 0) << "the child was held up";
    EXPECT_GE(output.size(), 1000u);
    EXPECT_LE(output.size(), 1000u + 8192) << "what is past the limit is not kept";
  }
}

// Ended but not reaped: its id stays reserved, so signalling its group
// cannot reach a stranger, until ReapChild takes its exit code.
TEST(ChildProcess, TheEndTestLeavesTheChildUnreaped) {
  const struct {
    const char* script;
    int exitCode;
  } cases[] = {{"read line; exit 3", 3}, {"read line; kill -KILL $$", ExitSignalBase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    HeldScript held(c.script);
    ASSERT_EQ(held.start, ChildStart::Started);
    ChildProcess& child = held.child;
    EXPECT_FALSE(ChildHasEnded(child));
    held.go.CloseWrite();
    pollfd ended{child.pidFd, POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, testing_support::HangLimitMs(30000)), 1) << "the child did not end";
    EXPECT_TRUE(ChildHasEnded(child));
    EXPECT_TRUE(ChildHasEnded(child)) << "asking again reaps nothing";
    const std::string state = ReadFile("/proc/" + std::to_string(child.pid) + "/stat");
    EXPECT_NE(state.find(") Z "), std::string::npos) << state;
    const pid_t pid = child.pid;
    EXPECT_EQ(ReapChild(child), c.exitCode);
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  }
}

// SIGTERM to the whole group, then SIGKILL to what is left once the leader
// has ended or the grace is over; the leader itself is left to be reaped.
TEST(ChildProcess, EndingTheGroupReachesEveryMember) {
  const struct {
    const char* name;
    const char* script;
    int leaderSignal;
  } cases[] = {
      {"leader and member end on SIGTERM", "sleep 1000 & echo $!; read line", SIGTERM},
      {"a member that ignores SIGTERM", "(trap '' TERM; exec sleep 1000) & echo $!; read line", SIGTERM},
      {"a leader that ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $!; read line", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldScript held(c.script);
    ASSERT_EQ(held.start, ChildStart::Started);
    ChildProcess& child = held.child;
    const std::string output = FirstLine(child);
    const pid_t member = std::stoi(output);
    // Watched from before the end, so that its end is seen whoever reaps it.
    const int memberFd = int(syscall(SYS_pidfd_open, member, 0));
    EXPECT_GE(memberFd, 0) << "pidfd_open is missing: Linux 5.3 or later is needed";
    EndChildGroup(child.pid, child.pidFd, 300);
    pollfd ended{child.pidFd, POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, testing_support::HangLimitMs(30000)), 1) << "the leader did not end";
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, c.leaderSignal);
    EXPECT_EQ(ReapChild(child), ExitSignalBase);
    // The member was the shell's child; ended, it is reaped by init or by
    // whoever took the shell's orphans, and its pidfd tells its end either
    // way.
    pollfd memberEnd{memberFd, POLLIN, 0};
    const bool memberEnded = memberFd >= 0 && poll(&memberEnd, 1, testing_support::HangLimitMs(30000)) == 1;
    if (memberFd >= 0) close(memberFd);
    EXPECT_TRUE(memberEnded) << "the member lives on";
    if (!memberEnded) kill(member, SIGKILL);
  }
}

// PATH and the working folder of this test program, changed for one test
// and put back after it.
struct LookupPlace {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path workingDir = fs::current_path();
  ~LookupPlace() {
    setenv("PATH", path.c_str(), 1);
    fs::current_path(workingDir);
  }
};

// A program is looked up in PATH's absolute folders only: a relative entry,
// or an empty one, names the working folder, and what lies there (a
// download, another user's file) never runs in the place of a desktop's
// dialog program.
TEST(ChildProcess, LooksUpProgramsOnlyInAbsoluteFoldersOfPath) {
  TempDir scratch;
  const fs::path bin = scratch.path / "bin", here = scratch.path / "here";
  for (const auto& [folder, name] : {std::pair{bin, "installed"}, {here, "planted here"}, {here / "rel", "planted"}}) {
    fs::create_directories(folder);
    testing_support::WriteFile(folder / "zenity", std::string("#!/bin/sh\necho ") + name + "\n", 0755);
  }
  const LookupPlace restored;
  fs::current_path(here);
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {bin.string(), true},
      {":" + bin.string(), true},
      {".:" + bin.string(), true},
      {"rel:" + bin.string(), true},
      {"./rel:" + bin.string() + ":", true},
      {"", false},
      {":", false},
      {".:rel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    setenv("PATH", c.path.c_str(), 1);
    const std::string found = FindProgramInPath("zenity");
    if (!c.found) {
      EXPECT_EQ(found, "");
      continue;
    }
    EXPECT_EQ(found, (bin / "zenity").string());
    if (found != (bin / "zenity").string()) continue;
    std::string output;
    EXPECT_EQ(RunProgramToEnd({found}, output, 4096), 0);
    EXPECT_EQ(output, "installed\n");
  }
}

// The launcher killed: a child asked to end with it gets SIGTERM, or
// SIGKILL, which one that ignores SIGTERM cannot escape. The test stands in
// for init (a subreaper), so that it sees how the orphan ended.
TEST(ChildProcess, EndsWhenTheLauncherDies) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const struct {
    const char* name;
    bool kill;
    int signal;
  } cases[] = {{"SIGTERM at the launcher's death", false, SIGTERM}, {"SIGKILL at the launcher's death", true, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe started;
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      // The child ignores SIGTERM only when SIGKILL is asked for, so that
      // each signal shows itself as the one that ended it.
      Script script(c.kill ? "trap '' TERM; echo $$; exec sleep 1000" : "echo $$; exec sleep 1000");
      ChildCommand command = script.Command();
      command.outputFd = started.write;
      command.endsWithLauncher = !c.kill;
      command.killedWithLauncher = c.kill;
      ChildProcess child;
      if (StartChild(command, child) != ChildStart::Started) _exit(1);
      pause();
      _exit(0);
    }
    started.CloseWrite();
    char line[32] = {};
    ASSERT_GT(read(started.read, line, sizeof line - 1), 0);
    const pid_t orphan = std::atoi(line);
    const int orphanFd = int(syscall(SYS_pidfd_open, orphan, 0));
    ASSERT_GE(orphanFd, 0) << "pidfd_open is missing: Linux 5.3 or later is needed";
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    pollfd ended{orphanFd, POLLIN, 0};
    const bool endedInTime = poll(&ended, 1, testing_support::HangLimitMs(30000)) == 1;
    if (!endedInTime) kill(orphan, SIGKILL);
    close(orphanFd);
    EXPECT_TRUE(endedInTime) << "the child outlived the launcher";
    ASSERT_EQ(waitpid(orphan, &status, 0), orphan) << "the child did not come to the test once orphaned";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
