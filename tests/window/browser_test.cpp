// The disc browser in a real window under Xvfb, run by the test driver and
// answered with a virtual game controller, X keystrokes and clicks: finding
// an image in a folder with an awkward name, a folder of 100,000 entries,
// rows shown while a folder's reading is held, a folder that cannot be read
// and files that are no images, B at the top,
// the places as they come and go, and the screen at a handheld's and a
// television's size.
#include <gtest/gtest.h>

#include "support/support.h"
#include "support/window_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

using namespace testing_window;
namespace fs = std::filesystem;
using testing_support::MakeSocket;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// What the driver's "list" command tells of the screen.
struct ListState {
  std::map<std::string, std::string> fields;
  std::map<int, std::string> rows;    // those in view, by index
  std::map<int, std::string> details; // beside them
  std::vector<std::string> places;
  int Number(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? -1 : std::stoi(found->second);
  }
  std::string Field(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? "<none>" : found->second;
  }
  std::string Selected() const {
    const auto found = rows.find(Number("selected"));
    return found == rows.end() ? "<none>" : found->second;
  }
};

std::ostream& operator<<(std::ostream& out, const ListState& list) {
  for (const auto& [name, value] : list.fields) out << name << "=" << value << " ";
  for (const auto& [index, name] : list.rows) out << "\n  row " << index << " " << name;
  return out;
}

ListState ReadList(Driver& driver) {
  ListState list;
  driver.Send("list");
  std::istringstream fields(driver.Expect("list\t"));
  for (std::string field; std::getline(fields, field, '\t');) {
    const size_t eq = field.find('=');
    if (eq != std::string::npos) list.fields[field.substr(0, eq)] = field.substr(eq + 1);
  }
  for (std::string line = driver.Expect(""); !line.empty() && line != "end"; line = driver.Expect("")) {
    if (line.rfind("row ", 0) == 0) {
      const size_t space = line.find(' ', 4);
      list.rows[std::stoi(line.substr(4, space - 4))] = line.substr(space + 1);
    } else if (line.rfind("detail ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      list.details[std::stoi(line.substr(7, space - 7))] = line.substr(space + 1);
    } else if (line.rfind("place ", 0) == 0) {
      list.places.push_back(line.substr(6));
    }
  }
  return list;
}

// Asks for the list until it shows what is wanted (at most 30 s: a folder
// is read on a thread of its own, and a sanitizer build is slow).
ListState WaitForList(Driver& driver, const std::function<bool(const ListState&)>& wanted) {
  ListState list;
  for (int attempt = 0; attempt < 300; ++attempt) {
    list = ReadList(driver);
    if (wanted(list)) return list;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the list never showed what was wanted:\n" << list;
  return list;
}

ListState WaitForFolder(Driver& driver, const fs::path& folder) {
  return WaitForList(driver, [&](const ListState& shown) {
    // Until the first folder is read the path shows with neither rows nor a
    // notice.
    return shown.Field("path") == folder.string() && shown.Field("notice") != "Reading the folder..." &&
           (shown.Number("rows") > 0 || !shown.Field("notice").empty());
  });
}

ListState WaitForSelected(Driver& driver, int row) {
  return WaitForList(driver, [&](const ListState& shown) { return shown.Number("selected") == row; });
}

class DiscBrowser : public XvfbSuite<1280, 800> {
protected:
  std::unique_ptr<Driver> Browse(const fs::path& start, const std::vector<std::string>& more = {},
                                 const EnvEdit& env = {}, const Xvfb* display = nullptr) {
    std::vector<std::string> args = {"browse", "--pad", "--start", start.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto driver = std::make_unique<Driver>(display ? display : xvfb, args, env);
    const std::string ready = driver->Expect("ready");
    window = std::stoul(Fields(ready)["window"]);
    return driver;
  }
  void Keys(const std::string& keys) {
    Xdotool(xvfb->display, "windowfocus --sync " + std::to_string(window) + " key --delay 40 " + keys);
  }
  // The browser's answer, and the driver's end.
  std::string Browsed(Driver& driver) {
    const std::string line = driver.Expect("browsed");
    EXPECT_EQ(driver.Wait(), 0) << driver.Stderr();
    return line;
  }
  unsigned long window = 0;
  TempDir scratch;
};

TEST_F(DiscBrowser, TheControllerOpensFoldersAndChoosesTheImage) {
  // Spaces, a quote and letters beyond ASCII, in the folder and the file.
  const fs::path games = scratch.path / "My Games 'PS2' Ünïcode";
  const fs::path image = games / "Harrowfield (USA) – ‘disc’.iso";
  fs::create_directories(games / "Another folder");
  WriteFile(image, "image");
  WriteFile(games / "Other.chd", "");
  WriteFile(scratch.path / "z.iso", "");

  auto driver = Browse(scratch.path);
  ListState list = WaitForFolder(*driver, scratch.path);
  EXPECT_EQ(list.rows, (std::map<int, std::string>{{0, games.filename().string()}, {1, "z.iso"}}));
  driver->Send("pad a");
  list = WaitForFolder(*driver, games);
  EXPECT_EQ(list.rows,
            (std::map<int, std::string>{{0, "Another folder"}, {1, image.filename().string()}, {2, "Other.chd"}}));
  EXPECT_EQ(list.details, (std::map<int, std::string>{{0, "Folder"}, {1, "5 bytes"}, {2, "0 bytes"}}));
  driver->Send("pad a");
  WaitForFolder(*driver, games / "Another folder");
  // B goes back up, to the folder it came from.
  driver->Send("pad b");
  list = WaitForFolder(*driver, games);
  EXPECT_EQ(list.Selected(), "Another folder");
  driver->Send("pad down");
  EXPECT_EQ(WaitForSelected(*driver, 1).Selected(), image.filename().string());
  driver->Send("pad a");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=" + image.string());
}

TEST_F(DiscBrowser, HeldInputRepeatsAndUpFromTheFirstRowReachesThePlaces) {
  for (int i = 1; i <= 30; ++i) WriteFile(scratch.path / ("disc " + std::to_string(i) + ".iso"), "");
  auto driver = Browse(scratch.path);
  WaitForFolder(*driver, scratch.path);
  const struct {
    const char* name;
    std::vector<std::string> hold, release;
  } holds[] = {{"the D-pad", {"hold down"}, {"release down"}}, {"the stick", {"stick down"}, {"stick centre"}}};
  for (const auto& h : holds) {
    SCOPED_TRACE(h.name);
    for (const std::string& command : h.hold) driver->Send(command);
    EXPECT_EQ(WaitForSelected(*driver, 29).Selected(), "disc 30.iso");
    for (const std::string& command : h.release) driver->Send(command);
    Keys("Home");
    WaitForSelected(*driver, 0);
  }
  // Up from the first row: the places, where left and right move and A opens.
  Keys("Up");
  ListState list = WaitForList(*driver, [](const ListState& shown) { return shown.Field("focus") == "places"; });
  ASSERT_FALSE(list.places.empty());
  EXPECT_EQ(list.places.back(), "File system");
  for (size_t i = 0; i < list.places.size(); ++i) driver->Send("pad right");
  WaitForList(*driver, [&](const ListState& shown) { return shown.Number("place") == int(shown.places.size()) - 1; });
  driver->Send("pad a");
  list = WaitForFolder(*driver, "/");
  EXPECT_EQ(list.Field("focus"), "rows");
  // B at the top closes the browser.
  driver->Send("pad b");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=");
}

TEST_F(DiscBrowser, KeysMoveTypeToFindGoUpAndClose) {
  const fs::path folder = scratch.path / "games";
  for (const char* name : {"alpha", "Beta", "bravo"}) fs::create_directories(folder / name);
  for (int i = 1; i <= 25; ++i) WriteFile(folder / ("disc " + std::to_string(i) + ".iso"), "");
  auto driver = Browse(folder);
  ListState list = WaitForFolder(*driver, folder);
  const int visible = list.Number("visible");
  ASSERT_GT(visible, 3);
  const struct {
    const char* keys;
    std::string selected;
  } cases[] = {
      {"End", "disc 25.iso"},
      {"Home", "alpha"},
      {"Down Down", "bravo"},
      {"Up", "Beta"},
      {"Next", "disc " + std::to_string(visible - 1 - 1) + ".iso"}, // a page less one row from Beta
      {"End b", "Beta"},                                            // the first name that starts so, in any case
      {"End b r", "bravo"},
      {"Home d i s c space 2", "disc 2.iso"}, // a space goes on with the name
      {"Home d i s c space 2 4", "disc 24.iso"},
      {"End x", "disc 25.iso"}, // none starts so: the selection stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    Keys(c.keys);
    driver->Sync();
    list = WaitForList(*driver, [&](const ListState& shown) { return shown.Selected() == c.selected; });
    // The selected row is always among those in view.
    const int selected = list.Number("selected"), first = list.Number("first");
    EXPECT_TRUE(selected >= first && selected < first + visible) << list;
  }
  Keys("Home Down Down Return");
  WaitForFolder(*driver, folder / "bravo");
  Keys("BackSpace");
  list = WaitForFolder(*driver, folder);
  EXPECT_EQ(list.Selected(), "bravo");
  Keys("Escape");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=");
}

TEST_F(DiscBrowser, AHundredThousandEntriesAreListedScrolledAndClicked) {
  const fs::path folder = scratch.path / "many";
  fs::create_directories(folder);
  for (int i = 1; i <= 100000; ++i) {
    const int fd =
        open((folder / ("disc " + std::to_string(i) + ".iso")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto driver = Browse(folder);
  ListState list = WaitForList(*driver, [&](const ListState& shown) { return shown.Number("rows") == 100000; });
  EXPECT_EQ(list.Selected(), "disc 1.iso");
  const int visible = list.Number("visible");
  Keys("End");
  list = WaitForSelected(*driver, 99999);
  EXPECT_EQ(list.Selected(), "disc 100000.iso");
  EXPECT_EQ(list.Number("first"), 100000 - visible);
  Keys("Prior");
  list = WaitForSelected(*driver, 99999 - (visible - 1));
  EXPECT_EQ(list.Number("first"), 100000 - visible);
  // The wheel moves the view by three rows a step, and the selection along
  // when it would leave the view.
  Xdotool(xvfb->display, "mousemove --window " + std::to_string(window) + " 400 400 click --repeat 10 --delay 30 4");
  const int first = 100000 - visible - 30;
  list = WaitForList(*driver, [&](const ListState& shown) { return shown.Number("first") == first; });
  EXPECT_EQ(list.Number("selected"), first + visible - 1);
  // A click selects the row under it; a double click opens it.
  const ListState before = list;
  driver->Send("rowtop 2");
  const std::string rowTop = driver->Expect("rowtop");
  const int y = std::stoi(rowTop.substr(7)) + 10;
  driver->Send("click 300 " + std::to_string(y) + " 1");
  list = WaitForSelected(*driver, before.Number("first") + 2);
  driver->Send("click 300 " + std::to_string(y) + " 2");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=" + (folder / list.Selected()).string());
}

// The suite's strace, from the folder its PATH names.
std::string StraceProgram() { return (fs::path(testing_support::ToolsPath()) / "strace").string(); }

// strace attached to a running program, holding the second getdents64 of
// one folder's reading until it is stopped (SIGTERM detaches it, and the
// call goes on). Only calls on that folder are held.
struct ReadingHold {
  ReadingHold(pid_t program, const fs::path& folder) {
    // Made before the fork: the child only execs.
    const std::string target = std::to_string(program), path = folder.string();
    const std::string strace = StraceProgram(), pathVariable = "PATH=" + testing_support::ToolsPath();
    char* const env[] = {const_cast<char*>(pathVariable.c_str()), nullptr};
    pid = fork();
    if (pid == 0) {
      execle(strace.c_str(), "strace", "-I", "1", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getdents64", "-P",
             path.c_str(), "-e", "inject=getdents64:delay_enter=3600s:when=2", "-p", target.c_str(), nullptr, env);
      _exit(127);
    }
    // Armed once strace traces every thread; new ones it follows itself.
    for (int waited = 0; waited < testing_support::HangLimitMs(30000); waited += 20) {
      bool all = true, any = false;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task")) {
        any = true;
        all = all &&
              testing_support::ReadFile(task.path() / "status").find("TracerPid:\t" + std::to_string(pid) + "\n") !=
                  std::string::npos;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      if (any && all) {
        armed = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Whether a thread of the program is held in its delayed getdents64 (the
  // kernel shows the call's number, 217 on x86-64, while it waits). Up to
  // the hang limit.
  bool WaitUntilHeld(pid_t program) const {
    for (int waited = 0; waited < testing_support::HangLimitMs(30000); waited += 10) {
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task"))
        if (testing_support::ReadFile(task.path() / "syscall").starts_with("217 ")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Release() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ReadingHold() { Release(); }
  pid_t pid = -1;
  bool armed = false;
};

TEST_F(DiscBrowser, RowsShowWhileTheFolderIsReadAndTheSelectionStaysWithItsEntry) {
  // Every tenth entry a folder, so that the first part read holds some.
  const fs::path folder = fs::canonical(scratch.path) / "big";
  fs::create_directories(folder);
  std::vector<std::string> order; // as the browser sorts them
  for (int i = 10; i <= 3000; i += 10) {
    fs::create_directory(folder / ("set " + std::to_string(i)));
    order.push_back("set " + std::to_string(i));
  }
  for (int i = 1; i <= 3000; ++i) {
    if (i % 10 == 0) continue;
    const int fd =
        open((folder / ("disc " + std::to_string(i) + ".iso")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    order.push_back("disc " + std::to_string(i) + ".iso");
  }
  const auto place = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };

  ASSERT_TRUE(fs::exists(StraceProgram())) << "This test needs strace (scripts/setup installs it) to hold the "
                                              "reading of a folder.";
  auto driver = Browse(scratch.path);
  WaitForFolder(*driver, scratch.path);
  ReadingHold hold(driver->pid, folder);
  ASSERT_TRUE(hold.armed) << "strace could not attach to the browser.";
  driver->Send("pad a");
  WaitForList(*driver, [&](const ListState& shown) {
    return shown.Field("path") == folder.string() && shown.Number("rows") > 0;
  });
  // Once the reader is held, what it handed over before is all taken at the
  // browser's next turn, and no more comes.
  ASSERT_TRUE(hold.WaitUntilHeld(driver->pid)) << "the reading of the folder was not held";
  ReadList(*driver);
  ListState list = ReadList(*driver);
  // Held in mid-folder: some rows, all in order, folders first. How many
  // the reader handed over before the hold depends on time (on a loaded
  // machine a part may hold a single file), so not whether a folder is
  // among them.
  const int heldRows = list.Number("rows");
  EXPECT_LT(heldRows, 3000) << list;
  for (auto row = list.rows.begin(); std::next(row) != list.rows.end(); ++row)
    EXPECT_LT(place(row->second), place(std::next(row)->second)) << list;

  // The player moves; the rest arrives; the selected entry stays, and
  // stays where it was on the screen.
  const int moves = std::min(3, heldRows - 1);
  for (int move = 0; move < moves; ++move) driver->Send("pad down");
  list = WaitForSelected(*driver, moves);
  const std::string chosen = list.Selected();
  EXPECT_EQ(ReadList(*driver).Number("rows"), heldRows);
  hold.Release();
  list = WaitForList(*driver, [](const ListState& shown) { return shown.Number("rows") == 3000; });
  EXPECT_EQ(list.Selected(), chosen) << list;
  EXPECT_EQ(list.Number("selected") - list.Number("first"), moves) << list;
  EXPECT_EQ(list.Number("selected"), place(chosen)) << list;
  Keys("Escape");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=");
}

TEST_F(DiscBrowser, AFolderThatCannotBeReadStaysAndSpecialFilesAreNeverChosen) {
  const fs::path folder = scratch.path / "discs";
  fs::create_directories(folder / "locked" / "inside");
  fs::create_directories(folder / "open");
  fs::permissions(folder / "locked", fs::perms::owner_all);
  WriteFile(folder / "real.iso", "real");
  ASSERT_EQ(mkfifo((folder / "pipe.iso").c_str(), 0644), 0);
  MakeSocket(folder / "socket.iso");
  fs::create_symlink("/dev/null", folder / "device.iso");
  fs::create_symlink("nowhere.iso", folder / "dangling.iso");
  fs::create_symlink("loop", folder / "loop");

  // Root could read the locked folder.
  auto driver = Browse(folder, {"--uid", std::to_string(testing_support::kUnprivilegedUid)});
  ListState list = WaitForFolder(*driver, folder);
  EXPECT_EQ(list.rows, (std::map<int, std::string>{{0, "locked"}, {1, "open"}, {2, "real.iso"}}));
  driver->Send("pad a");
  list = WaitForList(*driver,
                     [](const ListState& shown) { return shown.Field("notice") == "This folder cannot be opened"; });
  EXPECT_EQ(list.Field("path"), folder.string());
  EXPECT_EQ(list.rows.size(), 3u);
  EXPECT_EQ(list.Selected(), "locked");

  // A listed image that became a FIFO meanwhile is not chosen, and opening
  // it does not hang.
  fs::remove(folder / "real.iso");
  ASSERT_EQ(mkfifo((folder / "real.iso").c_str(), 0644), 0);
  driver->Send("pad down");
  driver->Send("pad down");
  WaitForSelected(*driver, 2);
  driver->Send("pad a");
  list = WaitForList(*driver, [](const ListState& shown) {
    return shown.Field("notice") == "This file is no longer there, or no longer a disc image";
  });
  // The folder removed while it is shown: it cannot be opened, and up
  // leads out.
  driver->Send("pad up");
  WaitForSelected(*driver, 1);
  fs::remove_all(folder / "open");
  driver->Send("pad a");
  WaitForList(*driver, [](const ListState& shown) { return shown.Field("notice") == "This folder cannot be opened"; });
  driver->Send("pad b");
  list = WaitForFolder(*driver, scratch.path);
  EXPECT_EQ(list.Selected(), "discs");
  RequestClose(xvfb->display, window);
  EXPECT_EQ(Browsed(*driver), "browsed closed=1 path=");
}

TEST_F(DiscBrowser, ThePlacesFollowFoldersThatComeAndGo) {
  // Looked up again while the browser is open, as a drive plugged in or
  // taken out is.
  const fs::path home = scratch.path / "home";
  fs::create_directories(home);
  auto driver = Browse(home, {}, {{"HOME", home.string()}});
  ListState list = WaitForFolder(*driver, home);
  EXPECT_EQ(list.places, (std::vector<std::string>{"Home", "File system"}));
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Emulation/roms/ps2");
  WaitForList(*driver, [](const ListState& shown) {
    return shown.places == std::vector<std::string>{"Home", "Downloads", "EmuDeck PS2", "File system"};
  });
  fs::remove_all(home / "Downloads");
  WaitForList(*driver, [](const ListState& shown) {
    return shown.places == std::vector<std::string>{"Home", "EmuDeck PS2", "File system"};
  });
  Keys("Escape");
  EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=");
}

TEST_F(DiscBrowser, FillsAHandheldsAndATelevisionsScreen) {
  const fs::path folder = scratch.path / "My Games 'PS2' Ünïcode";
  fs::create_directories(folder / "Saves");
  const std::string longName = "Harrowfield (USA) (Rev 1) " + std::string(160, 'x') + " the very end.iso";
  for (const std::string& name : {longName, std::string("Harrowfield.iso"), std::string("Latin-1 \xE9t\xE9.chd")})
    WriteFile(folder / name, "");
  fs::resize_file(folder / "Harrowfield.iso", 4'400'000'000); // sparse
  Xvfb television(3840, 2160);
  const struct {
    const Xvfb* display;
    int width, height;
  } screens[] = {{xvfb, 1280, 800}, {&television, 3840, 2160}};
  for (const auto& screen : screens) {
    SCOPED_TRACE(testing::Message() << screen.width << "x" << screen.height);
    ASSERT_FALSE(screen.display->display.empty());
    const fs::path stem = scratch.path / "shots" / ("browser-" + std::to_string(screen.width));
    fs::create_directories(stem.parent_path());
    // Under gamescope the window covers the screen.
    auto driver =
        Browse(folder, {}, {{"SteamDeck", "1"}, {"BRND_LAUNCHER_SHOT", stem.string() + ".bmp"}}, screen.display);
    WaitForFolder(*driver, folder);
    Shot shot;
    for (int waited = 0; waited < 30000 && shot.width == 0; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shot = LoadShot(stem.string() + "_0.bmp");
    }
    ASSERT_EQ(shot.width, screen.width);
    ASSERT_EQ(shot.height, screen.height);
    EXPECT_EQ(shot.At(2, 2), kBackground);
    EXPECT_EQ(shot.At(shot.width - 3, shot.height - 3), kBackground);
    // The title in the primary colour, the places row, and the first row
    // selected in the highlight colour.
    int title = 0;
    for (int y = shot.S(34); y < shot.S(34) + shot.S(40); ++y)
      for (int x = shot.S(96); x < shot.width / 2; ++x) title += shot.At(x, y) == kPrimary;
    EXPECT_GT(title, shot.S(10) * shot.S(10));
    EXPECT_EQ(shot.At(shot.S(96) + 2, shot.S(122) + 2), kTrack);
    const int rowsTop = shot.S(122) + shot.S(44) + shot.S(14) + shot.S(40);
    EXPECT_EQ(shot.At(shot.S(96) - shot.S(16) + 2, rowsTop + 2), kHighlight);
    EXPECT_EQ(shot.At(shot.width - shot.S(96) + shot.S(16) - 3, rowsTop + 2), kHighlight);
    EXPECT_EQ(shot.At(shot.S(96) - shot.S(16) + 2, rowsTop + shot.S(46) + 2), kBackground) << "one row selected";
    driver->Send("pad b");
    WaitForFolder(*driver, scratch.path);
    Xdotool(screen.display->display, "windowfocus --sync " + std::to_string(window) + " key Escape");
    EXPECT_EQ(Browsed(*driver), "browsed closed=0 path=");
  }
}

} // namespace
