// The disc browser: folders and disc images in the window's list screen,
// for players with a controller alone, where the desktop's file picker
// cannot be used.
//
// The window draws and drives the list; this file decides what it shows.
// Every folder is read by a FolderReader off the main thread, and the rows
// of the folder on show stay until the first part of the new one is there:
// a folder that cannot be read leaves them as they were, with a notice, and
// one that takes long can be left with B at once. A large folder shows its
// first screenful while the rest is read; each later part is merged into
// the rows in order, and the selected row keeps its entry and its place on
// the screen. The places are looked up again every two seconds, so that a
// drive plugged in or taken out shows.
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
// How long the window waits for input between looks at the reads: shorter
// while a folder is read, so that its rows show soon after they are read.
constexpr int kIdleWaitMs = 50;
constexpr int kReadingWaitMs = 10;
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
  std::uint64_t arrivingId = 0; // the read of the folder on show, while parts still come
  std::string selectAfter;      // the row to select once it is read, until the player moves
  bool followEntry = false;     // the selection stays with its entry, else at its row
  int placedRow = 0;            // where the browser itself last left the selection
  int placedFirst = 0;          // and the view
  Clock::time_point readSince;  // when the pending or arriving read started
  bool slowNoticeDue = false;   // that read is to say so once it takes long
  std::uint64_t placesId = 0;   // a look-up of the places
  Clock::time_point nextPlaces;
};

void Stop(BrowserState& state, std::uint64_t& id) {
  if (id) StopFolderRead(state.reader, id);
  id = 0;
}

void Read(BrowserState& state, const std::string& folder, const std::string& selectAfter) {
  Stop(state, state.pendingId);
  state.pendingId = StartFolderRead(state.reader, folder, state.roots);
  state.pendingFolder = folder;
  state.selectAfter = selectAfter;
  state.readSince = Clock::now();
  state.slowNoticeDue = true;
}

void ShowPlaces(BrowserState& state, std::vector<Place> places) {
  state.places = std::move(places);
  List.places.clear();
  for (const Place& place : state.places) List.places.push_back(place.label);
}

ListRow RowOf(const FolderEntry& entry) {
  return ListRow{entry.name, entry.folder ? "Folder" : FileSizeText(entry.bytes)};
}

// Selects the row that was asked for once it is there.
void SelectAskedRow(BrowserState& state) {
  if (state.selectAfter.empty()) return;
  for (size_t i = 0; i < state.entries.size(); ++i)
    if (state.entries[i].name == state.selectAfter) {
      List.selectedRow = state.placedRow = int(i);
      state.followEntry = true;
      state.selectAfter.clear();
      return;
    }
}

void ShowFolder(BrowserState& state, FolderRead& read) {
  state.shown = read.folder;
  state.entries = std::move(read.listing.entries);
  List.path = read.folder;
  List.rows.clear();
  List.rows.reserve(state.entries.size());
  for (const FolderEntry& entry : state.entries) List.rows.push_back(RowOf(entry));
  List.selectedRow = state.placedRow = 0;
  List.firstRow = state.placedFirst = 0;
  List.placesFocused = false;
  state.followEntry = false;
  SelectAskedRow(state);
}

// Merges a later part of the folder on show into its rows. Until the player
// moves, the selection and the view stay at the top, on the first rows in
// order; afterwards rows that sort before the selected one push it down,
// and the view with it, so that the player's row stays where it was.
void AddRows(BrowserState& state, std::vector<FolderEntry>& added) {
  if (List.selectedRow != state.placedRow || List.firstRow != state.placedFirst) {
    state.followEntry = true;
    state.selectAfter.clear();
  }
  const size_t had = state.entries.size();
  std::vector<FolderEntry> entries;
  std::vector<ListRow> rows;
  entries.reserve(had + added.size());
  rows.reserve(had + added.size());
  int selected = List.selectedRow;
  size_t next = 0;
  for (size_t i = 0; i <= had; ++i) {
    while (next < added.size() && (i == had || FolderEntryLess(added[next], state.entries[i]))) {
      rows.push_back(RowOf(added[next]));
      entries.push_back(std::move(added[next++]));
    }
    if (i == had) break;
    if (int(i) == List.selectedRow) selected = int(rows.size());
    rows.push_back(std::move(List.rows[i]));
    entries.push_back(std::move(state.entries[i]));
  }
  if (state.followEntry) {
    List.firstRow += selected - List.selectedRow;
    List.selectedRow = selected;
  }
  state.placedRow = List.selectedRow;
  state.placedFirst = List.firstRow;
  state.entries = std::move(entries);
  List.rows = std::move(rows);
  SelectAskedRow(state);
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
      if (read.listing.readable) {
        Stop(state, state.arrivingId);
        ShowFolder(state, read);
        if (!read.complete) state.arrivingId = read.id;
        List.notice = read.complete && state.entries.empty() ? kEmpty : "";
      } else {
        List.notice = kCannotOpen;
      }
      if (read.complete) ShowPlaces(state, std::move(read.places));
      changed = true;
    } else if (read.id == state.arrivingId) {
      AddRows(state, read.listing.entries);
      if (read.complete) {
        state.arrivingId = 0;
        ShowPlaces(state, std::move(read.places));
        if (!state.pendingId && (List.notice == kReading || state.entries.empty()))
          List.notice = state.entries.empty() ? kEmpty : "";
      }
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
    Stop(state, state.pendingId);
    List.notice = state.arrivingId || !state.entries.empty() ? "" : kEmpty;
    for (size_t i = 0; i < state.entries.size(); ++i)
      if (state.entries[i].name == LastComponent(from)) {
        List.selectedRow = state.placedRow = int(i);
        state.followEntry = true;
      }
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
  // The places come apart from the folder, which may take long.
  state.placesId = StartFolderRead(state.reader, "", state.roots);
  state.nextPlaces = Clock::now() + kPlacesRefresh;
  DrawFrame();
  DropPendingInput();

  for (;;) {
    PumpEvents(state.pendingId || state.arrivingId ? kReadingWaitMs : kIdleWaitMs);
    if (Screen.cancelRequested) {
      answer.windowClosed = true;
      break;
    }
    // The request first: its row is one of the rows the player saw, before
    // new parts of the folder move them.
    const ListRequest request = List.request;
    const int index = List.requestIndex;
    List.request = ListRequest::None;
    List.requestIndex = -1;
    bool changed = request != ListRequest::None;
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

    changed = TakeReads(state) || changed;
    const Clock::time_point now = Clock::now();
    if ((state.pendingId || state.arrivingId) && state.slowNoticeDue && now - state.readSince >= kSlowRead) {
      state.slowNoticeDue = false;
      List.notice = kReading;
      changed = true;
    }
    if (!state.placesId && now >= state.nextPlaces) {
      state.placesId = StartFolderRead(state.reader, "", state.roots);
      state.nextPlaces = now + kPlacesRefresh;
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
