// System libraries that cannot be loaded: the loader's refusal lines read
// back, the message the player gets, and the check that lists a program's
// libraries with the system's loader, compared with what the same loader
// prints when the program itself is run.
#include "libraries/system_libraries.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::WriteFile;

// A line is taken as a refusal in two forms: the loader's "error while loading shared libraries",
// and a version that is "not found". When the loader gives a path, only the file name is expected
// back, so /lib/x86_64-linux-gnu/libstdc++.so.6 becomes libstdc++.so.6.
TEST(LibraryRefusal, TheLoadersLineNamesTheLibraryItRefuses) {
  const struct {
    const char* line;
    // Empty when the line must yield no library: it is a warning, a plain listing, a fragment, or
    // a refusal with nothing where the name belongs.
    const char* library;
  } cases[] = {
      {"/home/p/brindlecast/toolchain/node/node: error while loading shared libraries: libstdc++.so.6: cannot open "
       "shared object file: No such file or directory",
       "libstdc++.so.6"},
      {"./harrowfield: error while loading shared libraries: libz.so.1: cannot open shared object file: No such file "
       "or directory",
       "libz.so.1"},
      {"node: error while loading shared libraries: /lib/x86_64-linux-gnu/libstdc++.so.6: file too short",
       "libstdc++.so.6"},
      {"node: error while loading shared libraries: libz.so.1: wrong ELF class: ELFCLASS32", "libz.so.1"},
      {"node: /lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found (required by node)",
       "libstdc++.so.6"},
      // A warning, not a refusal: the program runs.
      {"game: /opt/libz.so.1: no version information available (required by game)", ""},
      {"node: error while loading shared libraries: : cannot open shared object file", ""},
      {"cannot open shared object file", ""},
      {"\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x00007f4e1c5a4000)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RefusedLibraryInLoaderLine(c.line), c.library);
  }
}

// The wording follows the reason in the loader's line. A file that does not exist "is missing" and
// is to be installed; with any other reason here the library "cannot be loaded", the reason stands
// in brackets and it is to be installed again. A library without a known package, such as
// libunheard.so.3, gets the general advice about the package manager, and a line that is not
// recognised gets a sentence without a library name.
TEST(LibraryRefusal, TheMessageNamesTheLibraryAndItsPackageNeverThePackageOfTheGame) {
  const std::string missing =
      "node: error while loading shared libraries: libstdc++.so.6: cannot open shared object file: No such file or "
      "directory";
  const std::string cut = "node: error while loading shared libraries: /usr/lib/libstdc++.so.6: file too short";
  // The bracketed reason ends before "(required by game)": the message says only "version `ZLIB_9'
  // not found", while the details keep the whole line.
  const std::string version = "game: /usr/lib/libz.so.1: version `ZLIB_9' not found (required by game)";
  const std::string unknown =
      "game: error while loading shared libraries: libunheard.so.3: wrong ELF class: ELFCLASS32";
  const struct {
    // Strings that own their text, because most expected messages are joined from pieces at run
    // time; a plain pointer into such a temporary would dangle.
    std::string program, line, message;
  } cases[] = {
      {"The game builder", missing,
       "The game builder cannot start, because the system library libstdc++.so.6 is missing. Install it, then open "
       "Brindlecast again: on Debian and Ubuntu it comes with the package \"libstdc++6\".\n\nDetails: " +
           missing},
      {"The game builder", cut,
       "The game builder cannot start, because the system library libstdc++.so.6 cannot be loaded (file too "
       "short). Install it again, then open Brindlecast again: on Debian and Ubuntu it comes with the package "
       "\"libstdc++6\".\n\nDetails: " +
           cut},
      {"The game", version,
       "The game cannot start, because the system library libz.so.1 cannot be loaded (version `ZLIB_9' not "
       "found). Install it again, then open Brindlecast again: on Debian and Ubuntu it comes with the package "
       "\"zlib1g\".\n\nDetails: " +
           version},
      {"The game", unknown,
       "The game cannot start, because the system library libunheard.so.3 cannot be loaded (wrong ELF class: "
       "ELFCLASS32). Install it again with your system's package manager, then open Brindlecast again.\n\nDetails: " +
           unknown},
      {"The game", "x: something else went wrong",
       "The game cannot start, because a system library that it needs cannot be loaded.\n\nDetails: x: something "
       "else went wrong"},
      // A name that would set the terminal's title and ring its bell.
      {"The game",
       "game: error while loading shared libraries: lib\x1b]0;owned\x07.so.1: cannot open shared object file: No "
       "such file or directory",
       "The game cannot start, because the system library lib?]0;owned?.so.1 is missing. Install it with your "
       "system's package manager, then open Brindlecast again.\n\nDetails: game: error while loading shared "
       "libraries: lib?]0;owned?.so.1: cannot open shared object file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The whole text is compared, so a change of wording has to be made here too. In the last case
    // the escape and bell characters each become one "?", in the sentence and in the details
    // alike.
    EXPECT_EQ(LibraryRefusalMessage(c.program, c.line), c.message);
  }
}

// A program in a folder of its own, with what its run path ($ORIGIN/lib)
// holds under the library's name.
struct Situation {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  fs::path program;
  std::function<void(const fs::path& library)> place; // null: nothing there
  LibraryCheckOutcome outcome;
  // Searched for anywhere in the refusal, because the version case goes on with the path of the
  // requiring program, which differs from run to run. Not read when everything loads.
  const char* reason; // the end of the loader's refusal
};

// Each case builds a folder, runs the program there for real, then checks the same file. The two
// must agree, so the expectations hold only as long as the system's loader behaves that way too.
TEST(LibraryCheck, RefusesAsTheLoaderRefusesWhenTheProgramRuns) {
  const auto copyOf = [](const char* file) {
    return [file](const fs::path& library) { fs::copy_file(file, library); };
  };
  // Alters a copy in memory, so the built library stays whole for the other cases. The 40 bytes of
  // the short one are fewer than the 64 of a 64-bit ELF header; the 32-bit one differs from the
  // original in its class byte alone.
  const auto edited = [](std::function<void(std::string&)> edit) {
    return [edit](const fs::path& library) {
      std::string bytes = ReadFile(BRND_ABSENT_LIBRARY);
      edit(bytes);
      WriteFile(library, bytes, 0644);
    };
  };
  const Situation cases[] = {
      {"no run path", BRND_NEEDS_ABSENT_LIBRARY, nullptr, LibraryCheckOutcome::Refused,
       "libbrnd-absent.so.1: cannot open shared object file: No such file or directory"},
      {"a run path without the library", BRND_NEEDS_ABSENT_LIBRARY_BESIDE, nullptr, LibraryCheckOutcome::Refused,
       "libbrnd-absent.so.1: cannot open shared object file: No such file or directory"},
      {"the library beside it", BRND_NEEDS_ABSENT_LIBRARY_BESIDE, copyOf(BRND_ABSENT_LIBRARY),
       LibraryCheckOutcome::AllLoad, ""},
      {"the library cut short", BRND_NEEDS_ABSENT_LIBRARY_BESIDE, edited([](std::string& bytes) { bytes.resize(40); }),
       LibraryCheckOutcome::Refused, "file too short"},
      {"a 32-bit library", BRND_NEEDS_ABSENT_LIBRARY_BESIDE,
       edited([](std::string& bytes) { bytes[EI_CLASS] = ELFCLASS32; }), LibraryCheckOutcome::Refused,
       "wrong ELF class: ELFCLASS32"},
      {"an older library without the version", BRND_NEEDS_VERSIONED_LIBRARY, copyOf(BRND_OLDER_VERSIONED_LIBRARY),
       LibraryCheckOutcome::Refused, "version `BRND_2' not found (required by "},
  };
  TempDir scratch;
  for (const Situation& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array, so the first folder is "0". This needs the loop to hold a
    // reference: the address of a copy would not lie in the array. Separate folders also matter
    // because copy_file throws when its target exists.
    const fs::path folder = scratch.path / std::to_string(&c - cases);
    fs::create_directories(folder / "lib");
    // Copied rather than run where it was built, because $ORIGIN is the folder of the program
    // file: the run path then sees this case's library and no other.
    fs::copy_file(c.program, folder / "program");
    if (c.place) c.place(folder / "lib" / "libbrnd-absent.so.1");
    testing_support::ProcessOptions options;
    // Unset, so that a folder named in the tester's own environment cannot supply the library and
    // let a program start that should be refused.
    options.envEdit["LD_LIBRARY_PATH"] = std::nullopt;
    const testing_support::ProcessResult ran = RunProcess({(folder / "program").string()}, options);
    const LibraryCheck check = CheckNeededLibraries(folder / "program");
    EXPECT_EQ(check.outcome, c.outcome) << check.refusal;
    if (c.outcome == LibraryCheckOutcome::AllLoad) {
      // The program exits with what brnd_absent_library returns, which is 0, so this shows that
      // the library was really called.
      EXPECT_EQ(ran.exitCode, 0) << ran.err;
      EXPECT_EQ(check.refusal, "");
      continue;
    }
    EXPECT_NE(ran.exitCode, 0);
    // The very line the loader prints for the program itself.
    EXPECT_NE(ran.err.find(check.refusal + "\n"), std::string::npos) << ran.err;
    EXPECT_NE(check.refusal.find(c.reason), std::string::npos) << check.refusal;
    // Feeds the check's refusal to the line reader, so the two are tested together on real loader
    // output, with the library's full path in some cases.
    EXPECT_EQ(RefusedLibraryInLoaderLine(check.refusal), "libbrnd-absent.so.1");
  }
  // Everything there: a program of the system itself.
  EXPECT_EQ(CheckNeededLibraries(fs::canonical("/bin/sh")).outcome, LibraryCheckOutcome::AllLoad);
}

// The libraries are found and mapped, never started: the library's own
// start-up code leaves a mark when the program runs, and none when the
// program's libraries are checked.
TEST(LibraryCheck, RunsNoCodeOfTheLibraries) {
  TempDir scratch;
  fs::create_directories(scratch.path / "lib");
  fs::copy_file(BRND_NEEDS_ABSENT_LIBRARY_BESIDE, scratch.path / "program");
  fs::copy_file(BRND_CONSTRUCTOR_LIBRARY, scratch.path / "lib" / "libbrnd-absent.so.1");
  // Two names, so that a mark left by the check cannot be mistaken for one left by the run.
  const fs::path checked = scratch.path / "checked", ran = scratch.path / "ran";
  // The check is given no environment of its own, so the variable is set in this process, where
  // start-up code run here or in a child that inherits it would find it.
  ASSERT_EQ(setenv("BRND_TEST_LOADED_MARK", checked.c_str(), 1), 0);
  const LibraryCheck check = CheckNeededLibraries(scratch.path / "program");
  unsetenv("BRND_TEST_LOADED_MARK");
  // Needed beside the missing mark: a library that was refused would leave no mark either.
  EXPECT_EQ(check.outcome, LibraryCheckOutcome::AllLoad) << check.refusal;
  EXPECT_FALSE(fs::exists(checked));
  testing_support::ProcessOptions options;
  options.envEdit["BRND_TEST_LOADED_MARK"] = ran.string();
  // The control run: without it, a library whose start-up code never works would pass the test
  // above.
  EXPECT_EQ(RunProcess({(scratch.path / "program").string()}, options).exitCode, 0);
  EXPECT_TRUE(fs::exists(ran)) << "the fixture library's start-up code did not run";
}

// A check that cannot finish is no pass: a FIFO under the library's name
// holds the loader for good, and a library cut inside its segments makes
// it crash.
TEST(LibraryCheck, ACheckThatCannotFinishFails) {
  TempDir scratch;
  // Both files get past the first look at a library. Its 3000 bytes still hold the complete ELF
  // header, unlike the 40-byte cut above, so the trouble comes later than "file too short".
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
    LibraryCheckOutcome outcome;
  } cases[] = {
      {"a FIFO", [](const fs::path& library) { ASSERT_EQ(mkfifo(library.c_str(), 0644), 0); },
       LibraryCheckOutcome::TimedOut},
      {"cut inside its segments",
       [](const fs::path& library) { WriteFile(library, ReadFile(BRND_ABSENT_LIBRARY).substr(0, 3000), 0644); },
       LibraryCheckOutcome::LoaderFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch.path / std::to_string(&c - cases);
    fs::create_directories(folder / "lib");
    fs::copy_file(BRND_NEEDS_ABSENT_LIBRARY_BESIDE, folder / "program");
    // Both cases set a function, so there is no null test as above. An ASSERT inside it leaves
    // only that function; the check below still runs.
    c.place(folder / "lib" / "libbrnd-absent.so.1");
    // The second argument limits the wait, as opening a FIFO for reading blocks while nobody
    // writes to it. The program itself is not run for comparison here, since its loader would be
    // held in the same way.
    const LibraryCheck check = CheckNeededLibraries(folder / "program", 500);
    EXPECT_EQ(check.outcome, c.outcome) << check.refusal;
  }
}

} // namespace
