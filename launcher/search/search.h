// Disc image search: candidates in the usual places, ranked by name, and the
// image remembered in iso.cfg.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct DiscCandidate {
  bool nameHint = false;
  std::string path;
};

std::vector<std::string> ListSearchRoots();
// Appends the game folders of one PCSX2.ini; reads only a regular file, and
// only its first mebibyte.
void ReadPcsx2GameList(const std::string& iniPath, std::vector<std::string>& list);
// Walks the roots (each resolved folder once, breadth first, each with its own
// budget of entries) and answers the plausible images, those with a name hint
// first; entriesChecked counts the entries looked at in all roots.
std::vector<DiscCandidate> FindDiscCandidates(const std::vector<std::string>& roots, std::int32_t& entriesChecked);
// The first candidate that CheckDiscImage accepts, left open; or empty.
// Logs "[main]" lines through LogDebug. unreadableChd, when given, receives
// the first CHD candidate passed over because CHD images cannot be read on
// this system (it is left as it was when there is none).
std::string FindDiscImage(std::string* unreadableChd = nullptr);

// iso.cfg in SettingsDir.
std::string RememberedImagePath();
// The remembered path without its line end, or empty.
std::string ReadRememberedImage();
// Whether a successful preparation may record its image: not with --iso
// (unless BRND_REMEMBER_ISO is present), not with --prepare, and not while a
// developer variable is set.
bool MayRememberImage();
// Records the image; a failed write is not reported.
void RememberImage(const std::string& imagePath);

// ".iso" or ".chd" when the name ends in one, in any letter case, lower-cased;
// otherwise empty.
std::string ImageExtension(std::string_view name);

// ---- One folder at a time, for the disc browser (disc_folder.cpp, folder_reader.cpp) ----

struct FolderEntry {
  std::string name;        // the entry's own bytes, which need not be UTF-8
  bool folder = false;     // else a regular file named .iso or .chd
  std::uint64_t bytes = 0; // files only
};

struct FolderListing {
  bool readable = false;
  std::vector<FolderEntry> entries; // folders first, then images, each in natural order
};

// The folders and disc images directly inside folder: links are followed, a
// link that leads nowhere is left out, and so are hidden entries and
// anything that is neither a folder nor a regular file (a FIFO or a device
// named .iso). Nothing inside is opened, only looked at.
FolderListing ListDiscFolder(const std::string& folder);
// The same entries in the order the folder gives them, each handed to found
// as it is read; found answers false to stop the reading there. Answers
// whether the folder could be opened.
bool ReadDiscFolder(const std::string& folder, const std::function<bool(FolderEntry&&)>& found);
// Natural name order: runs of digits by their value ("disc 9" before
// "disc 10"), letters without regard to case; equal names by their bytes.
bool NaturalLess(const std::string& a, const std::string& b);
// The listing's order: folders first, then images, each in natural order.
bool FolderEntryLess(const FolderEntry& a, const FolderEntry& b);
// "512 bytes", "700 MB", "4.4 GB": powers of 1000, one decimal below 10.
std::string FileSizeText(std::uint64_t bytes);

// A folder the browser offers to jump to.
struct Place {
  std::string label;
  std::string path;
};

// Where the places are looked for; the player's own come from
// PlayerPlaceRoots, tests give their own.
struct PlaceRoots {
  std::string home;       // empty: no Home, Downloads or front-end folders
  std::string discFolder; // DataDir/disc
  std::string user;       // removable drives are mounted under <media root>/<user>/
  std::vector<std::string> mediaRoots{"/run/media", "/media"};
  std::string root = "/";
};

// HOME, the login name (of the real user id, else USER) and the disc folder.
PlaceRoots PlayerPlaceRoots(const std::string& discFolder);
// Home, Downloads, the disc folder, the EmuDeck and RetroDECK PS2 folders,
// every mounted drive, and the file system's root: those that are folders
// now, each path once.
std::vector<Place> ListPlaces(const PlaceRoots& roots);

// A folder listing or places look-up done on a thread of its own, so that a
// folder on a hung or slow mount holds up nothing but itself. A large folder
// is answered in parts as it is read, the first once a screenful of entries
// is there: each part holds the entries read since the one before, sorted
// among themselves, and the last one (complete) the places.
struct FolderRead {
  std::uint64_t id = 0;
  std::string folder;    // empty: places only
  FolderListing listing; // of folder: this part's entries
  bool complete = true;  // the read's last part
  std::vector<Place> places;
};

struct FolderReadQueue; // the hand-over between the reading threads and their owner

// Starts reads and takes their answers. A read still running when its owner
// goes is left to finish on its own and its answer is dropped; it touches
// nothing but the queue, which it keeps alive.
struct FolderReader {
  FolderReader();
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  std::shared_ptr<FolderReadQueue> queue;
  std::uint64_t lastId = 0;
};

// Answers the read's id. folder empty: only the places are looked up.
std::uint64_t StartFolderRead(FolderReader& reader, const std::string& folder, const PlaceRoots& roots);
// Takes the oldest part or finished read, if any.
bool TakeFolderRead(FolderReader& reader, FolderRead& read);
// Tells a read whose answer is no longer wanted to stop where it is.
void StopFolderRead(FolderReader& reader, std::uint64_t id);
