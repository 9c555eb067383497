// The release archive as players download it (made by scripts/release, which
// scripts/test runs before the suites). Every program and library in it must
// start on the oldest system the package supports: Debian 11, Ubuntu 20.04
// and SteamOS 3, with glibc 2.31 and GCC 10's C++ runtime. Its programs are
// stripped, and their debug information is in the debug archive.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_support::RunProcess;
using testing_support::TempDir;

const std::string kName = "brindlecast-" BRND_VERSION;
const fs::path kArchive = fs::path(BRND_RELEASE_DIR) / (kName + "-linux-x86_64.tar.xz");
const fs::path kDebugArchive = fs::path(BRND_RELEASE_DIR) / (kName + "-linux-x86_64-debug.tar.xz");
// The package's folder keeps one name whatever the version, so that an
// installed folder's name stays true after an update.
const std::string kPackageFolder = "brindlecast";

// The newest version of each library namespace that a shipped file may need.
// Node.js's own build needs glibc 2.28 and stays below these.
struct Ceiling {
  const char* library;
  const char* newest;
};
constexpr Ceiling kCeilings[] = {
    {"GLIBC", "2.31"},     // Debian 11's glibc
    {"GLIBCXX", "3.4.28"}, // GCC 10's libstdc++
    {"CXXABI", "1.3.12"},  // GCC 10's libstdc++
    {"GCC", "7.0.0"},      // libgcc_s: the newest version GCC 10's has
};

// Both archives, unpacked once for the test program. A missing archive fails
// every test, never skips it.
class ReleasePackage : public ::testing::Test {
protected:
  void SetUp() override {
    static const std::string problem = UnpackArchives();
    ASSERT_TRUE(problem.empty()) << problem;
  }

  // Empty when both archives are unpacked, else what went wrong.
  static std::string UnpackArchives() {
    for (const fs::path& archive : {kArchive, kDebugArchive}) {
      if (!fs::is_regular_file(archive)) {
        return "There is no release archive at " + archive.string() +
               ". Run ./scripts/release first; this test checks what it builds.";
      }
      const auto untar = RunProcess({"tar", "-xJf", archive.string(), "-C", Unpacked().path.string()});
      if (untar.exitCode != 0) return archive.string() + " could not be unpacked: " + untar.err;
    }
    return "";
  }

  static TempDir& Unpacked() {
    static TempDir folder;
    return folder;
  }
  static fs::path Package() { return Unpacked().path / kPackageFolder; }
  static fs::path DebugFolder() { return Unpacked().path / (kName + "-debug"); }

  // Every ELF file of the package, relative to its folder.
  static std::vector<fs::path> ElfFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(Package())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      char magic[4] = {};
      if (in.read(magic, 4) && std::string(magic, 4) == "\x7f"
                                                        "ELF")
        files.push_back(fs::relative(entry.path(), Package()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::string Readelf(const std::string& option, const fs::path& file) {
    const auto run = RunProcess({"readelf", option, "--wide", file.string()});
    EXPECT_EQ(run.exitCode, 0) << "readelf " << option << " " << file.string() << ": " << run.err;
    return run.out;
  }
};

// "2.3.4" is newer than "2.3" and older than "2.10".
bool IsNewer(const std::string& version, const std::string& than) {
  std::istringstream a(version), b(than);
  std::string x, y;
  while (true) {
    const bool moreA = static_cast<bool>(std::getline(a, x, '.'));
    const bool moreB = static_cast<bool>(std::getline(b, y, '.'));
    if (!moreA) return false;
    if (!moreB) return true;
    if (std::stoul(x) != std::stoul(y)) return std::stoul(x) > std::stoul(y);
  }
}

// The versions a file needs from other libraries ("GLIBC_2.14"), read from
// readelf's "Version needs" section alone: a library's own definitions do
// not count.
std::vector<std::string> NeededVersions(const std::string& readelfVersions) {
  std::vector<std::string> needed;
  std::istringstream lines(readelfVersions);
  bool inNeeds = false;
  static const std::regex kVersionName(R"(Name: (\S+))");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Version ", 0) == 0) inNeeds = line.rfind("Version needs section", 0) == 0;
    std::smatch match;
    if (inNeeds && std::regex_search(line, match, kVersionName)) needed.push_back(match[1]);
  }
  return needed;
}

std::vector<std::string> NeededLibraries(const std::string& readelfDynamic) {
  std::vector<std::string> libraries;
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(readelfDynamic.begin(), readelfDynamic.end(), kNeeded);
       it != std::sregex_iterator(); ++it) {
    libraries.push_back((*it)[1]);
  }
  return libraries;
}

TEST(ReleaseVersionOrder, ComparesNumberByNumber) {
  EXPECT_TRUE(IsNewer("2.32", "2.31"));
  EXPECT_TRUE(IsNewer("2.3.4", "2.3"));
  EXPECT_TRUE(IsNewer("2.10", "2.9"));
  EXPECT_FALSE(IsNewer("2.31", "2.31"));
  EXPECT_FALSE(IsNewer("2.2.5", "2.31"));
  EXPECT_FALSE(IsNewer("3.4.21", "3.4.28"));
}

TEST_F(ReleasePackage, NeedsNothingNewerThanTheOldestSupportedSystem) {
  const auto files = ElfFiles();
  // The programs that must be there; a package without them proves nothing.
  for (const char* expected :
       {"launcher", "lib/brindlecast-prepare", "install-update", "builder/game/harrowfield", "lib/libchdr.so.0",
        "toolchain/node/node", "toolchain/lib/libatomic.so.1", "procgate.o"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), fs::path(expected)), files.end()) << expected << " is missing";
  }
  for (const fs::path& file : files) {
    for (const std::string& needed : NeededVersions(Readelf("-V", Package() / file))) {
      const auto underscore = needed.rfind('_');
      const std::string library = needed.substr(0, underscore), version = needed.substr(underscore + 1);
      for (const Ceiling& ceiling : kCeilings) {
        if (library != ceiling.library) continue;
        const bool numbered = !version.empty() && version.find_first_not_of("0123456789.") == std::string::npos;
        EXPECT_TRUE(numbered && !IsNewer(version, ceiling.newest))
            << file.string() << " needs " << needed << ", newer than " << ceiling.library << "_" << ceiling.newest
            << " of the oldest supported system";
      }
    }
  }
}

// The ready start, the most frequent start, loads the C library alone: on
// glibc 2.31 threads and dlopen would bring libpthread and libdl along, and
// only the preparing program needs them.
TEST_F(ReleasePackage, TheLauncherNeedsTheCLibraryAlone) {
  EXPECT_EQ(NeededLibraries(Readelf("-d", Package() / "launcher")),
            (std::vector<std::string>{"libc.so.6", "ld-linux-x86-64.so.2"}));
}

TEST_F(ReleasePackage, LibchdrNeedsOnlyTheCLibraryAndZlib) {
  const std::set<std::string> allowed = {
      "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1", "ld-linux-x86-64.so.2", "libz.so.1"};
  const auto needed = NeededLibraries(Readelf("-d", Package() / "lib/libchdr.so.0"));
  EXPECT_FALSE(needed.empty());
  for (const std::string& library : needed) EXPECT_TRUE(allowed.count(library)) << "libchdr needs " << library;
}

TEST_F(ReleasePackage, ProgramsAreStrippedAndTheirDebugInformationIsInTheDebugArchive) {
  const std::string buildIds = testing_support::ReadFile(DebugFolder() / "build-ids.txt");
  static const std::regex kBuildId(R"(Build ID: ([0-9a-f]+))");
  for (const fs::path& file : ElfFiles()) {
    const fs::path path = Package() / file;
    EXPECT_EQ(Readelf("-S", path).find(".debug_"), std::string::npos) << file.string() << " carries debug sections";
    if (file == "procgate.o") {
      EXPECT_NE(Readelf("-S", DebugFolder() / file).find(".debug_info"), std::string::npos);
      continue;
    }
    std::smatch match;
    const std::string notes = Readelf("-n", path);
    ASSERT_TRUE(std::regex_search(notes, match, kBuildId)) << file.string() << " has no build id";
    const std::string id = match[1];
    EXPECT_NE(buildIds.find(id + "  " + file.string() + "\n"), std::string::npos) << file.string();
    // Debian's libatomic comes stripped, its debug information in Debian's
    // own debug packages; everything built for the package has its own.
    if (file == "toolchain/lib/libatomic.so.1") continue;
    const fs::path debugFile = DebugFolder() / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    ASSERT_TRUE(fs::is_regular_file(debugFile)) << "no debug information for " << file.string();
    EXPECT_NE(Readelf("-S", debugFile).find(".debug_info"), std::string::npos) << debugFile.string();
  }
}

// Each program and library of the package is covered by a licence named in
// licenses/README.txt, and the debug archive carries the same licences.
TEST_F(ReleasePackage, LicencesNameEveryProgramAndTheDebugArchiveCarriesThem) {
  const fs::path licenses = Package() / "licenses";
  const std::string readme = testing_support::ReadFile(licenses / "README.txt");
  // Names may wrap: each must stand whole between blanks, commas or line ends.
  std::string words = " " + readme + " ";
  std::replace_if(
      words.begin(), words.end(), [](char c) { return c == '\n' || c == ',' || c == ':' || c == '(' || c == ')'; },
      ' ');
  for (const fs::path& file : ElfFiles())
    EXPECT_NE(words.find(" " + file.string() + " "), std::string::npos)
        << file.string() << " is not named in licenses/README.txt:\n"
        << readme;
  ASSERT_TRUE(fs::is_regular_file(DebugFolder() / "licenses" / "Brindlecast.txt"))
      << "the debug archive has no licenses/";
  for (const auto& entry : fs::directory_iterator(licenses)) {
    const fs::path inDebug = DebugFolder() / "licenses" / entry.path().filename();
    ASSERT_TRUE(fs::is_regular_file(inDebug)) << inDebug.string() << " is missing from the debug archive";
    EXPECT_EQ(testing_support::ReadFile(inDebug), testing_support::ReadFile(entry.path())) << inDebug.string();
  }
}

// The launcher refuses a package whose builder files do not match the
// manifest; stripping the game must not make the release such a package.
TEST_F(ReleasePackage, BuilderAcceptsThePackageInCheckMode) {
  TempDir cache;
  const fs::path package = Package();
  testing_support::ProcessOptions options;
  options.workingDir = package;
  options.envEdit["LD_LIBRARY_PATH"] = (package / "toolchain/lib").string();
  const auto check =
      RunProcess({(package / "toolchain/node/node").string(), (package / "builder/tools/player-build.js").string(),
                  "--install", package.string(), "--cache", cache.path.string(), "--json", "--check-package"},
                 options);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  const std::string contract = testing_support::ReadFile(package / "builder/contract.json");
  std::smatch key;
  ASSERT_TRUE(std::regex_search(contract, key, std::regex(R"re("buildKey": *"([0-9a-f]{64})")re"))) << contract;
  EXPECT_NE(check.out.find("\"checked\""), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(key[1].str()), std::string::npos) << check.out;
}

} // namespace
