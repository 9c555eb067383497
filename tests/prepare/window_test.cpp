// The prepare flow in a real window under Xvfb, answered with X input from
// xdotool: cancelling a build and a wait, the previous-version dialog, the
// not-found screen with Search again and Browse (fake kdialog and zenity
// scripts that record how they were started, and the window's own browser), and screenshots of the
// progress and not-found screens checked at known pixels. Each test learns
// that a screen is up from its screenshot (BRND_LAUNCHER_SHOT), taken once
// the screen has been drawn 40 times.
#include "core/exit_codes.h"
#include "prepare/prepare_fixture.h"
#include "support/window_harness.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>

namespace {

using namespace testing_prepare;
using testing_support::HeldProcess;
using testing_window::kBackground;
using testing_window::kHighlight;
using testing_window::kPrimary;
using testing_window::kTrack;
using testing_window::LoadShot;
using testing_window::Rgb;
using testing_window::Shot;
using testing_window::Xvfb;

// ---- Screenshots ----

// The buttons on a screen, 0 for the progress screen: the first button sits
// at the left margin in the highlight colour (the colour of the progress
// fill too, but the bar is far lower than a button).
int CountButtons(const Shot& shot) {
  const int x = shot.S(96) + 1;
  for (int y = 1; y < shot.height; ++y) {
    if (!(shot.At(x, y) == kHighlight) || shot.At(x, y - 1) == kHighlight) continue;
    int bottom = y;
    while (bottom < shot.height && shot.At(x, bottom) == kHighlight) ++bottom;
    if (bottom - y < shot.S(56) - 2) continue; // the progress bar
    // Along the row just under the buttons' top edge: one run of the
    // highlight, then one of the button colour per further button.
    int buttons = 1;
    const int row = y + 2;
    for (int at = x; at < shot.width - 1; ++at)
      if (shot.At(at + 1, row) == kTrack && !(shot.At(at, row) == kTrack)) ++buttons;
    return buttons;
  }
  return 0;
}

int CountColour(const Shot& shot, Rgb colour, int top, int bottom) {
  int count = 0;
  for (int y = top; y < bottom && y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) count += shot.At(x, y) == colour;
  return count;
}

// Screenshots of one launcher run, looked at in the order they are taken.
struct Shots {
  fs::path stem; // <folder>/screen, as BRND_LAUNCHER_SHOT names it
  int next = 0;
  fs::path File(int index) const { return stem.string() + "_" + std::to_string(index) + ".bmp"; }
  // Waits for the next screen with that many buttons (progress screens in
  // between are passed over) and answers its shot.
  Shot WaitForScreen(int buttons, int timeoutMs = 30000) {
    Shot found;
    const bool seen = WaitUntil(
        [&] {
          const Shot shot = LoadShot(File(next));
          if (shot.width == 0) return false;
          ++next;
          if (CountButtons(shot) != buttons) return false;
          found = shot;
          return true;
        },
        timeoutMs);
    if (!seen) ADD_FAILURE() << "no screen with " << buttons << " buttons after shot " << next;
    return found;
  }
};

// ---- X ----

std::vector<unsigned long> LauncherWindows(const std::string& display) {
  const ProcessResult found =
      testing_support::RunProcess({"sh", "-c", "DISPLAY=" + display + " xdotool search --name '^Brindlecast$'"});
  std::vector<unsigned long> windows;
  std::istringstream lines(found.out);
  for (unsigned long id; lines >> id;) windows.push_back(id);
  return windows;
}

// Sends keys to the launcher's window.
void Press(const std::string& display, const std::string& keys) {
  const std::vector<unsigned long> windows = LauncherWindows(display);
  ASSERT_FALSE(windows.empty()) << "no launcher window";
  testing_window::Xdotool(display, "windowfocus " + std::to_string(windows.back()) + " key --delay 80 " + keys);
}

class PrepareWindow : public PrepareTest {
protected:
  Xvfb xvfb{1280, 800};
  Shots shots{scratch.path / "shots" / "screen"};
  fs::path started = scratch.path / "started";

  void SetUp() override {
    PrepareTest::SetUp();
    ASSERT_FALSE(xvfb.display.empty());
    fs::create_directories(shots.stem.parent_path());
  }
  ProcessOptions Shown() const {
    ProcessOptions options = Window(xvfb.display);
    options.envEdit["BRND_LAUNCHER_SHOT"] = shots.stem.string() + ".bmp";
    return options;
  }
  // A build that runs until it is stopped, with a child of its own, both
  // deaf to SIGTERM.
  void StubbornBuild() {
    SetPlans({act::Checked()}, {act::IgnoreTerm(), act::Grandchild(), act::Emit(ProgressEvent("0.3")),
                                act::Touch(started), act::Sleep(120000)});
  }
};

TEST_F(PrepareWindow, EscapeCancelsAStubbornBuildWithoutAnyDialog) {
  IsoInDownloads();
  InstallGame(gameCache, std::string(64, 'f')); // a previous version to fall back on
  StubbornBuild();
  auto launcher = Start({}, Shown(), "launcher");
  ASSERT_TRUE(WaitForFile(started)) << launcher->Err();
  const BuilderRecord builder = Builder();
  ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
  GroupReaper reaper{builder.runs[1].pgid};
  shots.WaitForScreen(0);
  Press(xvfb.display, "Escape");
  EXPECT_EQ(launcher->Wait(), ExitStoppedByPlayer) << launcher->Err();
  EXPECT_EQ(launcher->Out(), "cancelled\n");
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(builder.runs[1].pgid).empty(); }, 5000));
  EXPECT_FALSE(ReadRecord(gameRecord).ran);
}

TEST_F(PrepareWindow, EscapeStopsTheWaitForAnotherLauncher) {
  IsoInDownloads();
  const fs::path release = scratch.path / "release";
  SetPlans({act::Checked()}, {act::Touch(started), act::WaitFor(release), act::Install()});
  auto first = Start({}, Console(), "first");
  ASSERT_TRUE(WaitForFile(started)) << first->Err();
  auto second = Start({}, Shown(), "second");
  ASSERT_TRUE(WaitUntil([&] { return Builder().runs.size() == 3; })) << second->Err();
  const std::string waiting = "Another window of Brindlecast is preparing the game. Waiting for it to finish...\n";
  ASSERT_TRUE(WaitUntil([&] { return second->Out() == waiting; })) << second->Out() << second->Err();
  shots.WaitForScreen(0);
  Press(xvfb.display, "Escape");
  EXPECT_EQ(second->Wait(), ExitStoppedByPlayer) << second->Err();
  EXPECT_EQ(second->Out(), waiting);
  WriteFile(release, "");
  EXPECT_EQ(first->Wait(), 42) << first->Err();
  EXPECT_EQ(Builder().Modes(), (Args{"check", "build", "check"}));
}

TEST_F(PrepareWindow, OffersThePreviousVersionAfterAFailedUpdate) {
  IsoInDownloads();
  const struct {
    const char* answer;
    std::string keys;
    int exitCode;
    bool previousStarted;
  } cases[] = {{"Play the previous version", "Return", 42, true}, {"Quit", "Right Return", ExitBuilderFailed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(package / "data");
    fs::remove(gameRecord);
    const fs::path previous = InstallGame(gameCache, std::string(64, 'f'));
    SetPlans({act::Checked()}, {act::Exit(3)});
    shots = Shots{scratch.path / "shots" / c.answer};
    auto launcher = Start({}, Shown(), "launcher");
    shots.WaitForScreen(1); // the failure, with "Quit"
    Press(xvfb.display, "Return");
    shots.WaitForScreen(2); // the previous-version dialog in a window of its own
    Press(xvfb.display, c.keys);
    EXPECT_EQ(launcher->Wait(), c.exitCode) << launcher->Err();
    EXPECT_EQ(launcher->Err(), "Brindlecast: Preparing the game failed (builder, exit code 3).\n");
    const GameRecord game = ReadRecord(gameRecord);
    EXPECT_EQ(game.ran, c.previousStarted);
    if (c.previousStarted) {
      EXPECT_EQ(game.args.at(0), previous.string());
    }
  }
}

// Mesa without a library that its driver needs (zlib, hidden here in a
// private mount namespace) has the X server refuse the window's GL context.
// The window draws in software instead, and what the game lacks still
// reaches the player.
TEST_F(PrepareWindow, AWindowWhoseGlDriverCannotLoadStillSaysWhatTheGameLacks) {
  IsoInDownloads();
  SetPlans({act::Checked()}, {act::Install(BRND_NEEDS_ABSENT_LIBRARY), act::Emit(kDoneEvent)});
  const fs::path hidden = scratch.path / "hidden";
  fs::create_directories(hidden);
  ASSERT_EQ(mknod((hidden / "libz.so.1").c_str(), S_IFCHR, makedev(0, 0)), 0)
      << "this test needs root, to hide zlib from the launcher";
  const Args argv = {testing_support::ToolsPath() + "/unshare",
                     "-m",
                     testing_support::ToolsPath() + "/sh",
                     "-c",
                     "mount -t overlay overlay -o \"lowerdir=$1:$2\" \"$2\" || exit 99; shift 2; exec \"$@\"",
                     "sh",
                     hidden.string(),
                     "/usr/lib/x86_64-linux-gnu",
                     (package / "launcher").string()};
  Started launcher(argv, Shown(), scratch.path / "launcher");
  shots.WaitForScreen(1); // the message, with "Quit"
  Press(xvfb.display, "Return");
  const int exitCode = launcher.Wait();
  ASSERT_NE(exitCode, 99) << "this test needs an overlay mount in a private mount namespace: " << launcher.Err();
  EXPECT_EQ(exitCode, ExitStartFailed) << launcher.Err();
  EXPECT_NE(launcher.Err().find("Brindlecast: The game cannot start, because the system library libbrnd-absent.so.1 "
                                "is missing."),
            std::string::npos)
      << launcher.Err();
  EXPECT_FALSE(ReadRecord(gameRecord).ran);
}

TEST_F(PrepareWindow, SearchAgainFindsAnImageCopiedInMeanwhile) {
  auto launcher = Start({}, Shown(), "launcher");
  shots.WaitForScreen(3);
  EXPECT_TRUE(fs::is_directory(package / "disc"));
  Press(xvfb.display, "Return"); // Search again: still nothing
  shots.WaitForScreen(3);
  PlaceImage(Discs().iso, package / "disc" / "Harrowfield.iso", kFindableIso);
  Press(xvfb.display, "Return");
  EXPECT_EQ(launcher->Wait(), 42) << launcher->Err();
  ExpectExtractedFiles();
  EXPECT_EQ(Builder().Modes(), (Args{"check", "build"}));
}

TEST_F(PrepareWindow, TheNotFoundScreenIsShownFiftyTimesAtMost) {
  ProcessOptions options = Window(xvfb.display);
  options.envEdit["BRND_LAUNCHER_LOG"] = "1"; // one line per search
  auto launcher = Start({}, options, "launcher");
  const auto searches = [&] {
    const std::string err = launcher->Err();
    const std::string line = "[main] disc search:";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return searches() == 1 && !LauncherWindows(xvfb.display).empty(); })) << launcher->Err();
  // Search again finds nothing, each time. A dialog takes only input that
  // arrives once its first frame is shown, so a press that came too early
  // is made again.
  for (size_t showing = 1; showing < 50; showing = searches()) {
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
      Press(xvfb.display, "Return");
      answered = WaitUntil([&] { return searches() > showing; }, 5000);
    }
    ASSERT_TRUE(answered) << "showing " << showing;
    ASSERT_EQ(searches(), showing + 1) << "one press answered two showings";
  }
  testing_window::Settle(500);
  EXPECT_FALSE(launcher->Ended()) << "it ended before the 50th showing was answered";
  Press(xvfb.display, "Return");
  EXPECT_EQ(launcher->Wait(), ExitNoDiscChosen) << launcher->Err();
  EXPECT_EQ(searches(), 51u);
}

TEST_F(PrepareWindow, PrepareKeepsToTheConsoleEvenWithADisplay) {
  IsoInDownloads();
  // The build waits while the test looks for a window.
  const fs::path looked = scratch.path / "looked";
  SetPlans({act::Checked()}, {act::Touch(started), act::WaitFor(looked), act::Install()});
  auto launcher = Start({"--prepare"}, Window(xvfb.display), "launcher");
  ASSERT_TRUE(WaitForFile(started)) << launcher->Err();
  EXPECT_TRUE(LauncherWindows(xvfb.display).empty());
  WriteFile(looked, "");
  EXPECT_EQ(launcher->Wait(), ExitSuccess) << launcher->Err();
  const fs::path game = gameCache / "builds" / "b2" / "game";
  EXPECT_EQ(MaskTimes(launcher->Out()), "ready in T s\nready: " + game.string() + "\n");
}

// Fake pickers: each writes its arguments and working folder to
// <name>.txt beside it and answers the file in PICKED_FILE.
void MakePicker(const fs::path& bin, const std::string& name) {
  const std::string record = ShellWord((bin / (name + ".txt")).string());
  WriteFile(bin / name,
            "#!/bin/sh\n: > " + record + "\nfor a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> " + record +
                "; done\nprintf 'cwd=%s\\n' \"$(pwd)\" >> " + record + "\nprintf '%s\\n' \"$PICKED_FILE\"\n",
            0755);
}

std::vector<std::string> PickerRecord(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A desktop dialog program (kdialog or zenity) that appends each call's
// arguments to <name>.txt, answers each question with the next line of
// answers.txt (1, no, when none is left) and, as a file picker, names
// $PICKED_FILE.
void MakeDialogProgram(const fs::path& bin, const std::string& name) {
  const std::string record = ShellWord((bin / (name + ".txt")).string());
  const std::string answers = ShellWord((bin / "answers.txt").string());
  WriteFile(bin / name,
            "#!/bin/sh\nfor a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> " + record + "; done\necho -- >> " + record +
                "\ncase \" $* \" in\n  *' --question '* | *' --yesno '*)\n    answer=$(head -n 1 " + answers +
                ")\n    sed -i 1d " + answers +
                "\n    exit \"${answer:-1}\" ;;\n  *' --file-selection '* | "
                "*' --getopenfilename '*) printf '%s\\n' \"$PICKED_FILE\" ;;\nesac\n",
            0755);
}

// Each call of the dialog program: its first option (the kind of dialog)
// and, for the others, the text it showed.
std::vector<std::string> DialogCalls(const fs::path& record) {
  std::vector<std::string> calls;
  std::vector<std::string> arguments;
  for (const std::string& line : PickerRecord(record)) {
    if (line != "--") {
      arguments.push_back(line.substr(line.find('=') + 1));
      continue;
    }
    std::string kind;
    for (const std::string& argument : arguments)
      for (const char* known :
           {"--question", "--yesno", "--file-selection", "--getopenfilename", "--error", "--info", "--msgbox"})
        if (argument == known) kind = argument;
    calls.push_back(kind);
    arguments.clear();
  }
  return calls;
}

// Without SDL2 no window can be had, yet a player who double-clicked the
// launcher on a desktop is told that the disc was not found, by the
// desktop's dialog program, which offers its file picker to choose the
// image there. The console is told how to name the image. With --prepare
// the console is asked for, and the console alone answers.
TEST_F(PrepareWindow, WithoutSdlTheNotFoundDialogOffersTheDesktopsFilePicker) {
  const ProcessResult where =
      testing_support::RunProcess({"sh", "-c", "ldconfig -p | sed -n 's/.*libSDL2-2.0.so.0 .*=> //p' | head -n 1"});
  const std::string library = where.out.substr(0, where.out.find('\n'));
  ASSERT_FALSE(library.empty()) << "libSDL2-2.0.so.0 is not installed";
  WriteFile(scratch.path / "empty", "");
  const fs::path good = PlaceImage(Discs().iso, scratch.path / "chosen" / "my disc.iso");
  const fs::path wrong = PlaceImage(Discs().wrong, scratch.path / "chosen" / "Harrowfield (Europe).iso");
  const std::string found = "Your copy of Harrowfield was not found.\n\nTo play, you need your own disc image (.iso or "
                            ".chd) of the PlayStation 2 game, North American release (SCUS-91370). Copy it into this "
                            "folder:\n\n" +
                            (package / "disc").string() +
                            "\n\nor into your Downloads folder, a PCSX2 games folder or your EmuDeck / RetroDECK PS2 "
                            "ROMs folder, then ";
  const std::string onTheConsole = "Brindlecast: " + found +
                                   "start Brindlecast again, or name the file when you start it:\n\n    ./launcher "
                                   "--iso /path/to/Harrowfield.iso\n";
  const struct {
    const char* what;
    const char* program;
    bool prepareOnly;
    std::string answers;
    fs::path picked;
    int exitCode;
    std::vector<std::string> calls;
  } cases[] = {
      {"zenity: the image chosen", "zenity", false, "0\n", good, 42, {"--question", "--file-selection"}},
      {"kdialog: the image chosen", "kdialog", false, "0\n", good, 42, {"--yesno", "--getopenfilename"}},
      {"Quit", "zenity", false, "1\n", good, ExitNoDiscChosen, {"--question"}},
      {"a wrong disc, then Quit",
       "zenity",
       false,
       "0\n1\n",
       wrong,
       ExitNoDiscChosen,
       {"--question", "--file-selection", "--error", "--question"}},
      {"--prepare", "zenity", true, "0\n", good, ExitNoDiscChosen, {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = scratch.path / ("bin" + std::to_string(++run));
    fs::create_directories(bin);
    MakeDialogProgram(bin, c.program);
    WriteFile(bin / "answers.txt", c.answers);
    fs::remove_all(package / "data"); // the game and the image remembered by the case before
    std::string command = "mount --bind " + ShellWord((scratch.path / "empty").string()) + " " +
                          ShellWord(fs::canonical(library).string()) + " && exec " +
                          ShellWord((package / "launcher").string()) + (c.prepareOnly ? " --prepare" : "");
    ProcessOptions options = Window(xvfb.display);
    options.envEdit["PATH"] = bin.string() + ":" + testing_support::ToolsPath();
    options.envEdit["PICKED_FILE"] = c.picked.string();
    const ProcessResult result = testing_support::RunProcess({"unshare", "-m", "sh", "-c", command}, options);
    ASSERT_EQ(result.err.find("unshare:"), std::string::npos)
        << "This test needs a private mount namespace (unshare -m, as root) to hide SDL2: " << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(onTheConsole), std::string::npos) << result.err;
    EXPECT_EQ(DialogCalls(bin / (std::string(c.program) + ".txt")), c.calls);
    if (c.calls.empty()) continue;
    const std::string record = ReadFile(bin / (std::string(c.program) + ".txt"));
    EXPECT_NE(record.find("arg=" + found + "open Brindlecast again, or choose the file now.\n"), std::string::npos)
        << record;
    EXPECT_NE(record.find("arg=Choose the file...\n"), std::string::npos) << record;
    if (c.exitCode == 42) {
      EXPECT_EQ(ReadFile(package / "data" / "iso.cfg"), c.picked.string() + "\n");
    }
  }
}

TEST_F(PrepareWindow, BrowseAsksTheDesktopsFilePicker) {
  const fs::path picked = PlaceImage(Discs().iso, scratch.path / "picked" / "my disc.iso");
  const fs::path quoted = scratch.path / "it's home";
  const std::string filter = "*.iso *.ISO *.chd *.CHD";
  const struct {
    const char* name;
    std::vector<std::string> pickers;
    std::vector<std::string> folders; // under HOME
    std::string used;
    std::string start; // under HOME
    bool sigchldIgnored = false;
  } cases[] = {
      {"kdialog in a home with a quote", {"kdialog"}, {}, "kdialog", ""},
      {"kdialog before zenity, EmuDeck before RetroDECK",
       {"kdialog", "zenity"},
       {"Emulation/roms/ps2", "retrodeck/roms/ps2"},
       "kdialog",
       "/Emulation/roms/ps2"},
      {"zenity alone, from the RetroDECK folder", {"zenity"}, {"retrodeck/roms/ps2"}, "zenity", "/retrodeck/roms/ps2"},
      {"zenity, the launcher started with SIGCHLD ignored", {"zenity"}, {}, "zenity", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove_all(quoted);
    fs::remove(builderRecord);
    const fs::path bin = scratch.path / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const std::string& picker : c.pickers) MakePicker(bin, picker);
    for (const std::string& folder : c.folders) fs::create_directories(quoted / folder);
    fs::create_directories(quoted);
    // Pickers planted where the launcher is started, in the data folder it
    // then works in and in the folder the picker starts in, which PATH's
    // empty and relative entries name: none is ever run.
    const std::string start = quoted.string() + c.start;
    const fs::path here = scratch.path / "here";
    fs::remove_all(here);
    fs::create_directories(here);
    const std::vector<fs::path> plantedIn = {here, package, start};
    for (const fs::path& folder : plantedIn)
      for (const char* planted : {"kdialog", "zenity"}) {
        fs::remove(folder / (std::string(planted) + ".txt"));
        MakePicker(folder, planted);
      }
    ProcessOptions options = Shown();
    options.envEdit["HOME"] = quoted.string();
    options.envEdit["PATH"] = ":.:" + bin.string();
    options.workingDir = here;
    options.envEdit["PICKED_FILE"] = picked.string();
    shots = Shots{scratch.path / "shots" / (c.used + std::to_string(&c - cases))};
    options.envEdit["BRND_LAUNCHER_SHOT"] = shots.stem.string() + ".bmp";

    const Args wrapped = {BRND_TEST_IGNORE_SIGCHLD, (package / "launcher").string()};
    auto launcher = c.sigchldIgnored ? std::make_unique<Started>(wrapped, options, scratch.path / "launcher")
                                     : Start({}, options, "launcher");
    shots.WaitForScreen(3);
    Press(xvfb.display, "Right Return"); // Browse...
    EXPECT_EQ(launcher->Wait(), 42) << launcher->Err();
    ExpectExtractedFiles();
    const std::vector<std::string> seen = PickerRecord(bin / (c.used + ".txt"));
    if (c.used == "kdialog") {
      EXPECT_EQ(seen, (std::vector<std::string>{"arg=--title", "arg=Harrowfield (SCUS-91370)", "arg=--getopenfilename",
                                                "arg=" + start, "arg=" + filter, "cwd=" + package.string()}));
      EXPECT_FALSE(fs::exists(bin / "zenity.txt"));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"arg=--file-selection", "arg=--title=Harrowfield (SCUS-91370)",
                                                "arg=--filename=" + start + "/", "arg=--file-filter=" + filter,
                                                "cwd=" + start}));
    }
    for (const fs::path& folder : plantedIn)
      for (const char* planted : {"kdialog", "zenity"})
        EXPECT_FALSE(fs::exists(folder / (std::string(planted) + ".txt"))) << "a planted " << planted << " was run";
  }
}

TEST_F(PrepareWindow, BrowseWithoutAPickerOrWithAWrongDiscComesBackToTheScreen) {
  const fs::path wrong = PlaceImage(Discs().wrong, scratch.path / "picked" / "wrong.iso");
  const fs::path bin = scratch.path / "bin";
  fs::create_directories(bin);
  for (const bool picker : {false, true}) {
    SCOPED_TRACE(picker ? "a wrong disc picked" : "no picker");
    fs::remove(bin / "kdialog");
    if (picker) MakePicker(bin, "kdialog");
    ProcessOptions options = Shown();
    options.envEdit["PATH"] = bin.string();
    // Without a picker the window's own browser would be shown instead.
    options.envEdit["BRND_DISC_BROWSER"] = "desktop";
    options.envEdit["PICKED_FILE"] = wrong.string();
    shots = Shots{scratch.path / "shots" / (picker ? "wrong" : "none")};
    options.envEdit["BRND_LAUNCHER_SHOT"] = shots.stem.string() + ".bmp";
    auto launcher = Start({}, options, "launcher");
    shots.WaitForScreen(3);
    Press(xvfb.display, "Right Return");
    shots.WaitForScreen(1); // no picker, or the wrong disc: "OK"
    Press(xvfb.display, "Return");
    shots.WaitForScreen(3);
    // Closing the window counts as Quit.
    const std::vector<unsigned long> windows = LauncherWindows(xvfb.display);
    ASSERT_FALSE(windows.empty());
    testing_window::RequestClose(xvfb.display, windows.back());
    EXPECT_EQ(launcher->Wait(), ExitNoDiscChosen) << launcher->Err();
    EXPECT_EQ(Builder().runs.size(), picker ? 2u : 1u); // two launchers' checks
  }
}

TEST_F(PrepareWindow, BrowseInTheWindowLeadsToAPreparedGame) {
  // Spaces, a quote and letters beyond ASCII; the first of HOME's folders,
  // and the image the only row in it, so that Return alone finds it.
  const fs::path folder = home / "1 Harrowfield 'PS2' \u2013 Spiele f\u00fcr \u00dcn\u00efcode";
  const fs::path image = PlaceImage(Discs().iso, folder / "Harrowfield (USA) \u2013 \u00c4rger.iso");
  const fs::path bin = scratch.path / "bin";
  const struct {
    const char* name;
    testing_window::EnvEdit env;
    bool picker;
  } cases[] = {
      {"asked for with BRND_DISC_BROWSER", {{"BRND_DISC_BROWSER", "window"}}, true},
      {"under gamescope", {{"SteamDeck", ""}}, true},
      {"instead of the message that no picker is installed", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (c.picker) MakePicker(bin, "kdialog");
    ProcessOptions options = Window(xvfb.display);
    options.envEdit["PATH"] = bin.string();
    for (const auto& [name, value] : c.env) options.envEdit[name] = value;
    auto launcher = Start({}, options, "launcher");
    // Right and Return: on the not-found screen Browse..., in the browser
    // the first row, HOME's folder and then the image (Right moves nothing
    // there). A press that comes before a screen is up is made again.
    for (int tries = 0; tries < 40 && !launcher->Ended(); ++tries) {
      const std::vector<unsigned long> windows = LauncherWindows(xvfb.display);
      if (!windows.empty())
        testing_support::RunProcess({"sh", "-c",
                                     "DISPLAY=" + xvfb.display + " xdotool windowfocus " +
                                         std::to_string(windows.back()) + " key --delay 80 Right Return"});
      testing_window::Settle(700);
    }
    EXPECT_EQ(launcher->Wait(), 42) << launcher->Err();
    ExpectExtractedFiles();
    EXPECT_EQ(ReadFile(isoCfg), image.string() + "\n");
    EXPECT_FALSE(fs::exists(bin / "kdialog.txt")) << "the desktop's picker was started";
  }
}

// A picker that stays open until told: it writes its process group to the
// file running, and answers PICKED_FILE once RELEASE_FILE exists.
void MakeSlowPicker(const fs::path& bin, const fs::path& running) {
  WriteFile(bin / "kdialog",
            "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > " + ShellWord(running.string()) +
                "\nwhile [ ! -e \"$RELEASE_FILE\" ]; do sleep 0.05; done\nprintf '%s\\n' \"$PICKED_FILE\"\n",
            0755);
}

// The dialog the launcher's own window code draws for a message, as the
// test driver shows it on the same display.
Shot DialogAsDrawn(const Xvfb& xvfb, const std::string& message, const fs::path& stem) {
  testing_window::EnvEdit env;
  env["BRND_LAUNCHER_SHOT"] = stem.string() + ".bmp";
  testing_window::Driver driver(
      &xvfb, {"dialog", "--open", "--title", "Brindlecast", "--status", message, "--choice", "OK"}, env);
  Shot shot;
  WaitUntil([&] { return (shot = LoadShot(stem.string() + "_0.bmp")).width > 0; });
  return shot;
}

TEST_F(PrepareWindow, TheWindowStaysAliveWhileThePickerIsOpen) {
  const fs::path bin = scratch.path / "bin";
  const fs::path running = scratch.path / "picker-running", release = scratch.path / "release";
  fs::create_directories(bin);
  MakeSlowPicker(bin, running);
  ProcessOptions options = Shown();
  options.envEdit["PATH"] = bin.string() + ":" + testing_support::ToolsPath();
  options.envEdit["RELEASE_FILE"] = release.string();
  options.envEdit["PICKED_FILE"] = PlaceImage(Discs().iso, scratch.path / "picked.iso").string();
  auto launcher = Start({}, options, "launcher");
  shots.WaitForScreen(3);
  Press(xvfb.display, "Right Return"); // Browse...
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(running).empty(); })) << launcher->Err();
  const pid_t picker = std::stoi(ReadFile(running));
  // The progress screen is drawn on and on behind the picker: its shot is
  // taken on its 40th frame.
  shots.WaitForScreen(0);
  EXPECT_FALSE(LiveGroupMembers(picker).empty());
  // B / Esc ends the picker, and the not-found screen comes back.
  Press(xvfb.display, "Escape");
  shots.WaitForScreen(3);
  EXPECT_TRUE(LiveGroupMembers(picker).empty());
  // Picked in the end, the image is prepared from.
  WriteFile(release, "");
  Press(xvfb.display, "Right Return");
  EXPECT_EQ(launcher->Wait(), 42) << launcher->Err();
  ExpectExtractedFiles();
}

// The wait behind the picker ends on the picker itself: the launcher's
// main thread watches the picker's output pipe and pidfd, so that its
// answer or its end wakes the wait. The picker stand-in answers only when
// the test writes to its FIFO, and strace records the waits. Whether a
// wait is under way at the very moment of the answer is not up to the
// test (the window draws between its waits), so the test looks at what
// the waits watch; that each watched descriptor ends a wait is shown
// without a window in the pump's own tests.
TEST_F(PrepareWindow, TheWaitBehindThePickerEndsOnItsAnswer) {
  const fs::path bin = scratch.path / "bin", fifo = scratch.path / "answer", running = scratch.path / "running";
  const fs::path trace = scratch.path / "trace";
  fs::create_directories(bin);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << "The picker's FIFO could not be made.";
  WriteFile(bin / "kdialog",
            "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > " + ShellWord(running.string()) + "\nread -r answer < " +
                ShellWord(fifo.string()) + "\nprintf '%s\\n' \"$answer\"\n",
            0755);
  const fs::path picked = PlaceImage(Discs().iso, scratch.path / "picked.iso");
  ProcessOptions options = Shown();
  options.envEdit["PATH"] = bin.string() + ":" + testing_support::ToolsPath();
  ASSERT_EQ(testing_support::RunProcess({"strace", "-V"}, options).exitCode, 0)
      << "This test needs strace, to see what ends the launcher's waits (scripts/setup installs it).";
  Started launcher({"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=pipe2,pidfd_open,poll,ppoll",
                    (package / "launcher").string()},
                   options, scratch.path / "traced");
  shots.WaitForScreen(3);
  Press(xvfb.display, "Right Return"); // Browse...
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(running).empty(); })) << launcher.Err();
  const std::string group = std::to_string(std::stoi(ReadFile(running)));
  WriteFile(fifo, picked.string() + "\n");
  ASSERT_EQ(launcher.Wait(), 42) << launcher.Err();

  // The launcher's main thread is the process strace started first. The
  // picker's output pipe is the last one made before its pidfd.
  std::istringstream lines(ReadFile(trace));
  std::string line, mainThread, pipeFd, pidFd;
  bool watched = false;
  while (std::getline(lines, line)) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string pid = line.substr(0, blank), call = line.substr(line.find_first_not_of(' ', blank));
    if (mainThread.empty()) mainThread = pid;
    if (pid != mainThread) continue;
    // The picker's life runs from its pidfd to the next child's, which may
    // be given the same descriptor numbers.
    if (!pidFd.empty() && call.starts_with("pidfd_open(")) break;
    if (pidFd.empty() && call.starts_with("pipe2([")) pipeFd = "{fd=" + call.substr(7, call.find(',') - 7) + ",";
    if (call.starts_with("pidfd_open(" + group + ",")) pidFd = "{fd=" + call.substr(call.rfind(' ') + 1) + ",";
    if (!pidFd.empty() && !pipeFd.empty() && call.find(pidFd) != std::string::npos &&
        call.find(pipeFd) != std::string::npos)
      watched = true;
  }
  ASSERT_FALSE(pidFd.empty()) << "no pidfd of the picker was opened:\n" << ReadFile(trace);
  EXPECT_TRUE(watched) << "no wait watched both the picker's output and its end:\n" << ReadFile(trace);
}

TEST_F(PrepareWindow, APickedNameThatIsNoFileCannotBeOpened) {
  const fs::path bin = scratch.path / "bin";
  fs::create_directories(bin);
  MakeSlowPicker(bin, scratch.path / "running");
  // The picker answers a name with a line feed in it; the first line names
  // no file.
  const fs::path picked = scratch.path / "my\ndisc.iso";
  PlaceImage(Discs().iso, picked);
  const fs::path release = scratch.path / "release";
  WriteFile(release, "");
  ProcessOptions options = Shown();
  options.envEdit["PATH"] = bin.string() + ":" + testing_support::ToolsPath();
  options.envEdit["RELEASE_FILE"] = release.string();
  options.envEdit["PICKED_FILE"] = picked.string();
  auto launcher = Start({}, options, "launcher");
  shots.WaitForScreen(3);
  Press(xvfb.display, "Right Return");
  const Shot shown = shots.WaitForScreen(1);
  const std::string firstLine = (scratch.path / "my").string();
  const Shot expected = DialogAsDrawn(xvfb,
                                      "The disc image could not be opened:\n" + firstLine +
                                          "\n\nCheck that the file exists and is an .iso or .chd image.",
                                      scratch.path / "shots" / "expected");
  ASSERT_GT(shown.width, 0);
  EXPECT_EQ(shown.width, expected.width);
  EXPECT_EQ(shown.height, expected.height);
  EXPECT_TRUE(shown.pixels == expected.pixels) << "the dialog does not show the could-not-be-opened text";
  Press(xvfb.display, "Return");
  shots.WaitForScreen(3);
  testing_window::RequestClose(xvfb.display, LauncherWindows(xvfb.display).back());
  EXPECT_EQ(launcher->Wait(), ExitNoDiscChosen) << launcher->Err();
}

TEST_F(PrepareWindow, ScreenshotsShowTheProgressAndNotFoundScreens) {
  // The package check reports one half and waits until the progress screen
  // is saved. Its line is out before the window can draw a frame: the X
  // server is held stopped while the launcher opens its window, so the first
  // frames, which the screenshot counts, already show the half.
  const fs::path reported = scratch.path / "reported";
  SetPlans({act::Emit(ProgressEvent("0.5", "", "Checking the package")), act::Touch(reported),
            act::WaitFor(shots.File(0)), act::Checked()},
           {});
  std::unique_ptr<Started> launcher;
  {
    const HeldProcess heldServer(xvfb.pid);
    launcher = Start({}, Shown(), "launcher");
    ASSERT_TRUE(WaitForFile(reported)) << launcher->Err();
  }
  const Shot progress = shots.WaitForScreen(0);
  const Shot notFound = shots.WaitForScreen(3);
  Press(xvfb.display, "Escape");
  EXPECT_EQ(launcher->Wait(), ExitNoDiscChosen) << launcher->Err();

  for (const Shot* shot : {&progress, &notFound}) {
    ASSERT_GT(shot->width, 0);
    EXPECT_EQ(shot->width, 960); // the window for a 1280 x 800 screen
    EXPECT_EQ(shot->height, 600);
    EXPECT_EQ(shot->At(2, 2), kBackground);
    EXPECT_EQ(shot->At(shot->width - 3, shot->height - 3), kBackground);
    // Title and text in the primary colour.
    EXPECT_GT(CountColour(*shot, kPrimary, shot->S(110), shot->S(110) + shot->S(60)), 100);
  }

  // The bar: filled to one half of the content width, the rest its track.
  const int margin = progress.S(96), width = progress.width - 2 * margin;
  int barY = -1;
  for (int y = progress.S(110); y < progress.height && barY < 0; ++y)
    if (progress.At(margin + 1, y) == kHighlight) barY = y;
  ASSERT_GE(barY, 0) << "no progress bar";
  const int middle = barY + progress.S(14) / 2, half = width / 2;
  EXPECT_EQ(progress.At(margin, middle), kHighlight);
  EXPECT_EQ(progress.At(margin + half - 2, middle), kHighlight);
  EXPECT_EQ(progress.At(margin + half + 2, middle), kTrack);
  EXPECT_EQ(progress.At(margin + width - 2, middle), kTrack);
  EXPECT_EQ(progress.At(margin + width + 2, middle), kBackground);
  EXPECT_EQ(progress.At(margin - 2, middle), kBackground);
  EXPECT_EQ(CountButtons(progress), 0);
  EXPECT_EQ(CountButtons(notFound), 3);
}

} // namespace
