// Which disc image to prepare from: the one named with --iso, the one
// remembered from the last preparation, one found by the search, or, when
// none is found, one the player copies into the disc folder or picks with
// the desktop's file picker.
//
// The pickers run through sh; the only outside text in their command lines
// is the start folder, passed as one single-quoted word.
#include "prepare/prepare.h"

#include "core/core.h"
#include "disc/disc.h"
#include "search/search.h"
#include "window/window.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int MaxNotFoundShowings = 50;

void TrimLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

// Without libchdr a CHD image cannot be opened at all; that is what the
// player is told, rather than that the image is missing or damaged.
bool IsUnreadableChd(const std::string& path) {
  std::error_code error;
  return IsChdPath(path) && !ChdReaderProblem().empty() && fs::is_regular_file(path, error);
}

std::string UnreadableChdText(const std::string& path) {
  return "The disc image " + path +
         " could not be read: CHD images cannot be read on this system, because the library that reads them "
         "(libchdr) could not be loaded.\n\nUse your disc image as an .iso file instead, or install what is "
         "missing and open Brindlecast again.\n\nDetails: " +
         ChdReaderProblem();
}

std::string WrongDiscText(const std::string& path) {
  if (IsUnreadableChd(path)) return UnreadableChdText(path);
  return WrongDiscMessage() + "\n\nFile: " + path;
}

std::string NotFoundMessage(const fs::path& discFolder, const std::string& unreadableChd) {
  return (unreadableChd.empty() ? "" : UnreadableChdText(unreadableChd) + "\n\n") + "Your copy of Harrowfield was not found.\n\nTo play, you need your own disc image (.iso or .chd) of the "
         "PlayStation 2 game, North American release (SCUS-91370). Copy it into this folder:\n\n" +
         discFolder.string() +
         "\n\nor into your Downloads folder, a PCSX2 games folder or your EmuDeck / RetroDECK PS2 ROMs folder, then "
         "choose Search again. You can also choose the file yourself.";
}

std::string StartFolder() {
  const char* home = std::getenv("HOME");
  const std::string base = home ? home : "";
  std::error_code error;
  for (const char* romFolder : {"/Emulation/roms/ps2", "/retrodeck/roms/ps2"})
    if (fs::is_directory(base + romFolder, error)) return base + romFolder;
  return base;
}

bool CommandExists(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

struct PipeStream {
  std::FILE* stream = nullptr;
  explicit PipeStream(const std::string& command) : stream(popen(command.c_str(), "r")) {}
  ~PipeStream() {
    if (stream) pclose(stream);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
};

} // namespace

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

std::string PickDiscFile() {
  const ChildSignalDefault childSignalDefault; // system and pclose wait for their shell
  const std::string folder = ShellQuote(StartFolder());
  std::string command;
  if (CommandExists("kdialog")) {
    command = "kdialog --title 'Harrowfield (SCUS-91370)' --getopenfilename " + folder +
              " '*.iso *.ISO *.chd *.CHD' 2>/dev/null";
  } else if (CommandExists("zenity")) {
    command = "cd " + folder + " && zenity --file-selection --title='Harrowfield (SCUS-91370)' --filename=" + folder +
              "/ --file-filter='*.iso *.ISO *.chd *.CHD' 2>/dev/null";
  } else {
    ShowDialog("Brindlecast",
               "No file picker is available here. Copy your disc image into the disc folder shown before and choose "
               "Search again.",
               {"OK"}, 0);
    return {};
  }

  char line[4096] = {};
  {
    const PipeStream picker(command);
    if (!picker.stream) return {};
    if (!std::fgets(line, sizeof line, picker.stream)) line[0] = '\0';
  }
  std::string path = line;
  TrimLineEnds(path);
  return path;
}

std::string ChooseDiscImage() {
  if (!Startup.IsoOption.empty()) {
    const std::string& path = Startup.IsoOption;
    if (CheckDiscImage(path)) return path;
    std::error_code error;
    ShowError(fs::is_regular_file(path, error)
                  ? WrongDiscText(path)
                  : "The disc image could not be opened:\n" + path +
                        "\n\nCheck that the file exists and is an .iso or .chd image.");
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
    const std::string message = NotFoundMessage(discFolder, unreadableChd);
    if (Startup.ConsoleMode) {
      std::fprintf(stderr, "Brindlecast: %s\n", message.c_str());
      std::fflush(stderr);
      return {};
    }
    const int answer = ShowDialog("Brindlecast", message, {"Search again", "Browse...", "Quit"}, 2);
    if (answer == 2) return {};
    if (answer == 1) {
      const std::string picked = PickDiscFile();
      if (!picked.empty()) {
        if (CheckDiscImage(picked)) return picked;
        ShowDialog("Brindlecast", WrongDiscText(picked), {"OK"}, 0);
      }
    } else {
      candidate = FindDiscImage(&unreadableChd);
    }
    if (!candidate.empty()) return candidate;
    if (showing == MaxNotFoundShowings) return {};
  }
}
