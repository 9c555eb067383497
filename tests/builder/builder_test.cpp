// The game builder run directly with the package's node: its command line,
// its package check, its checks of the extracted files, its events, reuse and
// --force, SIGTERM, and the game it installs refusing damaged data.
#include "support/road_fixture.h"

#include "builds/builds.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace testing_road;

using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

const fs::path kPackage = BRND_TEST_PACKAGE_DIR;

std::vector<std::string> BuilderCommand(const fs::path& cache, const std::vector<std::string>& more) {
  std::vector<std::string> argv = {PackagedNode().string(), (kPackage / "builder/tools/player-build.js").string(),
                                   "--install", kPackage.string(), "--cache", cache.string(), "--json"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

ProcessResult Builder(const fs::path& cache, const std::vector<std::string>& more) {
  return RunProcess(BuilderCommand(cache, more));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  return lines;
}

std::string ContractKey() { return GetJsonField(ReadFile(kPackage / "builder" / "contract.json"), "buildKey"); }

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
  // node counts the processors this process may run on, as the affinity
  // mask says (taskset, containers), not all those online.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const std::string processors = std::to_string(std::max(1, CPU_COUNT(&allowed)));
  const struct {
    std::string value, workers;
  } cases[] = {{"2", "2"}, {"1", "1"}, {"99999999999999999999", "3"}, {"", processors}, {"0", processors},
               {"-3", processors}, {"two", processors}, {" 2", processors},
               {"2x", processors}};
  for (const auto& c : cases) {
    SCOPED_TRACE("--jobs '" + c.value + "'");
    Cache cache;
    const ProcessResult result = Builder(cache.path, {"--jobs", c.value});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // The small modules make one chunk each, so at most three workers.
    const std::string workers = std::to_string(std::min(3, std::stoi(c.workers)));
    EXPECT_NE(result.out.find("on " + workers + " worker thread(s)\n"), std::string::npos) << result.out;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " / " + c.log);
    Cache cache;
    WriteFile(cache.path / "current.json", kOlderRecord);
    if (c.bytes == "-") fs::remove(cache.extract / c.file);
    else WriteFile(cache.extract / c.file, c.bytes);
    const ProcessResult result = Builder(cache.path, {"--jobs", "2"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(Lines(result.out).back(), "{\"ev\":\"error\",\"msg\":\"The game files read from your disc are damaged: " +
                                            c.what + ". Make the disc image again from your original disc and try "
                                            "again.\",\"log\":\"" + (cache.extract).string() + "/" + c.log + "\"}");
    EXPECT_EQ(ReadFile(cache.path / "current.json"), kOlderRecord);
    EXPECT_FALSE(fs::exists(cache.path / "builds") && !fs::is_empty(cache.path / "builds"));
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
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> argv = BuilderCommand(cache.path, {"--jobs", "1"});
  const pid_t builder = fork();
  ASSERT_GE(builder, 0);
  if (builder == 0) {
    dup2(out[1], 1);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(out[1]);
  // Wait for the conversion to be under way.
  std::string seen;
  char buffer[4096];
  while (seen.find("\"ev\":\"progress\"") == std::string::npos) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, std::size_t(got));
  }
  ASSERT_NE(seen.find("\"ev\":\"progress\""), std::string::npos) << seen;
  const auto sent = std::chrono::steady_clock::now();
  kill(builder, SIGTERM);
  int status = 0;
  waitpid(builder, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  std::printf("builder ended %.3f s after SIGTERM\n", seconds);
  EXPECT_EQ(ReadFile(cache.path / "current.json"), kOlderRecord);
  EXPECT_TRUE(fs::is_empty(cache.path / "builds"));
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
  EXPECT_EQ(version.out, "Harrowfield " BRND_VERSION " for Brindlecast, build " +
                             exe.parent_path().filename().string() + "\n");
}

// The game runs on a player's machine as the builder leaves it: the
// processor check linked in, and only libc and zlib from the system.
TEST(Builder, TheGameCarriesTheProcessorCheckAndItsOwnCxxRuntime) {
  const fs::path game = kPackage / "builder" / "game" / "harrowfield";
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
