// The game builder run directly with the package's node: its command line,
// its package check, its checks of the extracted files, its events, reuse and
// --force, SIGTERM, and the game it installs refusing damaged data.
#include "support/call_order.h"
#include "support/road_fixture.h"

#include "builds/build_record.h"
#include "builds/json_field.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace {

using namespace testing_road;

using testing_support::FindLine;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

// The package the builder runs from: a copy of the shipped files, made once
// per test program, never the built folder, which other programs may use.
const fs::path& Package() {
  static const fs::path copy = [] {
    static const testing_support::TempDir folder;
    testing_support::CopyShippedPackage(folder.path / "package", testing_support::PackageCopy::HardLinks);
    return fs::canonical(folder.path / "package");
  }();
  return copy;
}

std::vector<std::string> BuilderCommand(const fs::path& cache, const std::vector<std::string>& more,
                                        const fs::path& package = Package()) {
  std::vector<std::string> argv = {PackagedNode().string(),
                                   (package / "builder/tools/player-build.js").string(),
                                   "--install",
                                   package.string(),
                                   "--cache",
                                   cache.string(),
                                   "--json"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

ProcessResult Builder(const fs::path& cache, const std::vector<std::string>& more,
                      const fs::path& package = Package()) {
  return RunProcess(BuilderCommand(cache, more, package));
}

// The package's builder as another version would ship it: one builder file
// changed and the manifest and contract written again, so its key differs.
struct OtherVersion {
  OtherVersion() {
    fs::create_directories(path);
    fs::copy(Package() / "builder", path / "builder", fs::copy_options::recursive);
    const fs::path script = path / "builder" / "tools" / "player-build.js";
    WriteFile(script, ReadFile(script) + "// 9.9.9\n");
    testing_support::RunOrFail(testing_support::ShellWord(PackagedNode().string()) + " " +
                               testing_support::ShellWord(SourceFile("builder/tools/write-manifest.js").string()) +
                               " " + testing_support::ShellWord((path / "builder").string()) + " 9.9.9");
  }
  testing_support::TempDir scratch;
  fs::path path = scratch.path / "package";
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  return lines;
}

std::string ContractKey() { return GetJsonField(ReadFile(Package() / "builder" / "contract.json"), "buildKey"); }

// A record of another package's build, which a failed build leaves as it is.
const std::string kOlderRecord = "{\"buildKey\":\"older\",\"exe\":\"builds/x/harrowfield\",\"exeBytes\":1}\n";

// A cache whose work/extract holds the demo disc's five files, or small ones
// of the same kinds when the work itself does not matter.
struct Cache {
  explicit Cache(bool small = true) {
    const fs::path tree = DemoTree();
    for (const char* name : {"SYSTEM.CNF", "SCUS_913.70"}) fs::copy_file(tree / name, extract / name);
    for (const char* name : {"KERNEL.RMX", "MANAGER.RMX", "GAMECORE.RMX"}) {
      if (small) WriteFile(extract / name, std::string(3000, name[0]) + ReadFile(tree / name).substr(0, 200000));
      else LinkOrCopy(tree / name, extract / name);
    }
  }
  testing_support::TempDir scratch;
  fs::path path = fs::canonical(scratch.path);
  fs::path extract = [this] {
    fs::create_directories(path / "work" / "extract");
    return path / "work" / "extract";
  }();
};

std::string ExeOf(const std::string& record) { return GetJsonField(record, "exe"); }

// The build `result` reported made a new build in place of `old`, and the
// game of the new one starts.
void ExpectBuiltAnew(const fs::path& cache, const ProcessResult& result, const std::string& old) {
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.out.find("\"step\":\"reuse\""), std::string::npos) << result.out;
  const std::string rebuilt = ExeOf(ReadFile(cache / "current.json"));
  EXPECT_NE(rebuilt, old);
  EXPECT_EQ(RunProcess({(cache / rebuilt).string()}).exitCode, 0);
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool HasStaging(const fs::path& builds) {
  for (const std::string& name : Names(builds))
    if (name.rfind(".staging-", 0) == 0) return true;
  return false;
}

// A builder running in the background, its output read as it comes, so
// that a test can act at a given moment of the build.
struct RunningBuilder {
  explicit RunningBuilder(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      std::vector<char*> pointers;
      for (std::string& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    close(out[1]);
    fd = out[0];
  }
  ~RunningBuilder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
    if (fd >= 0) close(fd);
  }
  // Reads until the output holds text (to the end when it is empty); false
  // when the builder ended first.
  bool WaitFor(const std::string& text) {
    char buffer[4096];
    while (text.empty() || seen.find(text) == std::string::npos) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, std::size_t(got));
    }
    return true;
  }
  // The wait status; the rest of the output is in seen.
  int Wait() {
    WaitFor("");
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  pid_t pid = -1;
  int fd = -1;
  std::string seen;
};

// A builder whose conversion is held: hold_conversion.js, preloaded, stops a
// worker's first read of the game's code until Release, so that a test acts
// while the conversion is surely under way, however fast or loaded the
// machine.
struct HeldConversion {
  // The builder's command line, run with the hold.
  std::vector<std::string> Command(const std::vector<std::string>& builder) const {
    std::vector<std::string> argv = {(fs::path(testing_support::ToolsPath()) / "env").string(),
                                     "HELD_READ_MARK=" + mark.string(),
                                     "HELD_READ_RELEASE=" + release.string(),
                                     builder.at(0),
                                     "-r",
                                     SourceFile("tests/builder/hold_conversion.js").string()};
    argv.insert(argv.end(), builder.begin() + 1, builder.end());
    return argv;
  }
  // Whether a worker is held at its first read; false when the builder ended
  // first or the hang limit passed.
  bool WaitUntilHeld(const RunningBuilder& builder) const {
    bool ended = false;
    const bool done = testing_support::WaitUntil(
        [&] {
          if (fs::exists(mark)) return true;
          siginfo_t info{};
          ended = waitid(P_PID, id_t(builder.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
          return ended;
        },
        60000, 5);
    return done && !ended;
  }
  void Release() const { WriteFile(release, ""); }
  testing_support::TempDir scratch;
  fs::path mark = scratch.path / "held", release = scratch.path / "release";
};

TEST(Builder, CheckModeAnswersTheKeyTheAssemblyWrote) {
  const ProcessResult result = Builder("/nonexistent", {"--check-package", "--jobs", "4"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  ASSERT_EQ(ContractKey().size(), 64u);
  EXPECT_EQ(result.out, "{\"ev\":\"checked\",\"buildKey\":\"" + ContractKey() + "\"}\n");
}

TEST(Builder, AnUnknownOptionIsAnErrorEvent) {
  const ProcessResult result = Builder("/nonexistent", {"--check-package", "--fast"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "{\"ev\":\"error\",\"msg\":\"The game builder was started incorrectly.\",\"log\":\"unknown "
                        "option \\\"--fast\\\"\"}\n");
}

TEST(Builder, JobsTakesAPositiveNumberAndOtherwiseTheProcessors) {
  // A machine of the test's own: two processors (taskset; node counts the
  // affinity mask, not all those online), no cgroup CPU limit (an empty
  // cgroup file system in a private mount namespace) and memory to spare
  // (a /proc/meminfo bound over the real one).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::string processors;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) processors += (taken++ ? "," : "") + std::to_string(cpu);
  ASSERT_NE(processors.find(','), std::string::npos) << "This test needs two processors to run the builder on.";
  testing_support::TempDir scratch;
  std::string meminfo;
  for (const std::string& line : Lines(ReadFile("/proc/meminfo")))
    meminfo +=
        (line.rfind("MemAvailable:", 0) == 0 ? "MemAvailable:   " + std::to_string(8 << 20) + " kB" : line) + "\n";
  WriteFile(scratch.path / "meminfo", meminfo);
  const std::string machine = "set -e; mount -t tmpfs tmpfs /sys/fs/cgroup; mount --bind '" +
                              (scratch.path / "meminfo").string() + "' /proc/meminfo; exec \"$@\"";
  // Twelve chunks, enough work for three workers: the two processors decide.
  const struct {
    std::string value, workers;
  } cases[] = {{"1", "1"}, {"99999999999999999999", "2"}, {"", "2"}, {"0", "2"}, {"-3", "2"}, {"one", "2"}, {" 1", "2"},
               {"1x", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("--jobs '" + c.value + "'");
    Cache cache;
    for (const char* name : {"KERNEL.RMX", "MANAGER.RMX", "GAMECORE.RMX"})
      WriteFile(cache.extract / name, std::string(4 << 20, name[0]));
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh",      "-c",
                                     machine,   "sh", "taskset",       "-c",      processors};
    for (const std::string& arg : BuilderCommand(cache.path, {"--jobs", c.value})) argv.push_back(arg);
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("on " + c.workers + " worker thread(s)\n"), std::string::npos) << result.out;
  }
}

TEST(Builder, ReportsStepsProgressAndDoneAndRecordsTheBuild) {
  Cache cache(false);
  const ProcessResult result = Builder(cache.path, {"--jobs", "2"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  double last = -1;
  std::vector<std::string> steps;
  int progressEvents = 0;
  for (const std::string& line : Lines(result.out)) {
    if (line.rfind("{", 0) != 0) continue;
    const std::string ev = GetJsonField(line, "ev");
    if (ev == "step") steps.push_back(GetJsonMember(line, "step"));
    if (ev == "progress") {
      const double frac = std::stod(GetJsonField(line, "frac"));
      EXPECT_GE(frac, last);
      EXPECT_LE(frac, 1.0);
      last = frac;
      ++progressEvents;
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"check", "convert", "install"}));
  EXPECT_GT(progressEvents, 2);
  EXPECT_EQ(last, 1.0);
  EXPECT_EQ(Lines(result.out).back(), "{\"ev\":\"done\"}");

  const std::string record = ReadFile(cache.path / "current.json");
  EXPECT_NE(record.find("\"buildKey\": \"" + ContractKey() + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"previous\": \"\""), std::string::npos) << record;
  const std::string exe = ExeOf(record);
  ASSERT_EQ(exe.rfind("builds/", 0), 0u) << record;
  EXPECT_NE(record.find("\"exeBytes\": " + std::to_string(fs::file_size(cache.path / exe)) + ",\n"), std::string::npos);
  const ProcessResult game = RunProcess({(cache.path / exe).string(), "--data-dir", "/somewhere"});
  EXPECT_EQ(game.exitCode, 0) << game.err;
  EXPECT_NE(game.out.find("  data folder:       /somewhere\n"), std::string::npos) << game.out;
}

TEST(Builder, SameInputsReuseTheBuildAndForceBuildsAnew) {
  Cache cache;
  ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
  const std::string first = ReadFile(cache.path / "current.json");

  const ProcessResult reused = Builder(cache.path, {"--jobs", "2"});
  EXPECT_EQ(reused.exitCode, 0);
  EXPECT_NE(reused.out.find("\"step\":\"reuse\""), std::string::npos) << reused.out;
  EXPECT_EQ(ReadFile(cache.path / "current.json"), first);

  const ProcessResult forced = Builder(cache.path, {"--jobs", "2", "--force"});
  EXPECT_EQ(forced.exitCode, 0);
  const std::string second = ReadFile(cache.path / "current.json");
  const std::string firstFolder = fs::path(ExeOf(first)).parent_path().string();
  EXPECT_NE(ExeOf(second), ExeOf(first));
  EXPECT_NE(second.find("\"previous\": \"" + firstFolder + "\""), std::string::npos) << second;

  // A changed module is new input.
  WriteFile(cache.extract / "KERNEL.RMX", "another kernel");
  EXPECT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
  const std::string third = ReadFile(cache.path / "current.json");
  EXPECT_NE(ExeOf(third), ExeOf(second));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(cache.path / "builds")) kept.push_back(entry.path().filename());
  std::vector<std::string> expected = {fs::path(ExeOf(second)).parent_path().filename(),
                                       fs::path(ExeOf(third)).parent_path().filename()};
  std::sort(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

// Back on a version whose build is kept (a downgrade, say), that build
// becomes current again without converting anything, the one it replaces
// becoming the previous build; whether the record names it as previous or
// it is only in builds/.
TEST(Builder, AKeptBuildOfThisPackageFromTheSameInputsIsMadeCurrentAgain) {
  const OtherVersion other;
  for (const bool namedAsPrevious : {true, false}) {
    SCOPED_TRACE(namedAsPrevious ? "the record's previous build" : "a build only in builds/");
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}, other.path).exitCode, 0);
    const std::string kept = ExeOf(ReadFile(cache.path / "current.json"));
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const std::string replaced = ExeOf(ReadFile(cache.path / "current.json"));
    ASSERT_NE(replaced, kept);
    if (!namedAsPrevious) {
      std::string text = ReadFile(cache.path / "current.json");
      const std::string previous = "\"previous\": \"" + fs::path(kept).parent_path().string() + "\"";
      ASSERT_NE(text.find(previous), std::string::npos) << text;
      text.replace(text.find(previous), previous.size(), "\"previous\": null");
      WriteFile(cache.path / "current.json", text);
    }

    const ProcessResult back = Builder(cache.path, {"--jobs", "2"}, other.path);
    EXPECT_EQ(back.exitCode, 0) << back.out;
    EXPECT_NE(back.out.find("\"step\":\"reuse\""), std::string::npos) << back.out;
    EXPECT_EQ(back.out.find("\"step\":\"convert\""), std::string::npos) << back.out;
    const std::string record = ReadFile(cache.path / "current.json");
    EXPECT_EQ(ExeOf(record), kept);
    EXPECT_EQ(GetJsonField(record, "buildKey"),
              GetJsonField(ReadFile(other.path / "builder" / "contract.json"), "buildKey"));
    EXPECT_EQ(GetJsonField(record, "exeBytes"), std::to_string(fs::file_size(cache.path / kept)));
    EXPECT_EQ(GetJsonField(record, "previous"), fs::path(replaced).parent_path().string());
    EXPECT_TRUE(fs::exists(cache.path / replaced));
    EXPECT_EQ(RunProcess({(cache.path / kept).string()}).exitCode, 0);
  }
}

// A kept build is taken up only when it is what a build would make now.
TEST(Builder, AKeptBuildThatDiffersOrIsDamagedIsNotTakenUp) {
  const OtherVersion other;
  const struct {
    std::string name;
    std::function<void(const fs::path& cache, const fs::path& keptFolder)> change;
    std::vector<std::string> options;
  } cases[] = {
      {"its data damaged",
       [](const fs::path&, const fs::path& folder) {
         fs::resize_file(folder / "data" / "KERNEL.pak", fs::file_size(folder / "data" / "KERNEL.pak") - 1);
       },
       {}},
      {"its game program of another size",
       [](const fs::path&, const fs::path& folder) {
         WriteFile(folder / "harrowfield", ReadFile(folder / "harrowfield") + "x");
       },
       {}},
      {"other inputs from the disc",
       [](const fs::path& cache, const fs::path&) {
         const fs::path kernel = cache / "work" / "extract" / "KERNEL.RMX";
         WriteFile(kernel, ReadFile(kernel) + "another kernel");
       },
       {}},
      {"--force", [](const fs::path&, const fs::path&) {}, {"--force"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}, other.path).exitCode, 0);
    const std::string kept = ExeOf(ReadFile(cache.path / "current.json"));
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const std::string replaced = ExeOf(ReadFile(cache.path / "current.json"));
    c.change(cache.path, (cache.path / kept).parent_path());
    std::vector<std::string> options = {"--jobs", "2"};
    options.insert(options.end(), c.options.begin(), c.options.end());

    const ProcessResult back = Builder(cache.path, options, other.path);
    ExpectBuiltAnew(cache.path, back, kept);
    EXPECT_NE(ExeOf(ReadFile(cache.path / "current.json")), replaced);
  }
}

// Reuse checks the build's data as the game does at its start, so that a
// build the game would refuse is made again instead of reported ready.
TEST(Builder, DamagedDataOfTheCurrentBuildIsBuiltAgain) {
  const struct {
    std::string name;
    std::function<void(const fs::path& data)> damage;
  } cases[] = {
      {"a byte cut from KERNEL.pak",
       [](const fs::path& data) { fs::resize_file(data / "KERNEL.pak", fs::file_size(data / "KERNEL.pak") - 1); }},
      {"a byte changed in MANAGER.pak",
       [](const fs::path& data) {
         std::string bytes = ReadFile(data / "MANAGER.pak");
         bytes[bytes.size() / 2] ^= 1;
         WriteFile(data / "MANAGER.pak", bytes);
       }},
      {"GAMECORE.pak missing", [](const fs::path& data) { fs::remove(data / "GAMECORE.pak"); }},
      {"the index changed",
       [](const fs::path& data) {
         std::string text = ReadFile(data / "index.txt");
         text[text.find("file ") + 5] ^= 1;
         WriteFile(data / "index.txt", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const std::string damaged = ExeOf(ReadFile(cache.path / "current.json"));
    c.damage((cache.path / damaged).parent_path() / "data");
    ASSERT_EQ(RunProcess({(cache.path / damaged).string()}).exitCode, 4);

    ExpectBuiltAnew(cache.path, Builder(cache.path, {"--jobs", "2"}), damaged);
  }
}

TEST(Builder, DamagedInputsAreErrorsThatLeaveTheRecordAlone) {
  std::string elf = ReadFile(DemoTree() / "SCUS_913.70");
  const auto changed = [&](std::size_t at, char value) {
    std::string copy = elf;
    copy[at] = value;
    return copy;
  };
  const struct {
    std::string file, bytes; // nullopt-like: bytes "-" removes the file
    std::string what, log;
    std::uintmax_t sparseSize = 0; // the bytes padded to this size with a hole
  } cases[] = {
      {"SYSTEM.CNF", "-", "SYSTEM.CNF is missing", "SYSTEM.CNF: ENOENT"},
      {"SYSTEM.CNF", "BOOT2 = cdrom:SCUS_913.70;1\r\n", "SYSTEM.CNF names no boot program",
       "SYSTEM.CNF: no usable \\\"cdrom0:\\\\\\\" line"},
      {"SCUS_913.70", "-", "SCUS_913.70 is missing", "SCUS_913.70: ENOENT"},
      {"SCUS_913.70", "#!/bin/sh\n", "SCUS_913.70 is not a PlayStation 2 program", "SCUS_913.70: no ELF header"},
      {"SCUS_913.70", changed(4, 2), "SCUS_913.70 is not a PlayStation 2 program", "SCUS_913.70: class 2, not 32-bit"},
      {"SCUS_913.70", changed(5, 2), "SCUS_913.70 is not a PlayStation 2 program",
       "SCUS_913.70: data encoding 2, not little-endian"},
      {"SCUS_913.70", changed(18, 3), "SCUS_913.70 is not a PlayStation 2 program", "SCUS_913.70: machine 3, not MIPS"},
      {"KERNEL.RMX", "-", "KERNEL.RMX is missing", "KERNEL.RMX: ENOENT"},
      {"MANAGER.RMX", "", "MANAGER.RMX is empty", "MANAGER.RMX: 0 bytes"},
      {"SYSTEM.CNF", ReadFile(DemoTree() / "SYSTEM.CNF"), "SYSTEM.CNF is far too large", "SYSTEM.CNF: 2147483649 bytes",
       (std::uintmax_t(2) << 30) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " / " + c.log);
    Cache cache;
    WriteFile(cache.path / "current.json", kOlderRecord);
    if (c.bytes == "-") fs::remove(cache.extract / c.file);
    else WriteFile(cache.extract / c.file, c.bytes);
    if (c.sparseSize) fs::resize_file(cache.extract / c.file, c.sparseSize);
    const ProcessResult result = Builder(cache.path, {"--jobs", "2"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(Lines(result.out).back(),
              "{\"ev\":\"error\",\"msg\":\"The game files read from your disc are damaged: " + c.what +
                  ". Make the disc image again from your original disc and try "
                  "again.\",\"log\":\"" +
                  (cache.extract).string() + "/" + c.log + "\"}");
    EXPECT_EQ(ReadFile(cache.path / "current.json"), kOlderRecord);
    EXPECT_FALSE(fs::exists(cache.path / "builds") && !fs::is_empty(cache.path / "builds"));
  }
}

// A module cut or grown while it is converted would give data that is not
// what the disc holds: the build stops as for a damaged file. The module is
// made large (a hole) so that the conversion is still running when it
// changes.
TEST(Builder, AModuleThatChangesSizeDuringTheBuildIsDamagedInput) {
  const std::uintmax_t large = std::uintmax_t(256) << 20;
  const struct {
    std::string name, change;
    std::uintmax_t newSize;
  } cases[] = {{"KERNEL.RMX", "cut", 5 << 20}, {"KERNEL.RMX", "grown", large + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Cache cache(false);
    WriteFile(cache.path / "current.json", kOlderRecord);
    fs::remove(cache.extract / c.name);
    WriteFile(cache.extract / c.name, ReadFile(DemoTree() / c.name));
    fs::resize_file(cache.extract / c.name, large);
    HeldConversion hold;
    RunningBuilder builder(hold.Command(BuilderCommand(cache.path, {"--jobs", "1"})));
    ASSERT_TRUE(hold.WaitUntilHeld(builder)) << "the conversion did not start: " << (builder.WaitFor(""), builder.seen);
    fs::resize_file(cache.extract / c.name, c.newSize);
    hold.Release();
    const int status = builder.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << builder.seen;
    const std::vector<std::string> lines = Lines(builder.seen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back().rfind("{\"ev\":\"error\",\"msg\":\"The game files read from your disc are damaged: " + c.name +
                               " changed while the game was being prepared. Make the disc image again "
                               "from your original disc and try again.\",\"log\":\"" +
                               (cache.extract / c.name).string(),
                           0),
        0u)
        << lines.back();
    EXPECT_EQ(ReadFile(cache.path / "current.json"), kOlderRecord);
    EXPECT_TRUE(fs::is_empty(cache.path / "builds"));
  }
}

// --jobs is only an upper bound: the workers are also no more than the
// processors of the affinity mask (taskset), than a cgroup's CPU limit
// grants (cpu.max, here in a private mount namespace over the cgroup file
// system), than pay for their start (the demo disc's modules make 41
// chunks of 1 MiB, worth six workers) and than the memory allows
// (MemAvailable of a /proc/meminfo bound over the real one).
TEST(Builder, WorkersAreSizedToTheProcessorsTheChunksAndTheMemory) {
  std::string group = "/";
  for (const std::string& line : Lines(ReadFile("/proc/self/cgroup")))
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  // Two of the processors this test may run on, whichever they are: the
  // builder must count what its affinity mask allows. For more than the
  // machine may have, processor_count.js makes node count four.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<std::string> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(std::to_string(cpu));
  ASSERT_EQ(cpus.size(), 2u) << "This test needs two processors to run the builder on.";
  const std::string two = cpus[0] + "," + cpus[1], four = "four";
  testing_support::TempDir scratch;
  const struct {
    std::string processors, cpuMax; // cpuMax empty: no limit
    int moduleMiB;                  // 0: the demo disc's modules
    int memAvailableMiB;
    std::string workers;
  } cases[] = {
      {two, "", 0, 8192, "2"},
      {"", "100000 100000", 0, 8192, "1"},
      {two, "250000 100000", 0, 8192, "2"},
      {two, "50000 100000", 0, 8192, "1"},
      {four, "max 100000", 0, 8192, "4"},
      {four, "", 1, 8192, "2"}, // three chunks: more workers would take longer to start
      {four, "", 4, 8192, "3"}, // twelve
      {four, "", 0, 140, "3"},  // at most half of what is available
      {four, "", 0, 100, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("processors " + c.processors + ", cpu.max " + c.cpuMax + ", modules of " +
                 std::to_string(c.moduleMiB) + " MiB, MemAvailable " + std::to_string(c.memAvailableMiB) + " MiB");
    Cache cache(false);
    if (c.moduleMiB)
      for (const char* name : {"KERNEL.RMX", "MANAGER.RMX", "GAMECORE.RMX"}) {
        fs::remove(cache.extract / name);
        WriteFile(cache.extract / name, std::string(std::size_t(c.moduleMiB) << 20, name[0]));
      }
    // The machine's own CPU limit and memory play no part: a cgroup file
    // system and a /proc/meminfo of the case's own, in a private mount
    // namespace.
    std::string script = "set -e; mount -t tmpfs tmpfs /sys/fs/cgroup; ";
    if (!c.cpuMax.empty())
      script += "mkdir -p \"/sys/fs/cgroup" + group + "\"; echo '" + c.cpuMax + "' >/sys/fs/cgroup/cpu.max; ";
    std::string meminfo;
    for (const std::string& line : Lines(ReadFile("/proc/meminfo")))
      meminfo +=
          (line.rfind("MemAvailable:", 0) == 0 ? "MemAvailable:   " + std::to_string(c.memAvailableMiB * 1024) + " kB"
                                               : line) +
          "\n";
    WriteFile(scratch.path / "meminfo", meminfo);
    script += "mount --bind '" + (scratch.path / "meminfo").string() + "' /proc/meminfo; ";
    std::vector<std::string> argv = {"unshare", "-m", "--propagation",        "private",
                                     "sh",      "-c", script + "exec \"$@\"", "sh"};
    std::vector<std::string> builder = BuilderCommand(cache.path, {"--jobs", "1000"});
    if (c.processors == four) {
      argv.insert(argv.end(), {"env", "BUILDER_TEST_PROCESSORS=4"});
      builder.insert(builder.begin() + 1, {"-r", SourceFile("tests/builder/processor_count.js").string()});
    } else if (!c.processors.empty()) {
      argv.insert(argv.end(), {"taskset", "-c", c.processors});
    }
    argv.insert(argv.end(), builder.begin(), builder.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("converting 3 modules on " + c.workers + " worker thread(s)\n"), std::string::npos)
        << result.out;
  }
}

TEST(Builder, ACacheItCannotWriteIsAnErrorEvent) {
  Cache cache;
  // Run as a user who may read the inputs but not write the cache.
  fs::permissions(cache.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  testing_support::ProcessOptions options;
  options.runAsUid = testing_support::kUnprivilegedUid;
  const ProcessResult result = RunProcess(BuilderCommand(cache.path, {"--jobs", "2"}), options);
  EXPECT_EQ(result.exitCode, 5) << result.out;
  EXPECT_NE(result.out.find("{\"ev\":\"error\",\"msg\":\"Could not write the prepared game to " + cache.path.string() +
                            ". Check that the drive is not full or read-only.\",\"log\":\"EACCES "),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(cache.path / "current.json"));
  EXPECT_FALSE(fs::exists(cache.path / "builds"));
}

TEST(Builder, SigtermStopsTheBuildAtOnceAndLeavesTheRecord) {
  Cache cache(false);
  WriteFile(cache.path / "current.json", kOlderRecord);
  HeldConversion hold;
  RunningBuilder builder(hold.Command(BuilderCommand(cache.path, {"--jobs", "1"})));
  ASSERT_TRUE(hold.WaitUntilHeld(builder)) << "the conversion did not start: " << (builder.WaitFor(""), builder.seen);
  const auto sent = std::chrono::steady_clock::now();
  kill(builder.pid, SIGTERM);
  const int status = builder.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  std::printf("builder ended %.3f s after SIGTERM\n", seconds);
  EXPECT_EQ(ReadFile(cache.path / "current.json"), kOlderRecord);
  EXPECT_TRUE(fs::is_empty(cache.path / "builds"));
}

TEST(Builder, TheNextBuildRemovesWhatAKilledBuildLeft) {
  Cache cache(false);
  for (int killed = 0; killed < 2; ++killed) {
    HeldConversion hold;
    RunningBuilder builder(hold.Command(BuilderCommand(cache.path, {"--jobs", "1"})));
    ASSERT_TRUE(hold.WaitUntilHeld(builder)) << "the conversion did not start: " << (builder.WaitFor(""), builder.seen);
    kill(builder.pid, SIGKILL);
    builder.Wait();
  }
  ASSERT_TRUE(HasStaging(cache.path / "builds"));
  const ProcessResult result = Builder(cache.path, {"--jobs", "2"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(Names(cache.path / "builds"),
            std::vector<std::string>{fs::path(ExeOf(ReadFile(cache.path / "current.json"))).parent_path().filename()});
}

// builds/ moved by the player to another place and linked back: the builder
// builds there, and of all that lives there it removes only its own old
// builds, never what a link inside leads to.
TEST(Builder, PruningTouchesNothingOfThePlayers) {
  Cache cache;
  testing_support::TempDir elsewhere;
  const fs::path moved = fs::canonical(elsewhere.path) / "builds";
  const fs::path keep = fs::canonical(elsewhere.path) / "keep";
  fs::create_directories(moved / "photos");
  fs::create_directories(keep);
  WriteFile(moved / "notes.txt", "my notes");
  WriteFile(moved / "photos" / "1.jpg", "a photo");
  WriteFile(keep / "letter.txt", "a letter");
  // Links named as the builder names its own folders, leading to the player's.
  fs::create_directory_symlink(keep, moved / "20200101-000000-0123abcd");
  fs::create_directory_symlink(keep, moved / ".staging-AbC123");
  // The player's own folders under such names: the name proves nothing.
  WriteFile(moved / "20200101-000000-deadbeef" / "wedding.jpg", "the wedding");
  WriteFile(moved / ".staging-AbCdEf" / "thesis.odt", "the thesis");
  fs::create_directory_symlink(moved, cache.path / "builds");

  std::vector<std::string> builds;
  for (int run = 0; run < 3; ++run) {
    const ProcessResult result = Builder(cache.path, {"--jobs", "2", "--force"});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    builds.push_back(fs::path(ExeOf(ReadFile(cache.path / "current.json"))).parent_path().filename());
  }
  EXPECT_TRUE(fs::is_symlink(cache.path / "builds"));
  std::vector<std::string> expected = {".staging-AbC123",
                                       ".staging-AbCdEf",
                                       "20200101-000000-0123abcd",
                                       "20200101-000000-deadbeef",
                                       builds[1],
                                       builds[2],
                                       "notes.txt",
                                       "photos"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(moved), expected);
  EXPECT_EQ(ReadFile(moved / "notes.txt"), "my notes");
  EXPECT_EQ(ReadFile(moved / "photos" / "1.jpg"), "a photo");
  EXPECT_EQ(Names(moved / "20200101-000000-deadbeef"), std::vector<std::string>{"wedding.jpg"});
  EXPECT_EQ(ReadFile(moved / "20200101-000000-deadbeef" / "wedding.jpg"), "the wedding");
  EXPECT_EQ(Names(moved / ".staging-AbCdEf"), std::vector<std::string>{"thesis.odt"});
  EXPECT_EQ(ReadFile(moved / ".staging-AbCdEf" / "thesis.odt"), "the thesis");
  EXPECT_EQ(Names(keep), std::vector<std::string>{"letter.txt"});
}

std::string FolderOf(const std::string& exe) { return fs::path(exe).parent_path().string(); }

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// What the launcher would fall back on, by its own reading of the record,
// with the given executable refused.
fs::path LaunchersPreviousGame(const fs::path& cache, const fs::path& refused) {
  const testing_support::TempDir noPackage;
  return FindPreviousGame({cache, ContractKey(), noPackage.path, noPackage.path / "launcher"}, refused);
}

// Two builds, the second current with the first as its previous; then the
// record or the current build is spoilt. The next build must not delete the
// last good build: with a record it cannot read, it deletes nothing, and its
// record's "previous" is the newest build that the launcher can still fall
// back on.
TEST(Builder, ARecordThatNamesNoGoodBuildNeverCostsTheLastGoodOne) {
  const auto rewriteRecord = [](const fs::path& cache, const std::string& from, const std::string& to) {
    std::string record = ReadFile(cache / "current.json");
    record.replace(record.find(from), from.size(), to);
    WriteFile(cache / "current.json", record);
  };
  enum Kept { BothOld, FirstOnly };
  const struct {
    std::string name;
    std::function<void(const fs::path& cache, const std::string& second)> spoil;
    Kept kept;
  } cases[] = {
      {"record cut to nothing",
       [](const fs::path& cache, const std::string&) { WriteFile(cache / "current.json", ""); }, BothOld},
      {"record cut short",
       [](const fs::path& cache, const std::string&) {
         fs::resize_file(cache / "current.json", fs::file_size(cache / "current.json") / 2);
       },
       BothOld},
      {"record grown to 3 GiB (a hole)",
       [](const fs::path& cache, const std::string&) {
         fs::resize_file(cache / "current.json", std::uintmax_t(3) << 30);
       },
       BothOld},
      {"record padded with blanks to 1 MiB and a byte",
       [](const fs::path& cache, const std::string&) {
         const std::string record = ReadFile(cache / "current.json");
         WriteFile(cache / "current.json", record + std::string((std::size_t{1} << 20) + 1 - record.size(), ' '));
       },
       BothOld},
      {"record a FIFO",
       [](const fs::path& cache, const std::string&) {
         fs::remove(cache / "current.json");
         ASSERT_EQ(mkfifo((cache / "current.json").c_str(), 0644), 0);
       },
       BothOld},
      {"record linked to /dev/zero",
       [](const fs::path& cache, const std::string&) {
         fs::remove(cache / "current.json");
         fs::create_symlink("/dev/zero", cache / "current.json");
       },
       BothOld},
      {"record names a missing build",
       [](const fs::path& cache, const std::string& second) { fs::remove_all(cache / FolderOf(second)); }, FirstOnly},
      {"record names a build the launcher refused",
       [&](const fs::path& cache, const std::string& second) {
         rewriteRecord(cache, "\"exeBytes\": " + std::to_string(fs::file_size(cache / second)), "\"exeBytes\": 0");
       },
       FirstOnly},
      {"current game cut short",
       [](const fs::path& cache, const std::string& second) {
         fs::resize_file(cache / second, fs::file_size(cache / second) - 1);
       },
       FirstOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const std::string first = ExeOf(ReadFile(cache.path / "current.json"));
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2", "--force"}).exitCode, 0);
    const std::string second = ExeOf(ReadFile(cache.path / "current.json"));
    c.spoil(cache.path, second);

    // Built anew: the builds kept from the same inputs would be taken up.
    const ProcessResult result = Builder(cache.path, {"--jobs", "2", "--force"});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const std::string record = ReadFile(cache.path / "current.json");
    const std::string third = ExeOf(record);
    const std::string previous = c.kept == BothOld ? second : first;
    EXPECT_EQ(GetJsonField(record, "previous"), FolderOf(previous)) << record;
    EXPECT_EQ(LaunchersPreviousGame(cache.path, cache.path / third), cache.path / previous);
    std::vector<std::string> kept = {fs::path(first).parent_path().filename(),
                                     fs::path(third).parent_path().filename()};
    if (c.kept == BothOld) kept.push_back(fs::path(second).parent_path().filename());
    EXPECT_EQ(Names(cache.path / "builds"), Sorted(kept));

    // With a sound record again, the next build keeps two builds as ever.
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2", "--force"}).exitCode, 0);
    const std::string fourth = ExeOf(ReadFile(cache.path / "current.json"));
    EXPECT_EQ(Names(cache.path / "builds"),
              Sorted({fs::path(third).parent_path().filename(), fs::path(fourth).parent_path().filename()}));
  }
}

// Builds made at distinct times, named as the builder names them: the
// older one carries a higher number, which only the time must outweigh.
const std::string kOlderBuild = "builds/20200101-000000-aaaaaaaa-9", kNewerBuild = "builds/20210101-000000-bbbbbbbb";

// When the record names no build to keep, "previous" is the newest build
// by its time that still has its game; a build that lost its game is never
// chosen, neither as the record's previous nor as the newest one.
TEST(Builder, PreviousIsTheNewestBuildThatStillHasItsGame) {
  const std::string missing = "builds/20220101-000000-cccccccc";
  const struct {
    std::string name;
    std::string record;
    bool newerLostItsGame;
    std::string previous;
  } cases[] = {
      {"no record", "", false, kNewerBuild},
      {"no record, the newest build lost its game", "", true, kOlderBuild},
      {"the record's build is gone and its previous lost its game",
       "{\"buildKey\":\"" + ContractKey() + "\",\"exe\":\"" + missing +
           "/harrowfield\",\"exeBytes\":1,\"previous\":\"" + kNewerBuild + "\"}\n",
       true, kOlderBuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const fs::path made = (cache.path / ExeOf(ReadFile(cache.path / "current.json"))).parent_path();
    for (const std::string& build : {kOlderBuild, kNewerBuild})
      fs::copy(made, cache.path / build, fs::copy_options::recursive);
    fs::remove_all(made);
    if (c.newerLostItsGame) fs::remove(cache.path / kNewerBuild / "harrowfield");
    WriteFile(cache.path / "current.json", c.record);

    // Built anew: the builds kept from the same inputs would be taken up.
    const ProcessResult result = Builder(cache.path, {"--jobs", "2", "--force"});
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const std::string record = ReadFile(cache.path / "current.json");
    EXPECT_EQ(GetJsonField(record, "previous"), c.previous) << record;
    EXPECT_TRUE(fs::exists(cache.path / c.previous / "harrowfield"));
  }
}

// A FIFO or a device where the builder reads its own files must neither
// stop it nor flood its memory: the build's data is read only from regular
// files of a sane size, and a build whose data cannot be read so is made
// again.
TEST(Builder, ReadsOnlyRegularFilesOfTheCurrentBuild) {
  const struct {
    std::string file;
    bool fifo; // else a link to /dev/zero
  } cases[] = {{"index.txt", true}, {"index.txt", false}, {"KERNEL.pak", true}, {"GAMECORE.pak", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.fifo ? " a FIFO" : " linked to /dev/zero"));
    Cache cache;
    ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
    const std::string first = ExeOf(ReadFile(cache.path / "current.json"));
    const fs::path planted = (cache.path / first).parent_path() / "data" / c.file;
    fs::remove(planted);
    if (c.fifo) ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
    else fs::create_symlink("/dev/zero", planted);

    // A generous limit: a builder that waits on the FIFO never ends.
    testing_support::ProcessOptions options;
    options.timeoutSeconds = 60;
    ExpectBuiltAnew(cache.path, RunProcess(BuilderCommand(cache.path, {"--jobs", "2"}), options), first);
  }
}

// A record's temporary file that a stopped build left is removed at the
// next build, also when it is a link: nothing is written through it.
TEST(Builder, RemovesTheRecordTemporaryFilesAStoppedBuildLeft) {
  Cache cache;
  const testing_support::TempDir elsewhere;
  const fs::path secret = elsewhere.path / "secret.txt";
  WriteFile(secret, "the player's own words", 0600);
  WriteFile(cache.path / ".current.json.4242.tmp", "{\"buildKey\":");
  fs::create_symlink(secret, cache.path / ".current.json.77.tmp");
  WriteFile(cache.path / "notes.tmp", "the player's notes");

  ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
  EXPECT_EQ(Names(cache.path), (std::vector<std::string>{"builds", "current.json", "notes.tmp", "work"}));
  EXPECT_EQ(ReadFile(secret), "the player's own words");
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What a power cut may not undo, in the builder's own system calls: each
// file is flushed before it is renamed into place, and the folder it (or a
// new folder) went into is flushed after, before the record that names the
// build is in place.
TEST(Builder, FlushesEachFileAndFolderBeforeTheRecordNamesThem) {
  Cache cache;
  const fs::path trace = cache.path.parent_path() / (cache.path.filename().string() + ".trace");
  const std::string calls = "trace=mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync";
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", trace.string(), "-e", calls};
  for (const std::string& arg : BuilderCommand(cache.path, {"--jobs", "2"})) argv.push_back(arg);
  const ProcessResult result = RunProcess(argv);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::vector<std::string> lines = Lines(ReadFile(trace));
  fs::remove(trace);
  std::string traced;
  for (const std::string& line : lines) traced += line + "\n";
  SCOPED_TRACE(traced);
  const std::string dir = cache.path.string(), builds = dir + "/builds";
  const std::string exe = ExeOf(ReadFile(cache.path / "current.json"));
  const std::string build = dir + "/" + FolderOf(exe);
  const auto folderSync = [](const std::string& folder) { return "<" + folder + ">) = 0"; };

  // builds/ made, then its entry in the cache flushed.
  const std::size_t madeBuilds = FindLine(lines, 0, {"mkdir", "\"" + builds + "\""});
  ASSERT_NE(madeBuilds, std::string::npos);
  const std::size_t syncedBuildsEntry = FindLine(lines, madeBuilds, {"fsync(", folderSync(dir)});
  // The build folder: its files and itself flushed, renamed into builds/,
  // builds/ flushed.
  const std::size_t movedBuild = FindLine(lines, 0, {"rename", "\"" + build + "\""});
  ASSERT_NE(movedBuild, std::string::npos);
  const std::size_t stagingAt = lines[movedBuild].find(builds + "/.staging-");
  ASSERT_NE(stagingAt, std::string::npos) << lines[movedBuild];
  const std::string staging = lines[movedBuild].substr(stagingAt, lines[movedBuild].find('"', stagingAt) - stagingAt);
  for (const std::string& flushed : {staging + "/" + fs::path(exe).filename().string(), staging + "/data/KERNEL.pak",
                                     staging + "/data/index.txt", staging + "/data", staging})
    EXPECT_LT(FindLine(lines, 0, {"fsync(", "<" + flushed + ">)"}), movedBuild) << flushed;
  const std::size_t syncedBuilds = FindLine(lines, movedBuild, {"fsync(", folderSync(builds)});
  // The record: flushed, renamed over current.json, the cache flushed.
  const std::size_t movedRecord = FindLine(lines, 0, {"rename", "\"" + dir + "/current.json\""});
  ASSERT_NE(movedRecord, std::string::npos);
  const std::string temporary = dir + "/.current.json.";
  EXPECT_LT(FindLine(lines, 0, {"fsync(", "<" + temporary}), movedRecord);
  EXPECT_LT(syncedBuildsEntry, movedRecord);
  EXPECT_LT(syncedBuilds, movedRecord);
  EXPECT_NE(FindLine(lines, movedRecord, {"fsync(", folderSync(dir)}), std::string::npos);
}

// The record is the last file a build writes. When the drive is full by then,
// the build folder goes again instead of holding the space as an orphan. A
// small tmpfs in a private mount namespace, first measured with one whole
// build, then allowed one file less.
TEST(Builder, ABuildWhoseRecordCannotBeWrittenIsRemoved) {
  Cache cache;
  const fs::path mounted = cache.path / "full";
  fs::create_directory(mounted);
  const std::string script =
      "set -e; mount -t tmpfs -o size=64m tmpfs \"$0\"; mkdir \"$0/work\"; cp -r \"$1\" \"$0/work/extract\"; "
      "used() { stat -f -c '%c %d' \"$0\" | awk '{print $1 - $2}'; }; "
      "\"$2\" \"$3\" --install \"$4\" --cache \"$0\" --json --jobs 2 >/dev/null; "
      "files=$(used); rm -r \"$0/builds\" \"$0/current.json\"; "
      "mount -o remount,nr_inodes=$((files - 1)) \"$0\"; "
      "set +e; \"$2\" \"$3\" --install \"$4\" --cache \"$0\" --json --jobs 2; echo \"exit $?\"; "
      "echo \"builds: $(ls -A \"$0/builds\")\"; echo \"cache:\" $(ls -A \"$0\")";
  const ProcessResult result = RunProcess({"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                           mounted.string(), cache.extract.string(), PackagedNode().string(),
                                           (Package() / "builder/tools/player-build.js").string(), Package().string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_GE(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[lines.size() - 4].rfind("{\"ev\":\"error\",\"msg\":\"Could not write the prepared game to " +
                                              mounted.string() +
                                              ". Check that the drive is not full or read-only.\","
                                              "\"log\":\"ENOSPC ",
                                          0),
            0u)
      << result.out;
  EXPECT_EQ(lines[lines.size() - 3], "exit 5") << result.out;
  EXPECT_EQ(lines[lines.size() - 2], "builds: ") << result.out;
  EXPECT_EQ(lines.back(), "cache: builds work") << result.out;
}

TEST(Builder, TheGameRefusesDamagedData) {
  Cache cache;
  ASSERT_EQ(Builder(cache.path, {"--jobs", "2"}).exitCode, 0);
  const fs::path exe = cache.path / ExeOf(ReadFile(cache.path / "current.json"));
  const fs::path data = exe.parent_path() / "data";
  const struct {
    std::string file, problem;
  } cases[] = {{"GAMECORE.pak", "data/GAMECORE.pak does not match its record"},
               {"index.txt", "data/index.txt does not match its check line"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string good = ReadFile(data / c.file);
    std::string bad = good;
    bad[bad.size() / 3] ^= 0x20;
    WriteFile(data / c.file, bad);
    const ProcessResult result = RunProcess({exe.string()});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Harrowfield: The game's data is damaged (" + c.problem +
                              "). Start Brindlecast once with --rebuild to prepare the game again.\n");
    WriteFile(data / c.file, good);
  }
  EXPECT_EQ(RunProcess({exe.string()}).exitCode, 0);
  const ProcessResult version = RunProcess({exe.string(), "--version"});
  EXPECT_EQ(version.out,
            "Harrowfield " BRND_VERSION " for Brindlecast, build " + exe.parent_path().filename().string() + "\n");
}

// The game runs on a player's machine as the builder leaves it: the
// processor check linked in, and only libc and zlib from the system.
TEST(Builder, TheGameCarriesTheProcessorCheckAndItsOwnCxxRuntime) {
  const fs::path game = Package() / "builder" / "game" / "harrowfield";
  testing_support::ProcessOptions options;
  options.envEdit = {{"BRND_PROCGATE_FAIL", "1"}, {"BRND_HIDDENWINDOW", "1"}};
  const ProcessResult refused = RunProcess({game.string(), "--help"}, options);
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("Brindlecast: Brindlecast needs a processor with AVX2", 0), 0u) << refused.err;

  const ProcessResult needed = RunProcess({"readelf", "-d", game.string()});
  ASSERT_EQ(needed.exitCode, 0);
  EXPECT_NE(needed.out.find("[libz.so.1]"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("libstdc++"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("libgcc_s"), std::string::npos) << needed.out;
}

} // namespace
