// A real window under Xvfb answers the keyboard, the mouse, a game
// controller and the window's close button.
#include <gtest/gtest.h>

#include "support/support.h"
#include "support/window_harness.h"

#include <chrono>

using namespace testing_window;

namespace {

constexpr int kCancel = 7;

// One Xvfb per test program; each test is its own process under ctest.
class WindowInput : public XvfbSuite<1920, 1080> {
protected:
  // A three-button dialog in an open window, focused and taking input;
  // returns the ready line.
  std::string OpenDialog(Driver& driver) {
    const std::string ready = driver.Expect("ready");
    window = std::stoul(Fields(ready)["window"]);
    Xdotool(xvfb->display, "windowfocus --sync " + std::to_string(window));
    driver.Sync();
    return ready;
  }
  std::vector<std::string> DialogArgs(const std::string& message = "Choose one.") {
    return {"dialog",       "--open",   "--pad",    "--title",        "Brindlecast",
            "--status",     message,    "--choice", "Play",           "--choice",
            "Search again", "--choice", "Quit",     "--cancel-value", std::to_string(kCancel)};
  }
  // A progress screen that asks the three-button dialog after "busy".
  std::vector<std::string> AskArgs() {
    return {"ask",
            "--pad",
            "--title",
            "Preparing",
            "--status",
            "Your disc image was not found.",
            "--choice",
            "Search again",
            "--choice",
            "Pick the file",
            "--choice",
            "Quit",
            "--cancel-value",
            std::to_string(kCancel)};
  }
  int Answer(Driver& driver) {
    const std::string line = driver.Expect("answer");
    EXPECT_EQ(driver.Wait(), 0);
    return line.empty() ? -100 : std::stoi(line.substr(7));
  }
  unsigned long window = 0;
};

// The driver's state field once it reads want, asked again and again up to
// the hang limit: X input reaches the driver when the machine gets to it.
// The last value read otherwise.
std::string AwaitField(Driver& driver, const std::string& field, const std::string& want) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(60000));
  std::string value;
  do {
    driver.Send("state");
    value = Fields(driver.Expect("state"))[field];
    if (value == want) break;
    Settle(20);
  } while (std::chrono::steady_clock::now() < deadline);
  return value;
}

struct InputCase {
  const char* input; // xdotool key names, or "pad <button>" lines separated by ','
  int answer;
};

TEST_F(WindowInput, KeysAnswerTheDialog) {
  const InputCase cases[] = {
      {"Return", 0},
      {"space", 0},
      {"KP_Enter", 0},
      {"Escape", kCancel},
      {"Right Return", 1},
      {"Tab Return", 1},
      {"Tab Tab Return", kCancel},
      {"Right Left Return", 0},
      {"Left Return", 0},
      {"Right Right Right Right Left Return", 1},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.input);
    Driver driver(xvfb, DialogArgs());
    OpenDialog(driver);
    Xdotool(xvfb->display, std::string("key --delay 60 ") + c.input);
    EXPECT_EQ(Answer(driver), c.answer);
  }
}

TEST_F(WindowInput, ControllerAnswersTheDialog) {
  const std::vector<std::pair<std::vector<const char*>, int>> cases = {
      {{"a"}, 0},          {{"b"}, kCancel},
      {{"right", "a"}, 1}, {{"right", "right", "right", "a"}, kCancel},
      {{"left", "a"}, 0},  {{"right", "right", "left", "a"}, 1},
  };
  for (const auto& [presses, answer] : cases) {
    SCOPED_TRACE(presses.size());
    Driver driver(xvfb, DialogArgs());
    OpenDialog(driver);
    for (const char* press : presses) driver.Send(std::string("pad ") + press);
    EXPECT_EQ(Answer(driver), answer);
  }
}

TEST_F(WindowInput, InputFromBeforeADialogDoesNotAnswerIt) {
  struct Case {
    const char* what;
    const char* busy;   // the step before the dialog, and a button pressed in it
    const char* before; // X input during that step
    const char* after;  // X input once the dialog is up
  };
  const Case cases[] = {
      {"a key pressed during the step before", "busy told", "key Return", nullptr},
      {"a key held down since the step before", "busy told", "keydown Escape", "keyup Escape"},
      {"a controller button pressed during the step before", "busy 600 a", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver driver(xvfb, AskArgs());
    OpenDialog(driver);
    driver.Send(c.busy);
    driver.Expect("busy");
    // The step ends only once xdotool has handed its input to the server.
    if (c.before) Xdotool(xvfb->display, c.before);
    if (c.before) driver.Send("step done");
    driver.Expect("asking");
    Settle(800); // a held key repeats meanwhile
    if (c.after) Xdotool(xvfb->display, c.after);
    driver.Sync(); // still asking
    driver.Send("pad right");
    driver.Send("pad a");
    EXPECT_EQ(Answer(driver), 1);
  }
}

// Input for a dialog ends with its answer: Escape held down to cancel the
// question must not go on to cancel the progress screen that comes back.
TEST_F(WindowInput, AKeyHeldWhileADialogIsAnsweredDoesNotActOnTheScreenThatComesBack) {
  std::vector<std::string> args = AskArgs();
  args.push_back("--stay");
  Driver driver(xvfb, args);
  OpenDialog(driver);
  driver.Send("busy 0");
  driver.Expect("asking");
  driver.Sync();
  Xdotool(xvfb->display, "keydown Escape");
  EXPECT_EQ(driver.Expect("answer"), "answer " + std::to_string(kCancel));
  Settle(1200); // the held key repeats meanwhile
  Xdotool(xvfb->display, "keyup Escape");
  driver.Send("state");
  EXPECT_EQ(Fields(driver.Expect("state"))["cancel"], "0");
  driver.Send("quit");
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(WindowInput, ADialogTakesTheFocusWhenItStarts) {
  Driver driver(xvfb, AskArgs());
  OpenDialog(driver);
  OtherWindow other(xvfb->display);
  Xdotool(xvfb->display, "mousemove 50 50"); // over the other window
  ASSERT_EQ(FocusedWindow(xvfb->display), other.id);
  driver.Send("busy 0");
  driver.Expect("asking");
  driver.Sync();
  EXPECT_EQ(FocusedWindow(xvfb->display), window);
  Xdotool(xvfb->display, "key Return");
  EXPECT_EQ(Answer(driver), 0);
}

TEST_F(WindowInput, TheControllerAnswersWithoutTheFocus) {
  Driver driver(xvfb, DialogArgs());
  OpenDialog(driver);
  const std::string id = std::to_string(window);
  Xdotool(xvfb->display, "windowunmap --sync " + id + " windowmap --sync " + id);
  ASSERT_NE(FocusedWindow(xvfb->display), window);
  driver.Send("pad right");
  driver.Send("pad a");
  EXPECT_EQ(Answer(driver), 1);
}

struct ButtonBox {
  int x, y, width, height;
};

std::vector<ButtonBox> Buttons(Driver& driver, size_t count) {
  driver.Send("layout");
  driver.Expect("layout");
  std::vector<ButtonBox> boxes;
  for (size_t i = 0; i < count; ++i) {
    ButtonBox b{};
    std::sscanf(driver.Expect("button").c_str(), "button %*d %d %d %d %d", &b.x, &b.y, &b.width, &b.height);
    boxes.push_back(b);
  }
  return boxes;
}

TEST_F(WindowInput, ClickOnAButtonChoosesItAndBetweenButtonsNothing) {
  {
    Driver driver(xvfb, DialogArgs());
    OpenDialog(driver);
    const std::vector<ButtonBox> boxes = Buttons(driver, 3);
    Xdotool(xvfb->display, "mousemove --window " + std::to_string(window) + " " +
                               std::to_string(boxes[1].x + boxes[1].width / 2) + " " +
                               std::to_string(boxes[1].y + boxes[1].height / 2) + " click 1");
    EXPECT_EQ(Answer(driver), 1);
  }
  {
    Driver driver(xvfb, DialogArgs());
    OpenDialog(driver);
    const std::vector<ButtonBox> boxes = Buttons(driver, 3);
    ASSERT_GT(boxes[1].x, boxes[0].x + boxes[0].width + 2); // a gap lies between them
    Xdotool(xvfb->display, "mousemove --window " + std::to_string(window) + " " +
                               std::to_string(boxes[0].x + boxes[0].width + 1) + " " +
                               std::to_string(boxes[0].y + boxes[0].height / 2) + " click 1");
    Settle();
    driver.Send("state");
    EXPECT_EQ(Fields(driver.Expect("state"))["chosen"], "-1");
    // Still waiting for an answer: Right and Return choose the second button.
    Xdotool(xvfb->display, "key --delay 60 Right Return");
    EXPECT_EQ(Answer(driver), 1);
  }
}

TEST_F(WindowInput, ClosingTheWindowCancelsTheDialog) {
  Driver driver(xvfb, DialogArgs());
  OpenDialog(driver);
  RequestClose(xvfb->display, window);
  EXPECT_EQ(Answer(driver), kCancel);
}

TEST_F(WindowInput, EscapeCancelsTheProgressScreenAndReturnDoesNothing) {
  // Each PumpEvents call is asked for ten minutes, far past the hang limit.
  Driver driver(xvfb, {"screen", "--pad", "--pump-ms", "600000", "--title", "Preparing the game (first time only)",
                       "--status", "Reading your disc...", "--progress", "0.4"});
  OpenDialog(driver);
  Xdotool(xvfb->display, "key --delay 60 Return space Left Right Tab");
  driver.Send("pad a");
  Settle();
  driver.Send("state");
  auto state = Fields(driver.Expect("state"));
  EXPECT_EQ(state["cancel"], "0");
  EXPECT_EQ(state["chosen"], "-1");

  Xdotool(xvfb->display, "key Escape");
  // PumpEvents returns within a pass or two of the press, not at its end.
  const std::string cancelled = driver.Expect("cancelled");
  EXPECT_LT(std::stoi(Fields(cancelled)["after_input_ms"]), testing_support::HangLimitMs(60000)) << cancelled;
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(WindowInput, ControllerBCancelsTheProgressScreen) {
  Driver driver(xvfb, {"screen", "--pad", "--title", "Preparing", "--status", "Reading your disc..."});
  OpenDialog(driver);
  driver.Send("pad b");
  EXPECT_FALSE(driver.Expect("cancelled").empty());
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_F(WindowInput, ScrollingStaysWithinTheText) {
  std::string message;
  for (int i = 1; i <= 60; ++i) message += "Line " + std::to_string(i) + " of a long message.\n";
  Driver driver(xvfb, DialogArgs(message));
  OpenDialog(driver);
  const auto state = [&] {
    driver.Send("state");
    return Fields(driver.Expect("state"));
  };
  auto first = state();
  const int maxScroll = std::stoi(first["max"]), step = std::stoi(first["step"]);
  ASSERT_GT(maxScroll, 10 * step);
  EXPECT_EQ(first["scroll"], "0");

  const auto scrollsTo = [&](int offset) { return AwaitField(driver, "scroll", std::to_string(offset)); };
  Xdotool(xvfb->display, "key Up"); // already at the top
  Settle();
  EXPECT_EQ(state()["scroll"], "0");
  // Each step is the next one's starting point: Up did nothing.
  Xdotool(xvfb->display, "key --delay 30 Down Down");
  EXPECT_EQ(scrollsTo(2 * step), std::to_string(2 * step));
  driver.Send("pad down");
  EXPECT_EQ(scrollsTo(3 * step), std::to_string(3 * step));
  Xdotool(xvfb->display, "click 5"); // wheel down
  EXPECT_EQ(scrollsTo(4 * step), std::to_string(4 * step));

  Xdotool(xvfb->display, "key --repeat 80 --delay 10 Down");
  EXPECT_EQ(scrollsTo(maxScroll), std::to_string(maxScroll));
  Xdotool(xvfb->display, "click --repeat 80 --delay 10 4"); // wheel up
  EXPECT_EQ(scrollsTo(0), "0");
  driver.Send("pad up");
  Settle();
  EXPECT_EQ(state()["scroll"], "0");

  Xdotool(xvfb->display, "key Escape");
  EXPECT_EQ(Answer(driver), kCancel);
}

TEST_F(WindowInput, AHeldDirectionRepeatsAndPagesStepThroughALongText) {
  std::string message;
  for (int i = 1; i <= 100; ++i) message += "Line " + std::to_string(i) + " of a long error message.\n";
  Driver driver(xvfb, DialogArgs(message));
  OpenDialog(driver);
  const auto scroll = [&] {
    Settle();
    driver.Send("state");
    return std::stoi(Fields(driver.Expect("state"))["scroll"]);
  };
  driver.Send("state");
  auto first = Fields(driver.Expect("state"));
  const int maxScroll = std::stoi(first["max"]), step = std::stoi(first["step"]), page = std::stoi(first["page"]);
  ASSERT_GT(maxScroll, 2000);
  EXPECT_GT(page, 5 * step);

  const auto scrollsTo = [&](int offset) { return std::stoi(AwaitField(driver, "scroll", std::to_string(offset))); };
  Xdotool(xvfb->display, "key Page_Down");
  EXPECT_EQ(scrollsTo(page), page);
  Xdotool(xvfb->display, "key Page_Up");
  EXPECT_EQ(scrollsTo(0), 0);
  driver.Send("pad rightshoulder");
  EXPECT_EQ(scrollsTo(page), page);
  driver.Send("pad leftshoulder");
  EXPECT_EQ(scrollsTo(0), 0);
  // The whole text in a handful of pages.
  const int pages = (maxScroll + page - 1) / page;
  EXPECT_LE(pages, 8);
  Xdotool(xvfb->display, "key --repeat " + std::to_string(pages) + " --delay 40 Page_Down");
  EXPECT_EQ(scrollsTo(maxScroll), maxScroll);
  Xdotool(xvfb->display, "key --repeat " + std::to_string(pages) + " --delay 40 Page_Up");
  EXPECT_EQ(scrollsTo(0), 0);

  // Held for 1.5 s, the D-pad repeats: half a second, then 20 steps a second.
  driver.Send("hold down");
  Settle(1500);
  driver.Send("release down");
  const int held = scroll();
  EXPECT_GE(held, 4 * step);
  EXPECT_EQ(scroll(), held) << "the repeat goes on after the release";

  Xdotool(xvfb->display, "key Escape");
  EXPECT_EQ(Answer(driver), kCancel);
}

} // namespace
