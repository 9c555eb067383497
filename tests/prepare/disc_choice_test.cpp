// Which disc image the preparation uses, on the console: --iso alone when it
// is given, then the image remembered in iso.cfg, then the search; the
// not-found message; and when iso.cfg is written.
#include "core/exit_codes.h"
#include "prepare/prepare.h"
#include "prepare/prepare_fixture.h"

namespace {

using namespace testing_prepare;

class DiscChoice : public PrepareTest {
protected:
  // This is the folder the not-found message asks the player to copy the image into. It is kept as
  // text because the tests insert it in an expected message.
  std::string discFolder() const { return (package / "disc").string(); }
};

// The text has neither the program's prefix nor the closing "File:" line. The case that uses it
// adds both, as the path is known only at run time.
const std::string kWrongDisc =
    "That disc image is not the right one. It is the European (PAL) release of Harrowfield (SCES-58044).\n\nOnly "
    "Harrowfield for PlayStation 2, North American release (SCUS-91370), works with Brindlecast. Other releases are "
    "not supported.";

// Answers the whole of the expected error output, with prefix and last line feed, so it can be
// compared for equality. A missing file and a folder named like an image get the same text.
std::string CannotOpen(const fs::path& path) {
  return "Brindlecast: The disc image could not be opened:\n" + path.string() +
         "\n\nCheck that the file exists and is an .iso or .chd image.\n";
}

// Two good images are within reach in each case, one in Downloads and one in iso.cfg. A launcher
// that fell back on either would go on to a build, and the exit code and the builder's modes would
// give it away.
TEST_F(DiscChoice, AnIsoOptionIsTheOnlySourceTried) {
  IsoInDownloads();
  const fs::path remembered = PlaceImage(Discs().iso, scratch.path / "remembered.iso");
  const fs::path wrong = PlaceImage(Discs().wrong, scratch.path / "wrong.iso");
  const fs::path missing = scratch.path / "missing.iso";
  const fs::path folder = scratch.path / "folder.iso";
  fs::create_directories(folder);
  const struct {
    const char* name;
    fs::path iso;
    std::string err;
  } cases[] = {
      {"a wrong disc", wrong, "Brindlecast: " + kWrongDisc + "\n\nFile: " + wrong.string() + "\n"},
      {"a missing file", missing, CannotOpen(missing)},
      {"a folder", folder, CannotOpen(folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder's record grows with each run. Left in place, the second case would read two
    // checks instead of one.
    fs::remove(builderRecord);
    WriteFile(isoCfg, remembered.string() + "\n");
    const ProcessResult result = Run({"--iso", c.iso.string()});
    EXPECT_EQ(result.exitCode, ExitNoDiscChosen);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    // The package check runs even for a disc that is refused; what must not follow it is "build".
    EXPECT_EQ(Builder().Modes(), Args{"check"});
    EXPECT_FALSE(fs::exists(extracted));
  }
}

// The remembered image is a CHD outside Downloads, while the search would find an ISO. Both yield
// the same extracted files, so only the log tells which of them was used.
TEST_F(DiscChoice, UsesTheRememberedImageWithoutSearching) {
  IsoInDownloads();
  const fs::path remembered = PlaceImage(Discs().chd, scratch.path / "elsewhere" / "mine.chd");
  // iso.cfg counts as one path with at most one line end, LF or CR LF. Two lines are not accepted
  // even when both name the good image, and a blank before the line feed is not trimmed away. In
  // those cases, as for a file that is gone, the launcher searches instead of failing.
  const struct {
    const char* name;
    std::string isoCfg;
    bool searched;
  } cases[] = {
      {"path and line feed", remembered.string() + "\n", false},
      {"path, carriage return and line feed", remembered.string() + "\r\n", false},
      {"path without line end", remembered.string(), false},
      {"two lines", remembered.string() + "\n" + remembered.string() + "\n", true},
      {"a trailing blank", remembered.string() + " \n", true},
      {"a file that is gone", (scratch.path / "gone.iso").string() + "\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files extracted in the case before would otherwise satisfy ExpectExtractedFiles even if this
    // run had extracted nothing.
    fs::remove_all(package / "data");
    WriteFile(isoCfg, c.isoCfg);
    ProcessOptions options = Console();
    // This puts the "[main]" lines on the error output, where the checks below look for them.
    options.envEdit["BRND_LAUNCHER_LOG"] = "1";
    const ProcessResult result = Run({"--prepare"}, options);
    EXPECT_EQ(result.exitCode, ExitSuccess) << result.err;
    // Comparing with the flag checks both ways: the line must be there when a search is expected
    // and absent when the remembered image serves.
    EXPECT_EQ(result.err.find("[main] disc search:") != std::string::npos, c.searched) << result.err;
    EXPECT_EQ(
        result.err.find("[main] disc found: " + (downloads / "Harrowfield.iso").string() + "\n") != std::string::npos,
        c.searched)
        << result.err;
    ExpectExtractedFiles();
    EXPECT_EQ(ReadFile(isoCfg), c.isoCfg); // not rewritten with --prepare or the log
  }
}

TEST_F(DiscChoice, RemembersTheImageOnlyAfterAPlayersSuccessfulBuild) {
  const fs::path found = IsoInDownloads();
  const fs::path named = PlaceImage(Discs().iso, scratch.path / "named.iso");
  // The image is remembered only when a plain start has found it and built the game. --prepare,
  // --iso or a developer variable each prevent that, and BRND_REMEMBER_ISO lifts it for --iso.
  const struct {
    const char* name;
    Args arguments;
    std::map<std::string, std::optional<std::string>> env;
    bool fails;
    std::string isoCfg; // empty: not written
  } cases[] = {
      {"found by the search", {}, {}, false, found.string() + "\n"},
      {"--prepare", {"--prepare"}, {}, false, ""},
      {"--iso", {"--iso", named.string()}, {}, false, ""},
      {"--iso with BRND_REMEMBER_ISO",
       {"--iso", named.string()},
       {{"BRND_REMEMBER_ISO", ""}},
       false,
       named.string() + "\n"},
      {"a BRND_TEST_ variable", {}, {{"BRND_TEST_", "1"}}, false, ""},
      {"a developer variable", {}, {{"BRND_HIDDENWINDOW", "1"}}, false, ""},
      {"a failed build", {}, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    // The package check passes in each case, so the failing one fails in the build itself, after
    // the disc has been chosen.
    SetPlans({act::Checked()}, c.fails ? Actions{act::Exit(1)} : Actions{act::Install()});
    ProcessOptions options = NoDisplay();
    for (const auto& [name, value] : c.env) options.envEdit[name] = value;
    const ProcessResult result = Run(c.arguments, options);
    // The test for an empty list must come first, as most cases pass no arguments and have no
    // element 0.
    const bool prepareOnly = !c.arguments.empty() && c.arguments[0] == "--prepare";
    // 42 is the status of the game that the launcher starts after the build. With --prepare no
    // game is started, so success is ExitSuccess; the --iso cases do start it and expect 42.
    EXPECT_EQ(result.exitCode, c.fails ? ExitBuilderFailed : prepareOnly ? ExitSuccess : 42) << result.err;
    if (c.isoCfg.empty()) EXPECT_FALSE(fs::exists(isoCfg));
    else EXPECT_EQ(ReadFile(isoCfg), c.isoCfg);
  }
}

// A package whose libchdr cannot be loaded (here: not there at all, and none
// on the system) still reads ISO images; of a CHD image it says just that.
TEST_F(DiscChoice, SaysWhenCHDImagesCannotBeReadHere) {
  fs::remove(package / "lib" / "libchdr.so.0");
  // The library is tried twice, at its path in the package and then by its bare name, and the
  // details join both loader errors with a semicolon.
  const std::string problem = (package / "lib" / "libchdr.so.0").string() +
                              ": cannot open shared object file: No such file or directory; libchdr.so.0: cannot "
                              "open shared object file: No such file or directory";
  // Has no prefix and no final line feed, because the message ends here with --iso but goes on
  // with the not-found text otherwise.
  const auto unreadable = [&](const fs::path& chd) {
    return "The disc image " + chd.string() +
           " could not be read: CHD images cannot be read on this system, because the library that reads them "
           "(libchdr) could not be loaded.\n\nUse your disc image as an .iso file instead, or install what is "
           "missing and open Brindlecast again.\n\nDetails: " +
           problem;
  };
  const fs::path named = PlaceImage(Discs().chd, scratch.path / "named.chd");
  ProcessOptions options = Console();
  // No value means the variable is unset, so that the bare name cannot lead to a libchdr in a
  // folder the caller's environment lists.
  options.envEdit["LD_LIBRARY_PATH"] = std::nullopt;
  ProcessResult result = Run({"--iso", named.string()}, options);
  EXPECT_EQ(result.exitCode, ExitNoDiscChosen);
  EXPECT_EQ(result.err, "Brindlecast: " + unreadable(named) + "\n");

  // Found by the search, or remembered: the not-found screen says why.
  const fs::path found = ChdInDownloads();
  // The order matters: the second pass deletes the image in Downloads that the first one needs,
  // leaving the remembered image as the one to report.
  for (const bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "remembered" : "found");
    if (remembered) {
      WriteFile(isoCfg, named.string() + "\n");
      fs::remove(found);
    }
    result = Run({}, options);
    EXPECT_EQ(result.exitCode, ExitNoDiscChosen);
    // Only the beginning is compared; the not-found text has a test of its own below.
    EXPECT_TRUE(result.err.starts_with("Brindlecast: " + unreadable(remembered ? named : found) +
                                       "\n\nYour copy of Harrowfield was not found.\n\n"))
        << result.err;
  }

  // An ISO image is read as ever.
  result = Run({"--prepare", "--iso", PlaceImage(Discs().iso, scratch.path / "disc.iso").string()}, options);
  // iso.cfg still names the unreadable CHD image here, but --iso goes before it.
  EXPECT_EQ(result.exitCode, ExitSuccess) << result.err;
}

// An older libchdr in the package's place, without the functions the
// reader calls, is the library's fault, not the image's.
TEST_F(DiscChoice, SaysWhenTheLibchdrFoundIsTooOldToReadCHDImages) {
  // The package already has a library of this name, and copy_file would fail on it without
  // overwrite_existing.
  fs::copy_file(BRND_TEST_OLDER_LIBCHDR, package / "lib" / "libchdr.so.0", fs::copy_options::overwrite_existing);
  const fs::path named = PlaceImage(Discs().chd, scratch.path / "named.chd");
  ProcessOptions options = Console();
  options.envEdit["LD_LIBRARY_PATH"] = std::nullopt;
  const ProcessResult result = Run({"--iso", named.string()}, options);
  EXPECT_EQ(result.exitCode, ExitNoDiscChosen);
  // The first half of the details differs from the test above: this library loads, but a function
  // is not found in it. The bare name is then tried as before.
  EXPECT_EQ(result.err, "Brindlecast: The disc image " + named.string() +
                            " could not be read: CHD images cannot be read on this system, because the library that "
                            "reads them (libchdr) could not be loaded.\n\nUse your disc image as an .iso file "
                            "instead, or install what is missing and open Brindlecast again.\n\nDetails: " +
                            (package / "lib" / "libchdr.so.0").string() +
                            " lacks chd_open_core_file_callbacks, which reading CHD images needs; libchdr.so.0: "
                            "cannot open shared object file: No such file or directory\n");
}

TEST_F(DiscChoice, TellsThePlayerWhereToPutTheImageWhenNoneIsFound) {
  // A wrong disc where the search looks is passed over.
  PlaceImage(Discs().wrong, downloads / "Harrowfield (Europe).iso", kFindableIso);
  const ProcessResult result = Run();
  EXPECT_EQ(result.exitCode, ExitNoDiscChosen);
  // Unlike an image named with --iso, the wrong disc in Downloads is not mentioned at all.
  EXPECT_EQ(result.err,
            "Brindlecast: Your copy of Harrowfield was not found.\n\nTo play, you need your own disc image (.iso or "
            ".chd) of the PlayStation 2 game, North American release (SCUS-91370). Copy it into this folder:\n\n" +
                discFolder() +
                "\n\nor into your Downloads folder, a PCSX2 games folder or your EmuDeck / RetroDECK PS2 ROMs "
                "folder, then start Brindlecast again, or name the file when you start it:\n\n    ./launcher --iso "
                "/path/to/Harrowfield.iso\n");
  EXPECT_EQ(result.out, "");
  // The player is told to copy the image into this folder, so it has to exist once the message is
  // shown.
  EXPECT_TRUE(fs::is_directory(discFolder()));
  EXPECT_EQ(Builder().Modes(), Args{"check"});
  EXPECT_FALSE(fs::exists(isoCfg));
}

// Calls the decision directly, without a launcher or the fixture.
TEST(DiscBrowserChoice, BrowseShowsTheWindowsBrowserWhereTheDesktopsPickerWouldNotServe) {
  // "window" and "desktop" decide alone, "desktop" even where there is no picker. Any other
  // setting counts as unset: the browser is then used under gamescope, with a controller or
  // without a picker. So "other" with gamescope gives the browser, though a picker is there.
  const struct {
    const char* setting;
    bool gamescope, controller, picker;
    bool browser;
  } cases[] = {
      {nullptr, false, false, true, false}, // a desktop, the keyboard or the mouse: the picker as before
      {nullptr, true, false, true, true},   {nullptr, false, true, true, true},
      {nullptr, false, false, false, true}, {"", false, false, true, false},
      {"other", true, false, true, true},   {"window", false, false, true, true},
      {"desktop", true, true, true, false}, {"desktop", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.setting ? c.setting : "unset") << " gamescope=" << c.gamescope
                                    << " controller=" << c.controller << " picker=" << c.picker);
    EXPECT_EQ(UseDiscBrowser(c.setting, c.gamescope, c.controller, c.picker), c.browser);
  }
}

} // namespace
