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
// the rows in order, a slice of each turn of the window, and the selected
// row keeps its entry and its place on the screen. Nothing is made for a
// row until it is drawn. The places are looked up again every two seconds,
// so that a drive plugged in or taken out shows.
#include "prepare/prepare.h"

#include "search/search.h"
#include "window/window.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPlacesRefresh = std::chrono::seconds(2);
// How long the window waits for input between looks at the reads: shorter
// while a folder is read, so that its rows show soon after they are read.
constexpr int kIdleWaitMs = 50;
constexpr int kReadingWaitMs = 10;
// The part of a turn that a merge may take, looking at the clock every so
// many rows, so that the window goes on answering and drawing.
constexpr auto kMergeSlice = std::chrono::milliseconds(4);
constexpr std::size_t kRowsPerLook = 4096;
// Letting go of a large folder's entries takes longer than a frame (a
// million names, about 100 ms on two busy cores): a thread of its own does
// it.
constexpr std::size_t kRowsLetGoAside = 10000;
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

std::string RowDetail(const FolderEntry& entry) { return entry.folder ? "Folder" : FileSizeText(entry.bytes); }

bool RowLess(const FolderEntry* a, const FolderEntry* b) { return FolderEntryLess(*a, *b); }

// Selects the folder that was asked for once it is there.
void SelectAskedRow(BrowserRows& rows) {
  if (rows.selectAfter.empty()) return;
  if (const int row = FolderRow(rows, rows.selectAfter); row >= 0) {
    List.selectedRow = rows.placedRow = row;
    rows.followEntry = true;
    rows.selectAfter.clear();
  }
}

// Empties the rows; a large folder's entries are freed off this thread.
void LetGo(BrowserRows& rows) {
  BrowserRows old = std::exchange(rows, BrowserRows{});
  std::size_t entries = old.shown.size();
  for (const std::vector<FolderEntry>& part : old.waiting) entries += part.size();
  if (entries < kRowsLetGoAside) return;
  try {
    std::thread([held = std::move(old)]() mutable { held = BrowserRows{}; }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: they are freed here after all.
  }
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
  BrowserRows rows;
  std::vector<Place> places;
  std::uint64_t pendingId = 0; // the folder read the player waits for
  std::string pendingFolder;
  std::string pendingSelect;    // the folder to select in it once it is read
  std::uint64_t arrivingId = 0; // the read of the folder on show, while parts still come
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
  state.pendingSelect = selectAfter;
  state.readSince = Clock::now();
  state.slowNoticeDue = true;
}

void ShowPlaces(BrowserState& state, std::vector<Place> places) {
  state.places = std::move(places);
  List.places.clear();
  for (const Place& place : state.places) List.places.push_back(place.label);
}

bool Merging(const BrowserState& state) { return !state.rows.waiting.empty(); }

// Whether a folder is still on its way: read, or merged into the rows.
bool Reading(const BrowserState& state) { return state.pendingId || state.arrivingId || Merging(state); }

void ShowFolder(BrowserState& state, FolderRead& read) {
  state.shown = read.folder;
  List.path = read.folder;
  List.placesFocused = false;
  ShowRows(state.rows, std::move(read.listing.entries), state.pendingSelect);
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
        List.notice = read.complete && state.rows.shown.empty() ? kEmpty : "";
      } else {
        List.notice = kCannotOpen;
      }
      if (read.complete) ShowPlaces(state, std::move(read.places));
      changed = true;
    } else if (read.id == state.arrivingId) {
      // The rows change once the part is merged in.
      AddRows(state.rows, std::move(read.listing.entries));
      if (read.complete) {
        state.arrivingId = 0;
        ShowPlaces(state, std::move(read.places));
        changed = true;
      }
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
    List.notice = state.arrivingId || !state.rows.shown.empty() ? "" : kEmpty;
    if (const int row = FolderRow(state.rows, LastComponent(from)); row >= 0) {
      List.selectedRow = state.rows.placedRow = row;
      state.rows.followEntry = true;
    }
    return true;
  }
  Read(state, parent, LastComponent(from));
  return true;
}

} // namespace

void ShowRows(BrowserRows& rows, std::vector<FolderEntry> entries, const std::string& selectAfter) {
  LetGo(rows);
  rows.shown.reserve(entries.size());
  for (const FolderEntry& entry : entries) rows.shown.push_back(&entry);
  rows.parts.push_back(std::move(entries));
  rows.selectAfter = selectAfter;
  List.rowCount = int(rows.shown.size());
  List.selectedRow = List.firstRow = 0;
  SelectAskedRow(rows);
}

void AddRows(BrowserRows& rows, std::vector<FolderEntry> entries) {
  if (!entries.empty()) rows.waiting.push_back(std::move(entries));
}

bool MergeRows(BrowserRows& rows, std::size_t most) {
  if (rows.waiting.empty()) return false;
  const std::vector<FolderEntry>& part = rows.waiting.front();
  if (rows.merged.empty()) rows.merged.reserve(rows.shown.size() + part.size());
  std::size_t& a = rows.fromShown;
  std::size_t& b = rows.fromPart;
  for (; most > 0 && (a < rows.shown.size() || b < part.size()); --most) {
    const bool fromPart = a == rows.shown.size() || (b < part.size() && FolderEntryLess(part[b], *rows.shown[a]));
    rows.merged.push_back(fromPart ? &part[b++] : rows.shown[a++]);
  }
  return a == rows.shown.size() && b == part.size();
}

void ShowMergedRows(BrowserRows& rows) {
  if (!MergeRows(rows, 0)) return;
  if (List.selectedRow != rows.placedRow || List.firstRow != rows.placedFirst) {
    rows.followEntry = true;
    rows.selectAfter.clear();
  }
  if (rows.followEntry && !rows.shown.empty()) {
    const int selected = std::clamp(List.selectedRow, 0, int(rows.shown.size()) - 1);
    const int now =
        int(std::lower_bound(rows.merged.begin(), rows.merged.end(), rows.shown[size_t(selected)], RowLess) -
            rows.merged.begin());
    List.firstRow += now - selected;
    List.selectedRow = now;
  }
  rows.placedRow = List.selectedRow;
  rows.placedFirst = List.firstRow;
  rows.shown.swap(rows.merged);
  rows.merged = {};
  rows.parts.push_back(std::move(rows.waiting.front()));
  rows.waiting.pop_front();
  rows.fromShown = rows.fromPart = 0;
  List.rowCount = int(rows.shown.size());
  SelectAskedRow(rows);
}

int FolderRow(const BrowserRows& rows, const std::string& name) {
  const FolderEntry wanted{name, true};
  const auto found = std::lower_bound(rows.shown.begin(), rows.shown.end(), &wanted, RowLess);
  return found != rows.shown.end() && (*found)->folder && (*found)->name == name ? int(found - rows.shown.begin()) : -1;
}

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
  // Each row's text is made when it is drawn.
  List.rowName = [&rows = state.rows](int row) -> const std::string& { return rows.shown[size_t(row)]->name; };
  List.rowDetail = [&rows = state.rows](int row) { return RowDetail(*rows.shown[size_t(row)]); };
  Read(state, start, "");
  // The places come apart from the folder, which may take long.
  state.placesId = StartFolderRead(state.reader, "", state.roots);
  state.nextPlaces = Clock::now() + kPlacesRefresh;
  DrawFrame();
  DropPendingInput();

  for (;;) {
    PumpEvents(Merging(state) ? 0 : Reading(state) ? kReadingWaitMs : kIdleWaitMs);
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
    if (request == ListRequest::Open && index >= 0 && size_t(index) < state.rows.shown.size()) {
      const FolderEntry& entry = *state.rows.shown[size_t(index)];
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
    // A part is merged a slice of each turn. One that is all in is shown at
    // the start of the next, which only draws it.
    if (Merging(state) && MergeRows(state.rows, 0)) {
      ShowMergedRows(state.rows);
      changed = true;
    } else {
      const Clock::time_point sliceEnd = Clock::now() + kMergeSlice;
      while (Merging(state) && Clock::now() < sliceEnd && !MergeRows(state.rows, kRowsPerLook)) {
      }
    }
    if (List.notice == kReading && !Reading(state)) {
      List.notice.clear();
      changed = true;
    }
    const Clock::time_point now = Clock::now();
    if (Reading(state) && state.slowNoticeDue && now - state.readSince >= kSlowRead) {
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
  LetGo(state.rows);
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
