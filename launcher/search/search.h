// Disc image search: candidates in the usual places, ranked by name, and the
// image remembered in iso.cfg.
#pragma once

#include <string>
#include <vector>

struct DiscCandidate {
  bool nameHint = false;
  std::string path;
};

std::vector<std::string> ListSearchRoots();
void ReadPcsx2GameList(const std::string& iniPath, std::vector<std::string>& list);
// The first candidate that CheckDiscImage accepts, left open; or empty.
std::string FindDiscImage();

// iso.cfg in SettingsDir.
std::string RememberedImagePath();
