// The libraries the launcher loads on first use instead of at every start.
// It needs only the C library to start a ready game, also from a package
// without lib/libchdr.so.0. The disc reader, linked as the preparing program
// links it, finds the package's copy of libchdr beside the program, in lib/
// (also when started through a link), falls back to the system's, and refuses a CHD
// plainly when there is none (or only an older libchdr that lacks what the
// reader calls), while ISO images read as before; the
// forwarded libm functions answer what libm answers.
#include "support/chd_fixtures.h"
#include "support/launcher_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

namespace {

using namespace testing_launcher;
using testing_support::RunProcess;
using testing_support::WriteFile;

const std::string kBootName = "SCUS_913.70";
const std::string kNoLibraryLog = "[chd] libchdr could not be loaded, so CHD images cannot be read: ";

fs::path DiscFixtures() {
  return testing_support::SharedFixtures("chdr-loader-1", [](const fs::path& folder) {
    WriteFile(folder / "tree" / "SYSTEM.CNF", "BOOT2 = cdrom0:\\" + kBootName + ";1\r\nVER = 1.00\r\n");
    testing_support::MakeMixedTree(folder / "tree" / "DATA", 96 << 10);
    testing_support::MakeIsoImage(folder / "tree", folder / "game.iso");
    testing_support::MakeDvdChd(folder / "game.iso", folder / "game.chd");
  });
}

// Older: a real shared library under libchdr's name that lacks a function
// the reader calls, as an older libchdr does.
enum class PackageCopy { Good, Missing, Damaged, Older };

struct ReadCase {
  const char* name;
  const char* image;
  PackageCopy besideProgram; // libchdr.so.0 beside the program's file
  PackageCopy systemCopy;    // a libchdr.so.0 where the system's search finds it
  bool startedByLink;        // run through a link in another folder
  PackageCopy besideLink;    // libchdr.so.0 beside that link
  int exitCode;
};

constexpr auto Good = PackageCopy::Good, Missing = PackageCopy::Missing, Damaged = PackageCopy::Damaged,
               Older = PackageCopy::Older;
const ReadCase kReadCases[] = {
    {"package copy", "game.chd", Good, Missing, false, Missing, 0},
    {"package copy, started through a link", "game.chd", Good, Missing, true, Damaged, 0},
    {"copy beside the link only", "game.chd", Missing, Missing, true, Good, 2},
    {"system copy", "game.chd", Missing, Good, false, Missing, 0},
    {"damaged package copy, system copy", "game.chd", Damaged, Good, false, Missing, 0},
    {"no copy", "game.chd", Missing, Missing, false, Missing, 2},
    {"damaged package copy only", "game.chd", Damaged, Missing, false, Missing, 2},
    {"older package copy, system copy", "game.chd", Older, Good, false, Missing, 0},
    {"older package copy only", "game.chd", Older, Missing, false, Missing, 2},
    {"older system copy only", "game.chd", Missing, Older, false, Missing, 2},
    {"ISO without any copy", "game.iso", Missing, Missing, false, Missing, 0},
};

void PlaceCopy(PackageCopy copy, const fs::path& folder) {
  const fs::path target = folder / "libchdr.so.0";
  fs::create_directories(target.parent_path());
  if (copy == Good) fs::copy_file(fs::path(BRND_TEST_PACKAGE_DIR) / "lib" / "libchdr.so.0", target);
  if (copy == Damaged) WriteFile(target, "not a library\n", 0755);
  if (copy == Older) fs::copy_file(BRND_TEST_OLDER_LIBCHDR, target);
}

TEST(ChdrLoader, FindsTheLibraryOrRefusesTheChdPlainly) {
  const fs::path images = DiscFixtures();
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path program = scratch.path / "pkg" / "lib" / "lazy_libraries_driver";
    fs::create_directories(program.parent_path());
    fs::copy_file(BRND_TEST_LAZY_LIBRARIES_DRIVER, program);
    PlaceCopy(c.besideProgram, program.parent_path());
    ProcessOptions options;
    options.envEdit = {{"BRND_LAUNCHER_LOG", "1"}, {"LD_LIBRARY_PATH", std::nullopt}};
    if (c.systemCopy != Missing) {
      PlaceCopy(c.systemCopy, scratch.path / "system" / "lib");
      options.envEdit["LD_LIBRARY_PATH"] = (scratch.path / "system" / "lib").string();
    }
    fs::path started = program;
    if (c.startedByLink) {
      started = scratch.path / "elsewhere" / "lazy_libraries_driver";
      fs::create_directories(started.parent_path());
      fs::create_symlink(program, started);
      PlaceCopy(c.besideLink, started.parent_path());
    }

    const ProcessResult result = RunProcess({started.string(), (images / c.image).string()}, options);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.exitCode == 0 ? kBootName + "\n" : "");
    EXPECT_EQ(result.err.find(kNoLibraryLog) != std::string::npos, c.exitCode != 0) << result.err;
    // An older library is named, with what it lacks.
    const fs::path older = c.besideProgram == Older ? program.parent_path() : scratch.path / "system" / "lib";
    if (c.exitCode != 0 && (c.besideProgram == Older || c.systemCopy == Older)) {
      EXPECT_NE(result.err.find((older / "libchdr.so.0").string() + " lacks chd_open_core_file_callbacks"),
                std::string::npos)
          << result.err;
    }
  }
}

// The shared libraries a program names for the dynamic loader.
std::vector<std::string> NeededLibraries(const char* program) {
  const ProcessResult dynamic = RunProcess({"readelf", "--dynamic", "--wide", program});
  EXPECT_EQ(dynamic.exitCode, 0) << dynamic.err;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> libraries;
  for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), entry); it != std::sregex_iterator();
       ++it)
    libraries.push_back((*it)[1]);
  EXPECT_FALSE(libraries.empty()) << dynamic.out;
  return libraries;
}

// libm, libchdr and SDL2 are all loaded on first use. A new call into libm
// without its forwarder links, and brings libm back to every start.
TEST(LazyLibraries, LauncherNeedsOnlyTheCLibrary) {
  for (const std::string& library : NeededLibraries(BRND_TEST_LAUNCHER)) {
    // The sanitizer builds add their runtimes.
    const bool expected = library == "libc.so.6" || library == "ld-linux-x86-64.so.2" ||
                          library.starts_with("libasan.so") || library.starts_with("libubsan.so") ||
                          library.starts_with("libtsan.so");
    EXPECT_TRUE(expected) << library << " is loaded at every start; its functions need forwarders";
  }
}

// The forwarded libm functions against libm's own, on the same arguments.
std::string MathLines(double x, double y) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "acos %.17g\nceil %.17g\ncos %.17g\nfmin %.17g\nfmod %.17g\nldexp %.17g\nlround %ld\npow %.17g\n"
                "sqrt %.17g\nsqrtf %.9g\n",
                std::acos(x), std::ceil(x), std::cos(x), std::fmin(x, y), std::fmod(x, y), std::ldexp(x, int(y)),
                std::lround(x), std::pow(x, y), std::sqrt(x), double(std::sqrt(float(x))));
  return text;
}

TEST(MathLoader, ForwardsEachFunctionWithItsArguments) {
  // Linked with libm, the driver would not call the forwarders at all.
  for (const std::string& library : NeededLibraries(BRND_TEST_LAZY_LIBRARIES_DRIVER)) ASSERT_NE(library, "libm.so.6");
  const std::pair<const char*, const char*> arguments[] = {{"0.25", "3.5"}, {"-0.75", "2"}, {"2.5", "0.5"}};
  for (const auto& [x, y] : arguments) {
    SCOPED_TRACE(std::string(x) + " " + y);
    const ProcessResult result = RunProcess({BRND_TEST_LAZY_LIBRARIES_DRIVER, "--math", x, y});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, MathLines(std::atof(x), std::atof(y)));
  }
}

TEST(LazyLibraries, LauncherStartsAReadyGameWithoutLibchdr) {
  KeepInheritedDescriptorsFromChildren();
  Scratch scratch;
  const fs::path package = scratch.path / "pkg";
  const fs::path record = scratch.path / "record.txt";
  MakePackage(package);
  fs::remove(package / "lib" / "libchdr.so.0");
  InstallGame(package / "data" / "game-cache");

  ProcessOptions options = LauncherOptions(package, record);
  options.envEdit["LD_LIBRARY_PATH"] = std::nullopt;
  const ProcessResult result = RunLauncher(package / "launcher", {}, options);
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(result.err, "");
  const GameRecord game = ReadRecord(record);
  ASSERT_TRUE(game.ran);
  EXPECT_EQ(game.args, (std::vector<std::string>{(package / "data/game-cache/builds/b1/game").string(), "--data-dir",
                                                 package.string()}));
}

} // namespace
