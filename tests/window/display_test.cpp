// Which window the launcher gets: sized and centred on a desktop, the whole
// screen under gamescope, none at all without a display (console mode).
#include <gtest/gtest.h>

#include "support/window_harness.h"

using namespace testing_window;

namespace {

// The tests share two virtual displays, a 1920x1080 desktop and a 1280x800 handheld. Each test
// starts its own driver process on one of them, or on none when it passes nullptr, and waits for
// it to exit, so no window is left for the next test.
class Display : public testing::Test {
protected:
  // Runs once before the first test, when no fixture object exists yet, which is why the displays
  // are static pointers rather than members set up for each test.
  static void SetUpTestSuite() {
    desktop = new Xvfb(1920, 1080);
    handheld = new Xvfb(1280, 800);
  }
  static void TearDownTestSuite() {
    delete desktop;
    delete handheld;
    desktop = handheld = nullptr;
  }
  static Xvfb *desktop, *handheld;
};
Xvfb *Display::desktop = nullptr, *Display::handheld = nullptr;

// The cancel value 9 lies outside the indices of the two choices, 0 and 1, so the answer alone
// tells a chosen button from a cancelled dialog.
const std::vector<std::string> kDialog = {"dialog",   "--pad",  "--title",  "Brindlecast", "--status",       "Search?",
                                          "--choice", "Search", "--choice", "Quit",        "--cancel-value", "9"};

TEST_F(Display, OnADesktopTheWindowIsSizedForTheDisplayAndCentred) {
  Driver driver(desktop, {"screen", "--pad", "--title", "Preparing"});
  auto ready = Fields(driver.Expect("ready"));
  EXPECT_EQ(ready["size"], "1052x657");
  EXPECT_EQ(ready["output"], "1052x657");
  // Centred on the desktop: (1920 - 1052) / 2 = 434 and (1080 - 657) / 2 = 211.5, cut to 211.
  EXPECT_EQ(ready["position"], "434,211");
  EXPECT_EQ(ready["fullscreen"], "0");
  driver.Send("state");
  EXPECT_EQ(Fields(driver.Expect("state"))["fitted"], "0");

  // A size the player chose survives the fitting that its events cause.
  driver.Send("resize 800 500");
  Settle();
  driver.Send("layout");
  EXPECT_EQ(Fields(driver.Expect("layout"))["window"], "800x500");
  // Showing the window again centres it at its wanted size.
  driver.Send("fit");
  // The reply has to be read before the layout is asked for, so that the sizes below are those
  // after the fitting.
  driver.Expect("fitted");
  driver.Send("layout");
  auto layout = Fields(driver.Expect("layout"));
  EXPECT_EQ(layout["window"], "1052x657");
  EXPECT_EQ(layout["output"], "1052x657");
  driver.Send("quit");
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(Display, OnlyTheFirstShowingPlacesTheWindow) {
  Driver driver(desktop, {"screen", "--pad", "--title", "Preparing"});
  const std::string window = Fields(driver.Expect("ready"))["window"];
  // Where and how large the player made it survives a minimise and restore.
  driver.Send("resize 800 500");
  // The move comes from outside the launcher, as a window manager's would, so it needs the
  // window's id from the ready line. Both 100,80 and 800x500 differ from the centred defaults, so
  // placing the window anew would show.
  Xdotool(desktop->display, "windowmove --sync " + window + " 100 80");
  Settle();
  // The first round checks the layout the player made and then hides and shows the window; the
  // second checks that the same layout came back.
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    driver.Send("layout");
    const auto layout = Fields(driver.Expect("layout"));
    EXPECT_EQ(layout.at("window"), "800x500");
    EXPECT_EQ(layout.at("position"), "100,80");
    Xdotool(desktop->display, "windowunmap --sync " + window + " windowmap --sync " + window);
    Settle();
  }
  driver.Send("quit");
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(Display, UnderGamescopeTheWindowCoversTheScreenAndIsNeverFitted) {
  // Each variable gets a fresh driver and is passed without the other three, so each one has to be
  // enough to choose the whole screen.
  for (const char* variable : {"SteamDeck", "GAMESCOPE_WAYLAND_DISPLAY", "SteamGamepadUI", "SteamAppId"}) {
    SCOPED_TRACE(variable);
    Driver driver(handheld, {"screen", "--pad", "--title", "Preparing"}, {{variable, ""}});
    auto ready = Fields(driver.Expect("ready"));
    EXPECT_EQ(ready["size"], "1280x800");
    EXPECT_EQ(ready["fullscreen"], "1");
    // An explicit request to fit must change nothing here: the window stays at 0,0 with the
    // display's full size, and the state reports -1 where the desktop test gets 0.
    driver.Send("fit");
    driver.Expect("fitted");
    driver.Send("layout");
    auto layout = Fields(driver.Expect("layout"));
    EXPECT_EQ(layout["window"], "1280x800");
    EXPECT_EQ(layout["position"], "0,0");
    driver.Send("state");
    EXPECT_EQ(Fields(driver.Expect("state"))["fitted"], "-1");
    driver.Send("quit");
    EXPECT_EQ(driver.Wait(), 0);
  }
}

TEST_F(Display, ADialogOpensItsOwnWindowAndClosesItAfterwards) {
  Driver driver(desktop, kDialog);
  driver.Sync();
  // Right and then left ends on the first button again, so pressing A answers 0.
  driver.Send("pad right");
  driver.Send("pad left");
  driver.Send("pad a");
  const std::string answer = driver.Expect("answer");
  EXPECT_EQ(answer.substr(0, 9), "answer 0 ") << answer; // answered in a window, not cancelled
  EXPECT_EQ(Fields(answer)["open_after"], "0");
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(Display, ADialogWithoutButtonsTakesItsCancelAnswerAtOnce) {
  // Nothing could ever answer it: no button to choose, none to cancel with.
  Driver driver(desktop,
                {"dialog", "--open", "--title", "Brindlecast", "--status", "Nothing to choose", "--cancel-value", "4"});
  EXPECT_EQ(driver.Expect("answer").substr(0, 9), "answer 4 ");
  EXPECT_EQ(driver.Wait(), 0);
}

// The one console notice, on a line of its own (other libraries may write
// lines of their own around it).
void ExpectNotice(const std::string& err) {
  const size_t start = err.find("Brindlecast: no window (");
  // The lines below use start as an index, so a missing notice has to end the helper here.
  ASSERT_NE(start, std::string::npos) << err;
  // Testing for 0 first keeps err[start - 1] from reading before the string.
  EXPECT_TRUE(start == 0 || err[start - 1] == '\n') << err;
  const size_t end = err.find('\n', start);
  ASSERT_NE(end, std::string::npos);
  // Only the beginning and the end of the line are fixed; the reason between the brackets may
  // vary.
  EXPECT_TRUE(err.substr(0, end + 1).ends_with("); progress on the console\n")) << err;
  EXPECT_EQ(err.find("Brindlecast: no window (", end), std::string::npos) << "notice printed twice: " << err;
}

TEST_F(Display, WithoutADisplayDialogsTakeTheirCancelAnswer) {
  for (const char* videoDriver : {"", "x11"}) {
    SCOPED_TRACE(videoDriver);
    EnvEdit env;
    // An empty entry leaves env without a driver name, so one round names no SDL video driver and
    // the other asks for x11.
    if (*videoDriver) env["SDL_VIDEODRIVER"] = videoDriver;
    Driver driver(nullptr, kDialog, env);
    EXPECT_EQ(driver.Expect("ready"), "ready window=none");
    EXPECT_EQ(Fields(driver.Expect("answer"))["open_after"], "0");
    EXPECT_EQ(driver.Wait(), 0);
    ExpectNotice(driver.Stderr());
  }
}

TEST_F(Display, WithoutADisplayAnErrorIsPrintedFirst) {
  Driver driver(nullptr, {"error", "--status", "Could not read your disc image."});
  driver.Expect("error shown");
  EXPECT_EQ(driver.Wait(), 0);
  const std::string err = driver.Stderr();
  // Searching backwards from position 0 can match only at the very start, so the message has to
  // come before the notice and any other output.
  EXPECT_EQ(err.rfind("Brindlecast: Could not read your disc image.\n", 0), 0u) << err;
  ExpectNotice(err);
}

TEST_F(Display, InConsoleModeNoWindowIsOpenedEvenWithADisplay) {
  {
    Driver driver(desktop, {"error", "--console", "--status", "Could not read your disc image."});
    driver.Expect("error shown");
    EXPECT_EQ(driver.Wait(), 0);
    // The whole of stderr is compared: a console mode that was asked for prints no notice about a
    // missing window, unlike a missing display. The enclosing block ends this driver before the
    // next one starts.
    EXPECT_EQ(driver.Stderr(), "Brindlecast: Could not read your disc image.\n");
  }
  std::vector<std::string> args = kDialog;
  args.push_back("--console");
  Driver driver(desktop, args);
  EXPECT_EQ(driver.Expect("ready"), "ready window=none");
  EXPECT_EQ(driver.Expect("answer").substr(0, 9), "answer 9 ");
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_EQ(driver.Stderr(), "");
}

TEST_F(Display, AnErrorWithAWindowWaitsForQuit) {
  Driver driver(desktop, {"error", "--pad", "--status", "Could not read your disc image."});
  driver.Sync();
  // The error stays up until a button is pressed, so the driver reports it as shown only after
  // this press.
  driver.Send("pad a");
  driver.Expect("error shown");
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_EQ(driver.Stderr(), "Brindlecast: Could not read your disc image.\n");
}

} // namespace
