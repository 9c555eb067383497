// iso.cfg in SettingsDir: the disc image of the last successful preparation,
// stored as its path and one line feed, nothing else.
//
// Both directions are silent: a stale or unreadable file only costs a search,
// a failed write only means the image is not remembered.
#include "search/search.h"

#include "core/developer_variables.h"
#include "core/state.h"
#include "files/files.h"

#include <cstdlib>

std::string RememberedImagePath() { return Startup.SettingsDir.string() + "/iso.cfg"; }

std::string ReadRememberedImage() {
  std::string path = ReadWholeFile(RememberedImagePath());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

bool MayRememberImage() {
  const bool isoAllowed = Startup.IsoOption.empty() || std::getenv("BRND_REMEMBER_ISO") != nullptr;
  return isoAllowed && !Startup.PrepareOnly && !HasDeveloperVariables();
}

void RememberImage(const std::string& imagePath) { WriteFileReplacing(RememberedImagePath(), imagePath + "\n"); }
