// Which disc image to prepare from: the one named with --iso, the one
// remembered from the last preparation, one found by the search, or, when
// none is found, one the player copies into the disc folder or picks with
// the desktop's file picker (run_file_picker.cpp) or, with a controller, under
// gamescope or without a picker, in the window's own browser
// (disc_browser.cpp).
#include "prepare/prepare.h"

#include "core/launcher_log.h"
#include "core/state.h"
#include "disc/disc.h"
#include "search/search.h"
#include "window/window.h"

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNotFoundShowings = 50;

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Without libchdr a CHD image cannot be opened at all; that is what the
// player is told, rather than that the image is missing or damaged.
bool IsUnreadableChd(const std::string& path) {
  return IsChdPath(path) && !ChdReaderProblem().empty() && IsRegularFile(path);
}

std::string UnreadableChdText(const std::string& path) {
  return "The disc image " + path +
         " could not be read: CHD images cannot be read on this system, because the library that reads them "
         "(libchdr) could not be loaded.\n\nUse your disc image as an .iso file instead, or install what is "
         "missing and open Brindlecast again.\n\nDetails: " +
         ChdReaderProblem();
}

std::string CannotOpenText(const std::string& path) {
  return "The disc image could not be opened:\n" + path +
         "\n\nCheck that the file exists and is an .iso or .chd image.";
}

std::string WrongDiscText(const std::string& path) {
  if (IsUnreadableChd(path)) return UnreadableChdText(path);
  return WrongDiscMessage() + "\n\nFile: " + path;
}

// Where the not-found text is read decides its last sentence: the screen has
// its buttons, the console only the next start, and the desktop's dialog
// the file picker of the same program.
enum class NotFoundPlace { Screen, Console, DesktopDialog };

std::string NotFoundMessage(const fs::path& discFolder, const std::string& unreadableChd, NotFoundPlace place) {
  // Said first when the search passed over a CHD image it could not read.
  const std::string unreadable = unreadableChd.empty() ? "" : UnreadableChdText(unreadableChd) + "\n\n";
  return unreadable +
         "Your copy of Harrowfield was not found.\n\nTo play, you need your own disc image (.iso or .chd) of the "
         "PlayStation 2 game, North American release (SCUS-91370). Copy it into this folder:\n\n" +
         discFolder.string() +
         "\n\nor into your Downloads folder, a PCSX2 games folder or your EmuDeck / RetroDECK PS2 ROMs folder, then " +
         (place == NotFoundPlace::Screen    ? "choose Search again. You can also choose the file yourself."
          : place == NotFoundPlace::Console ? "start Brindlecast again, or name the file when you start it:\n\n"
                                              "    ./launcher --iso /path/to/Harrowfield.iso"
                                            : "open Brindlecast again, or choose the file now.");
}

// Without a window, on a desktop: the desktop's dialog says it, and its
// file picker lets the player choose the image there. Answers the chosen
// image, or empty once the player has had enough.
std::string ChooseOnTheDesktop(const fs::path& discFolder, const std::string& unreadableChd) {
  if (!DesktopPickerInstalled()) return {};
  for (int showing = 1; showing <= kMaxNotFoundShowings; ++showing) {
    if (!AskDesktopQuestion(NotFoundMessage(discFolder, unreadableChd, NotFoundPlace::DesktopDialog),
                            "Choose the file...", "Quit"))
      return {};
    const std::string picked = PickDiscFile();
    if (picked.empty()) continue;
    if (CheckDiscImage(picked)) return picked;
    const std::string refusal = IsRegularFile(picked) ? WrongDiscText(picked) : CannotOpenText(picked);
    WriteToStandardError("Brindlecast: " + refusal + "\n");
    ShowDesktopMessage(DesktopMessage::Error, refusal);
  }
  return {};
}

} // namespace

std::string ChooseDiscImage() {
  if (!Startup.IsoOption.empty()) {
    const std::string& path = Startup.IsoOption;
    if (CheckDiscImage(path)) return path;
    ShowError(IsRegularFile(path) ? WrongDiscText(path) : CannotOpenText(path));
    return {};
  }

  std::string unreadableChd;
  const std::string remembered = ReadRememberedImage();
  if (!remembered.empty() && CheckDiscImage(remembered)) return remembered;
  if (!remembered.empty() && IsUnreadableChd(remembered)) unreadableChd = remembered;

  Screen.StatusText = "Looking for your disc image...";
  DrawFrame();
  PumpEvents(0);
  std::string candidate = FindDiscImage(&unreadableChd);
  if (!candidate.empty()) return candidate;

  const fs::path discFolder = Startup.DataDir / "disc";
  for (int showing = 1;; ++showing) {
    std::error_code ignored;
    fs::create_directories(discFolder, ignored);
    if (Startup.ConsoleMode) {
      WriteToStandardError("Brindlecast: " + NotFoundMessage(discFolder, unreadableChd, NotFoundPlace::Console) + "\n");
      return ChooseOnTheDesktop(discFolder, unreadableChd);
    }
    const std::string message = NotFoundMessage(discFolder, unreadableChd, NotFoundPlace::Screen);
    const int answer = ShowDialog("Brindlecast", message, {"Search again", "Browse...", "Quit"}, 2);
    if (answer == 2) return {};
    if (answer == 1) {
      BrowsedDisc browsed;
      if (WantsDiscBrowser()) browsed = BrowseForDiscImage(PickerStartFolder(), discFolder.string());
      else browsed.path = PickDiscFile();
      if (browsed.windowClosed) return {};
      const std::string& picked = browsed.path;
      if (!picked.empty()) {
        if (CheckDiscImage(picked)) return picked;
        ShowDialog("Brindlecast", IsRegularFile(picked) ? WrongDiscText(picked) : CannotOpenText(picked), {"OK"}, 0);
      }
    } else {
      candidate = FindDiscImage(&unreadableChd);
    }
    if (!candidate.empty()) return candidate;
    if (showing == kMaxNotFoundShowings) return {};
  }
}
