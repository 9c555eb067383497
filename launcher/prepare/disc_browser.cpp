// The disc browser: folders and disc images in the window's list screen,
// for players with a controller alone, where the desktop's file picker
// cannot be used.
//
// The window draws and drives the list; this file decides what it shows.
// Every folder is read by a FolderReader off the main thread, and the rows
// of the folder on show stay until the new one has been read: a folder that
// cannot be read leaves them as they were, with a notice, and one that takes
// long can be left with B at once. The places are looked up again every two
// seconds, so that a drive plugged in or taken out shows.
#include "prepare/prepare.h"

#include "search/search.h"
#include "window/window.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPlacesRefresh = std::chrono::seconds(2);
// A read that takes longer than this says so.
constexpr auto kSlowRead = std::chrono::milliseconds(300);

const char* const kCannotOpen = "This folder cannot be opened";
const char* const kReading = "Reading the folder...";
const char* const kEmpty = "No folders or disc images here";
const char* const kNotAnImage = "This file is no longer there, or no longer a disc image";

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string LastComponent(const std::string& folder) { return folder.substr(folder.rfind('/') + 1); }

// An absolute path without "." or "..", doubled slashes or a trailing slash.
std::string CleanFolder(const std::string& folder) {
  if (folder.empty()) return "/";
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) absolute = folder;
  std::string clean = absolute.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() || clean[0] != '/' ? "/" : clean;
}

struct BrowserState {
  FolderReader reader;
  PlaceRoots roots;
  std::string shown; // the folder whose rows are on show; empty before the first
  std::vector<FolderEntry> entries;
  std::vector<Place> places;
  std::uint64_t pendingId = 0; // the folder read the player waits for
  std::string pendingFolder;
  std::string selectAfter; // the row to select once it is read
  Clock::time_point pendingSince;
  std::uint64_t placesId = 0; // a refresh of the places
  Clock::time_point nextPlaces;
};

void Read(BrowserState& state, const std::string& folder, const std::string& selectAfter) {
  state.pendingId = StartFolderRead(state.reader, folder, state.roots);
  state.pendingFolder = folder;
  state.selectAfter = selectAfter;
  state.pendingSince = Clock::now();
}

void ShowPlaces(BrowserState& state, std::vector<Place> places) {
  state.places = std::move(places);
  List.places.clear();
  for (const Place& place : state.places) List.places.push_back(place.label);
}

void ShowFolder(BrowserState& state, const FolderRead& read) {
  state.shown = read.folder;
  state.entries = read.listing.entries;
  List.path = read.folder;
  List.rows.clear();
  List.rows.reserve(state.entries.size());
  for (const FolderEntry& entry : state.entries)
    List.rows.push_back(ListRow{entry.name, entry.folder ? "Folder" : FileSizeText(entry.bytes)});
  List.selectedRow = 0;
  List.firstRow = 0;
  List.placesFocused = false;
  for (size_t i = 0; i < state.entries.size(); ++i)
    if (state.entries[i].name == state.selectAfter) List.selectedRow = int(i);
  List.notice = state.entries.empty() ? kEmpty : "";
}

// Takes what the reads have answered; answers whether the screen changed.
bool TakeReads(BrowserState& state) {
  bool changed = false;
  FolderRead read;
  while (TakeFolderRead(state.reader, read)) {
    if (read.id == state.placesId) {
      state.placesId = 0;
      ShowPlaces(state, std::move(read.places));
      changed = true;
    } else if (read.id == state.pendingId) {
      state.pendingId = 0;
      ShowPlaces(state, std::move(read.places));
      if (read.listing.readable) ShowFolder(state, read);
      else List.notice = kCannotOpen;
      changed = true;
    }
    // Any other read was given up by the player.
  }
  return changed;
}

// Whether the path names a regular file now, following links; a file that
// was replaced by a FIFO or a device since it was listed is not opened.
bool IsRegularFileNow(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Up from the folder the player is on, or is on the way to: the rows of the
// folder on show come back at once when that is where Up leads. Answers
// false at the top, where Up closes the browser.
bool GoUp(BrowserState& state) {
  const std::string from = state.pendingId ? state.pendingFolder : state.shown.empty() ? List.path : state.shown;
  if (from.empty() || from == "/") return false;
  const std::string parent = ParentOf(from);
  if (state.pendingId && parent == state.shown) {
    state.pendingId = 0;
    List.notice = state.entries.empty() ? kEmpty : "";
    for (size_t i = 0; i < state.entries.size(); ++i)
      if (state.entries[i].name == LastComponent(from)) List.selectedRow = int(i);
    return true;
  }
  Read(state, parent, LastComponent(from));
  return true;
}

} // namespace

BrowsedDisc BrowseForDiscImage(const std::string& startFolder, const std::string& discFolder) {
  BrowsedDisc answer;
  BrowserState state;
  state.roots = PlayerPlaceRoots(discFolder);
  const std::string start = CleanFolder(startFolder);

  const ScreenState saved = Screen;
  Screen.title = "Choose your disc image";
  Screen.subtitle.clear();
  Screen.StatusText.clear();
  Screen.choices.clear();
  Screen.cancelRequested = false;
  Screen.listShown = true;
  List = ListScreen{};
  List.path = start;
  Read(state, start, "");
  state.nextPlaces = Clock::now() + kPlacesRefresh;
  DrawFrame();
  DropPendingInput();

  for (;;) {
    PumpEvents(50);
    if (Screen.cancelRequested) {
      answer.windowClosed = true;
      break;
    }
    bool changed = TakeReads(state);
    const Clock::time_point now = Clock::now();
    if (state.pendingId && now - state.pendingSince >= kSlowRead && List.notice != kReading) {
      List.notice = kReading;
      changed = true;
    }
    if (!state.placesId && now >= state.nextPlaces) {
      state.placesId = StartFolderRead(state.reader, "", state.roots);
      state.nextPlaces = now + kPlacesRefresh;
    }

    const ListRequest request = List.request;
    const int index = List.requestIndex;
    List.request = ListRequest::None;
    List.requestIndex = -1;
    if (request != ListRequest::None) changed = true;
    if (request == ListRequest::Close) break;
    if (request == ListRequest::Up && !GoUp(state)) break;
    if (request == ListRequest::OpenPlace && index >= 0 && size_t(index) < state.places.size())
      Read(state, state.places[size_t(index)].path, "");
    if (request == ListRequest::Open && index >= 0 && size_t(index) < state.entries.size()) {
      const FolderEntry& entry = state.entries[size_t(index)];
      const std::string path = Joined(state.shown, entry.name);
      if (entry.folder) {
        Read(state, path, "");
      } else if (IsRegularFileNow(path)) {
        answer.path = path;
        break;
      } else {
        List.notice = kNotAnImage;
      }
    }
    if (changed) DrawFrame();
  }

  // A closed window is the caller's to act on, as Quit; the screen that
  // comes back is not cancelled by it.
  List = ListScreen{};
  Screen = saved;
  DropPendingInput();
  DrawFrame();
  return answer;
}

bool UseDiscBrowser(const char* setting, bool underGamescope, bool controllerLast, bool desktopPicker) {
  if (setting && !std::strcmp(setting, "window")) return true;
  if (setting && !std::strcmp(setting, "desktop")) return false;
  return underGamescope || controllerLast || !desktopPicker;
}

bool WantsDiscBrowser() {
  return UseDiscBrowser(std::getenv("BRND_DISC_BROWSER"), UnderGamescope(), LastInputFromController(),
                        DesktopPickerInstalled());
}
