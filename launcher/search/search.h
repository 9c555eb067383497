// Disc image search: candidates in the usual places, ranked by name, and the
// image remembered in iso.cfg.
#pragma once

#include <cstdint>
#include <string>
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
