// Which disc image to prepare from: the one named with --iso, the one
// remembered from the last preparation, one found by the search, or, when
// none is found, one the player copies into the disc folder or picks with
// the desktop's file picker.
//
// The pickers run through sh; the only outside text in their command lines
// is the start folder, passed as one single-quoted word. While one is open
// the window is kept alive, and B or Escape ends it.
#include "prepare/prepare.h"

#include "builds/owned_fd.h"
#include "core/core.h"
#include "disc/disc.h"
#include "search/search.h"
#include "window/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int MaxNotFoundShowings = 50;

void TrimLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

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

std::string NotFoundMessage(const fs::path& discFolder, const std::string& unreadableChd) {
  // Said first when the search passed over a CHD image it could not read.
  const std::string unreadable = unreadableChd.empty() ? "" : UnreadableChdText(unreadableChd) + "\n\n";
  return unreadable +
         "Your copy of Harrowfield was not found.\n\nTo play, you need your own disc image (.iso or .chd) of the "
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

bool HasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: the picker stays unreaped, so its process group id cannot be
  // taken by another process before the group is killed.
  int answer;
  do answer = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (answer < 0 && errno == EINTR);
  return answer < 0 || info.si_pid == pid;
}

void ReadAvailable(int fd, std::string& output) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // One line of a path is all that is taken; the rest is not kept.
    if (output.size() < 65536) output.append(chunk, std::size_t(got));
  }
}

// Runs the picker's command through sh in a process group of its own and
// keeps the window alive until it has answered: its output is read without
// blocking between frames. B or Escape in the window ends the picker, as
// its own Cancel would. Answers what it printed.
std::string RunPicker(const std::string& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return {};
  }
  if (pid == 0) {
    // Between fork and exec: system calls only.
    setpgid(0, 0);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(ends[1]);
  const OwnedFd output(ends[0]);
  fcntl(output.fd, F_SETFL, fcntl(output.fd, F_GETFL) | O_NONBLOCK);

  const std::string status = Screen.StatusText;
  const double progress = Screen.progress;
  Screen.StatusText = "Choose your disc image in the file picker window.";
  Screen.progress = -1;
  DrawFrame();
  std::string answer;
  bool cancelled = false;
  for (;;) {
    ReadAvailable(output.fd, answer);
    if (HasEnded(pid)) break;
    PumpEvents(50);
    if (!Screen.cancelRequested) continue;
    // Ended as by its own Cancel; the not-found screen comes back.
    Screen.cancelRequested = false;
    cancelled = true;
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < 20 && !HasEnded(pid); ++waited) PumpEvents(50);
    break;
  }
  kill(-pid, SIGKILL); // whatever of the picker's group is left
  int ignored;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  ReadAvailable(output.fd, answer);
  Screen.StatusText = status;
  Screen.progress = progress;
  DrawFrame();
  return cancelled ? std::string() : answer;
}

// The text as one single-quoted word for sh.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// The file the desktop's picker answered, or empty.
std::string PickDiscFile() {
  const ChildSignalDefault childSignalDefault; // system and the picker's end are waited for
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

  // One line of at most 4095 characters, as a line buffer of 4096 bytes
  // takes it: a name with a line feed in it is cut there.
  const std::string output = RunPicker(command);
  std::string path = output.substr(0, std::min(output.find('\n'), std::size_t(4095)));
  path = path.substr(0, path.find('\0'));
  TrimLineEnds(path);
  return path;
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
        ShowDialog("Brindlecast", IsRegularFile(picked) ? WrongDiscText(picked) : CannotOpenText(picked), {"OK"}, 0);
      }
    } else {
      candidate = FindDiscImage(&unreadableChd);
    }
    if (!candidate.empty()) return candidate;
    if (showing == MaxNotFoundShowings) return {};
  }
}
